#pragma once
// A pipe run on its way from one daemon to its successor in a live upgrade. Its supervisor,
// asked through the run's pause queue, stops its recorders and input relay, answers with the
// run's state and duplicates of its pipes and process descriptor, and waits for the decision:
// true, the successor has the run and this supervisor ends without touching it; false (or no
// decision at all), it resumes from where it stopped. A run can be handed over again and again.
//
// The state travels as the JSON of an upgrade's "pipe" message; the descriptors ride on the same
// frame, only the present ones, in the order standard output, standard error, standard input,
// process descriptor.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/async/oneshot.h"
#include "core/error/result.h"
#include "core/executions/identifiers.h"
#include "core/executions/stream_availability.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/storage/unique_fd.h"

namespace terminal_host::executions {

// Chunks waiting for one run's standard input.
inline constexpr std::size_t kInputQueue = 8;
// What a paused run's input can hold: the chunk being written and a full queue.
inline constexpr std::size_t kMaxPendingChunks = kInputQueue + 1;

struct PipeHandoffState {
  core::execution::RunId run_id;
  // Also the run's process group: the successor signals the group by this number.
  std::uint32_t pid = 0;
  // The journals at the pause; "stdout" and "stderr" in JSON.
  core::execution::StreamAvailability stdout_output;
  core::execution::StreamAvailability stderr_output;
  bool stdout_open = false;
  bool stderr_open = false;
  bool stdin_open = false;
  bool exit_event = false;
  // The run's wall-clock deadline, milliseconds since the Unix epoch.
  std::optional<std::uint64_t> timeout_at_ms;
  std::string collection_cwd;
  // Input a window sent that the program has not read yet, oldest first: the rest of the chunk
  // being written, then the queued ones. Written before anything sent later. Travels only with
  // the stdin pipe, and only to a successor that said it takes it.
  std::vector<std::string> stdin_pending;
  // The input takes no more chunks (its window closed it, or owns it and stays behind): the
  // successor closes the pipe once the pending chunks are written.
  bool stdin_closing = false;

  // Valid: a collection folder, both journals whole from offset 0 and at most 32 MiB long;
  // pending input and its closing only with the stdin pipe, at most one chunk more than a run's
  // queue holds, each chunk of 1 to 65,536 bytes.
  bool valid() const;
  // How many descriptors travel with it: one per true flag.
  std::size_t descriptor_count() const;
  bool operator==(const PipeHandoffState &) const = default;
};

// An object with the keys in field order, `timeout_at_ms` left out when absent, `stdin_pending`
// (a list of chunks, each base64 with the standard alphabet and no padding) when empty and
// `stdin_closing` when false. Reading: keys in any order, unknown keys ignored; `run_id`, `pid`,
// `stdout`, `stderr` required; flags false, `collection_cwd` and `stdin_pending` empty when
// missing.
bool read_json(core::json::Reader &r, PipeHandoffState &out);
void write_json(core::json::Writer &w, const PipeHandoffState &state);
// For error texts and logs: `PipeHandoffState { run_id: …, pid: …, … }`.
std::string debug_text(const PipeHandoffState &state);

// The state and the duplicated descriptors that go with it (present exactly when their flag is
// true); dropping it closes them.
struct PipeHandoff {
  PipeHandoffState state;
  storage::UniqueFd stdout_pipe;
  storage::UniqueFd stderr_pipe;
  storage::UniqueFd stdin_pipe;
  storage::UniqueFd exit;

  // The present descriptors in wire order.
  std::vector<int> descriptors() const;
  // Gives received descriptors to the flags in wire order. Error: "pipe execution carried the
  // wrong number of descriptors" (every descriptor closed).
  static core::Result<PipeHandoff> from_received(PipeHandoffState state,
                                                 std::vector<storage::UniqueFd> descriptors);
};

// A supervisor's answer to a pause: a pipe run's hand-over, or nothing (a terminal-mode run,
// whose terminal carries it), or why it cannot be handed over.
using PauseAnswer = core::Result<std::optional<PipeHandoff>>;

struct PauseRequest {
  core::async::OneshotSender<PauseAnswer> reply;
  // True: the successor took the run. Closed without a value counts as false.
  core::async::OneshotReceiver<bool> decision;
};

// What a terminal-mode run's terminal does not carry by itself.
struct TtyHandoffMetadata {
  std::optional<std::uint64_t> timeout_at_ms;
  std::string collection_cwd;
};

// Every live run paused for one hand-over. Dropped without a decision sent: every run resumes.
struct ExecutionHandoff {
  // The paused pipe runs' decisions, in pause order.
  std::vector<core::async::OneshotSender<bool>> decisions;
  std::vector<PipeHandoff> pipes;
  std::map<core::execution::RunId, TtyHandoffMetadata> ttys;
  // The paused terminal-mode runs' decisions, one per entry of `ttys`.
  std::map<core::execution::RunId, core::async::OneshotSender<bool>> tty_decisions;

  // The successor has them: every paused supervisor lets its run go.
  void release();
};

// `started_at_ms` plus `limit_ms`, saturating; none when either is missing.
std::optional<std::uint64_t> deadline_after(std::optional<std::uint64_t> started_at_ms,
                                            std::optional<std::uint64_t> limit_ms);

} // namespace terminal_host::executions
