/*
 * Decides whether an exit code, a signal and a detail text fit the way a run ended, and converts
 * outcomes to and from JSON. Reading accepts combinations that make no sense together, such as
 * "exited" without a code; validate() is what refuses them.
 */
#include "core/executions/execution_outcome.h"

#include "core/json/json.h"

namespace core::execution {

namespace {
// In the order of the OutcomeKind enumerators, because kind_name() uses the enumerator as an index
// into it.
constexpr std::string_view kKindNames[] = {"exited",    "signaled",     "stopped",
                                           "timed_out", "start_failed", "interrupted_unknown"};
constexpr json::Variants kKind{"OutcomeKind", kKindNames};
} // namespace

bool read_json(json::Reader& r, OutcomeKind& out) { return json::read_unit_enum(r, kKind, out); }

void write_json(json::Writer& w, OutcomeKind kind) { json::write_unit_enum(w, kKind, kind); }

// The kind has to be one of the six enumerators, as the index is not range-checked. The view
// points into the constant table and stays valid for the whole program.
std::string_view kind_name(OutcomeKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

Status ExecutionOutcome::validate() const {
  switch (kind) {
  case OutcomeKind::Exited:
    // Tests whether the optionals are set, not their values: an exit code of 0 counts as present.
    if (!exit_code || signal) return Error("normal exit needs an exit code and no signal");
    break;
  case OutcomeKind::Signaled:
    if (!signal || exit_code) return Error("signal exit needs a signal and no exit code");
    break;
  case OutcomeKind::Stopped:
  case OutcomeKind::TimedOut:
    // One of the two or neither is fine here; only both together contradict each other, as a
    // process ends in one way.
    if (exit_code && signal) {
      return Error("stop and timeout cannot have both an exit code and a signal");
    }
    break;
  case OutcomeKind::StartFailed:
  case OutcomeKind::InterruptedUnknown:
    if (exit_code || signal) {
      return Error("an unavailable process status cannot have an exit code or signal");
    }
    break;
  }
  // An absent or empty detail passes. The size counts bytes, not characters.
  if (detail && (detail->size() > kMaxOutcomeDetail || detail->find('\0') != std::string::npos)) {
    return Error("invalid outcome detail");
  }
  return ok();
}

bool read_json(json::Reader& r, ExecutionOutcome& v) {
  return r.read_struct("ExecutionOutcome", {
                                               json::field("kind", v.kind),
                                               json::field("exit_code", v.exit_code).defaulted(),
                                               json::field("signal", v.signal).defaulted(),
                                               json::field("detail", v.detail).defaulted(),
                                           });
}

void write_json(json::Writer& w, const ExecutionOutcome& v) {
  w.begin_object();
  w.field("kind", v.kind);
  w.field_if_some("exit_code", v.exit_code);
  w.field_if_some("signal", v.signal);
  w.field_if_some("detail", v.detail);
  w.end_object();
}

} // namespace core::execution
