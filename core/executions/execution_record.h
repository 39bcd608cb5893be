#pragma once
// The receipt of one managed run: what was asked (copied from the request, the environment's
// names only), where and when it ran, where it is in its life, how it ended, which of its output
// can still be read and what was collected. The receipt store keeps one current receipt per run
// and writes each new version as a journal line; events and window requests carry the same form.
//
// A plain value: deep copies, field-by-field equality. A change is made on a copy and kept only
// when the copy differs, so a change that alters nothing writes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/executions/artifact_manifest.h"
#include "core/executions/artifact_request.h"
#include "core/executions/execution_outcome.h"
#include "core/executions/execution_request.h"
#include "core/executions/identifiers.h"
#include "core/executions/stream_availability.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::execution {

enum class ExecutionState : std::uint8_t {
  Starting,           // filed; not yet recorded as started
  Running,            // recorded as started
  Stopping,           // a stop was asked; not yet ended
  Finished,           // ended, its outcome recorded
  InterruptedUnknown, // its end was not observed
};

// Finished and InterruptedUnknown: nothing changes the run any more.
bool is_final(ExecutionState state);

// Reads "accepted" as starting too; writes the names of the states.
bool read_json(json::Reader& r, ExecutionState& out);
void write_json(json::Writer& w, ExecutionState state);

struct ExecutionRecord {
  RunId run_id;
  RequestId request_id;
  // The host that accepted the run (its certificate's identifier, else its workspace's id).
  std::string host_id;
  std::string workspace_id;
  std::vector<std::string> argv;
  ExecutionMode mode = ExecutionMode::Pipe;
  bool accept_stdin = false;
  std::vector<ArtifactRequest> collect;
  // Set once, when the run finishes with a manifest.
  std::optional<ArtifactManifest> artifacts;
  std::optional<std::string> cwd;
  // The names the request's environment sets, in byte order; never the values.
  std::vector<std::string> environment_names;
  std::optional<std::uint64_t> session;
  // A terminal-mode run's terminal, once it started.
  std::optional<std::uint64_t> block;
  std::uint64_t accepted_at_ms = 0;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::uint64_t> completed_at_ms;
  ExecutionState state = ExecutionState::Starting;
  std::optional<ExecutionOutcome> outcome;
  StreamOutput output;

  bool operator==(const ExecutionRecord&) const = default;
};

// Keys in field order; false flags, empty lists and maps and absent values left out, never null.
// Read from an object (unknown keys skipped, null for an absent optional) or from an array of at
// least 17 values (only `outcome` and `output` may be left off its end).
bool read_json(json::Reader& r, ExecutionRecord& out);
void write_json(json::Writer& w, const ExecutionRecord& v);

} // namespace core::execution
