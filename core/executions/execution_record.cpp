/*
 * Converts the receipt of a run to and from JSON and tells which states are final. States go
 * through two tables: a reading one with an extra older name in front, and a writing one that
 * follows the enum. Optional values and empty collections are left out on writing, and the stream
 * output goes through its own pair of functions.
 */
#include "core/executions/execution_record.h"

#include "core/json/json.h"

namespace core::execution {

namespace {
// The names that are written, indexed by the enumerator, so both orders have to change together.
constexpr std::string_view kStateNames[] = {"starting", "running", "stopping", "finished",
                                            "interrupted_unknown"};
// What a reader accepts, in the order its unknown-variant error lists them: "accepted" is the
// older name of starting.
constexpr std::string_view kStateReadNames[] = {"accepted", "starting", "running",
                                                "stopping", "finished", "interrupted_unknown"};
constexpr json::Variants kStateRead{"ExecutionState", kStateReadNames};
} // namespace

bool is_final(ExecutionState state) {
  // Stopping is not final: the run has been asked to stop but its end is still to be recorded.
  return state == ExecutionState::Finished || state == ExecutionState::InterruptedUnknown;
}

bool read_json(json::Reader& r, ExecutionState& out) {
  return r.read_enum(kStateRead, [&](json::VariantReader& v) {
    // The reading table is one longer than the enum, so indexes shift down by one: "accepted" (0)
    // and "starting" (1) both give 0, "running" (2) gives 1 and "interrupted_unknown" (5) gives 4.
    // Another name put in the reading table needs this mapping changed too.
    out = static_cast<ExecutionState>(v.index() == 0 ? 0 : v.index() - 1);
    return v.unit();
  });
}

void write_json(json::Writer& w, ExecutionState state) {
  // Never writes "accepted": a receipt read with that name is written back as "starting".
  w.unit_variant(kStateNames[static_cast<std::size_t>(state)]);
}

bool read_json(json::Reader& r, ExecutionRecord& v) {
  using json::field;
  // The order is also the position of each value in the array form, so a field inserted in the
  // middle would shift the later ones. The last two are defaulted, which is why an array may end
  // after `state`, the 17th value.
  return r.read_struct("ExecutionRecord",
                       {
                           field("run_id", v.run_id),
                           field("request_id", v.request_id),
                           field("host_id", v.host_id),
                           field("workspace_id", v.workspace_id),
                           field("argv", v.argv),
                           field("mode", v.mode),
                           field("accept_stdin", v.accept_stdin).defaulted(),
                           field("collect", v.collect).defaulted(),
                           field("artifacts", v.artifacts),
                           field("cwd", v.cwd),
                           field("environment_names", v.environment_names).defaulted(),
                           field("session", v.session),
                           field("block", v.block),
                           field("accepted_at_ms", v.accepted_at_ms),
                           field("started_at_ms", v.started_at_ms),
                           field("completed_at_ms", v.completed_at_ms),
                           field("state", v.state),
                           field("outcome", v.outcome).defaulted(),
                           field("output", v.output, read_stream_output).defaulted(),
                       });
}

void write_json(json::Writer& w, const ExecutionRecord& v) {
  w.begin_object();
  w.field("run_id", v.run_id);
  w.field("request_id", v.request_id);
  w.field("host_id", v.host_id);
  w.field("workspace_id", v.workspace_id);
  w.field("argv", v.argv);
  w.field("mode", v.mode);
  // False is left out, which works because the reader marks this field as defaulted; `collect` and
  // `environment_names` pair up in the same way.
  w.field_if_true("accept_stdin", v.accept_stdin);
  w.field_if_not_empty("collect", v.collect);
  w.field_if_some("artifacts", v.artifacts);
  w.field_if_some("cwd", v.cwd);
  w.field_if_not_empty("environment_names", v.environment_names);
  w.field_if_some("session", v.session);
  w.field_if_some("block", v.block);
  w.field("accepted_at_ms", v.accepted_at_ms);
  w.field_if_some("started_at_ms", v.started_at_ms);
  w.field_if_some("completed_at_ms", v.completed_at_ms);
  w.field("state", v.state);
  w.field_if_some("outcome", v.outcome);
  // The key is written by hand because the output needs write_stream_output, the counterpart of
  // the function named in the reader. Both have to stay inside the test, or an empty output would
  // leave a key behind.
  if (!v.output.empty()) {
    w.key("output");
    write_stream_output(w, v.output);
  }
  w.end_object();
}

} // namespace core::execution
