/*
 * Turns a paused run's state into JSON and back, and pairs the descriptors that travel beside it
 * with the flags in that state. The JSON carries no descriptor numbers: a descriptor's role
 * follows only from its position and the flags, so `descriptors`, `descriptor_count` and
 * `from_received` have to change together. Reading checks the form of the fields, while the limits
 * that span several fields sit in `valid`, which neither `read_json` nor `from_received` calls.
 * The end of the file settles the hand-over for the paused supervisors and computes a run's
 * deadline.
 */
#include "apps/server/terminal_host/executions/pipe_handoff.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>
#include <variant>

#include "apps/server/terminal_host/executions/journal.h"
#include "core/executions/execution_input.h"
#include "core/text/base64.h"
#include "core/text/escape.h"

namespace terminal_host::executions {

using core::json::field;

namespace {

// Each chunk as base64; its length is checked before it is decoded.
bool read_chunks(core::json::Reader &r, std::vector<std::string> &out) {
  return r.read_seq(core::json::Expected{"a sequence"}, [&] {
    std::string_view text;
    if (!r.read_str(text)) return false;
    // Unpadded text of 87,382 characters gives 65,536 bytes and passes; 87,383 characters give
    // 65,537 and fail. Only the upper bound is tested here, an empty chunk is left to `valid`.
    const auto length =
        core::text::base64_decoded_length(text, core::text::Base64Padding::Forbidden);
    if (!std::holds_alternative<std::size_t>(length) ||
        std::get<std::size_t>(length) > core::execution::kMaxInputBytes) {
      return r.fail("pending input chunk is not base64 of at most 65536 bytes");
    }
    auto decoded = core::text::base64_decode(text, core::text::Base64Alphabet::Standard,
                                             core::text::Base64Padding::Forbidden);
    // Decoding reports failure through its variant too, and the `std::get` below would throw on
    // the other alternative.
    if (!std::holds_alternative<std::string>(decoded)) {
      return r.fail("pending input chunk is not base64 of at most 65536 bytes");
    }
    out.push_back(std::get<std::string>(std::move(decoded)));
    return true;
  });
}

std::size_t pending_bytes(const std::vector<std::string> &chunks) {
  std::size_t bytes = 0;
  for (const auto &chunk : chunks) bytes += chunk.size();
  return bytes;
}

} // namespace

bool PipeHandoffState::valid() const {
  // The 32 MiB bound is inclusive: a journal cut at exactly `kMaxStream` is still valid.
  if (collection_cwd.empty() || stdout_output.first_offset != 0 ||
      stderr_output.first_offset != 0 || stdout_output.next_offset > kMaxStream ||
      stderr_output.next_offset > kMaxStream) {
    return false;
  }
  // Pending input needs a pipe to be written to; `answer_pause` likewise fills both fields only
  // when the pipe travels.
  if (!stdin_open && (stdin_closing || !stdin_pending.empty())) return false;
  if (stdin_pending.size() > kMaxPendingChunks) return false;
  // No pending chunks at all is valid, since `all_of` is true for an empty range.
  return std::all_of(stdin_pending.begin(), stdin_pending.end(), [](const std::string &chunk) {
    return !chunk.empty() && chunk.size() <= core::execution::kMaxInputBytes;
  });
}

std::size_t PipeHandoffState::descriptor_count() const {
  return std::size_t(stdout_open) + std::size_t(stderr_open) + std::size_t(stdin_open) +
         std::size_t(exit_event);
}

bool read_json(core::json::Reader &r, PipeHandoffState &out) {
  // The JSON names must match `write_json`, and two differ from their members: "stdout" and
  // "stderr". `stdin_pending` needs a reader of its own because its elements are base64, not plain
  // text.
  return r.read_struct("PipeHandoffState",
                       {field("run_id", out.run_id), field("pid", out.pid),
                        field("stdout", out.stdout_output), field("stderr", out.stderr_output),
                        field("stdout_open", out.stdout_open).defaulted(),
                        field("stderr_open", out.stderr_open).defaulted(),
                        field("stdin_open", out.stdin_open).defaulted(),
                        field("exit_event", out.exit_event).defaulted(),
                        field("timeout_at_ms", out.timeout_at_ms).defaulted(),
                        field("collection_cwd", out.collection_cwd).defaulted(),
                        field("stdin_pending", out.stdin_pending, read_chunks).defaulted(),
                        field("stdin_closing", out.stdin_closing).defaulted()});
}

void write_json(core::json::Writer &w, const PipeHandoffState &state) {
  w.begin_object();
  w.field("run_id", state.run_id);
  w.field("pid", state.pid);
  w.field("stdout", state.stdout_output);
  w.field("stderr", state.stderr_output);
  w.field("stdout_open", state.stdout_open);
  w.field("stderr_open", state.stderr_open);
  w.field("stdin_open", state.stdin_open);
  w.field("exit_event", state.exit_event);
  w.field_if_some("timeout_at_ms", state.timeout_at_ms);
  w.field("collection_cwd", state.collection_cwd);
  // A key left out here reads back as the default it stood for, so a round trip yields an equal
  // state.
  if (!state.stdin_pending.empty()) {
    w.key("stdin_pending");
    w.begin_array();
    for (const std::string &chunk : state.stdin_pending) {
      // Input is raw bytes and need not be valid UTF-8, hence base64. The reader forbids padding,
      // so one byte has to travel as two characters, not four.
      w.value(core::text::base64_encode(
          std::span(reinterpret_cast<const unsigned char *>(chunk.data()), chunk.size()),
          core::text::Base64Alphabet::Standard));
    }
    w.end_array();
  }
  w.field_if_true("stdin_closing", state.stdin_closing);
  w.end_object();
}

// Pending input appears only as a chunk count and a byte total, which keeps its contents out of
// logs.
std::string debug_text(const PipeHandoffState &s) {
  return fmt::format("PipeHandoffState {{ run_id: {}, pid: {}, stdout: {}, stderr: {}, "
                     "stdout_open: {}, stderr_open: {}, stdin_open: {}, exit_event: {}, "
                     "timeout_at_ms: {}, collection_cwd: {}, stdin_pending: {} chunks of {} "
                     "bytes, stdin_closing: {} }}",
                     s.run_id.debug_string(), s.pid, s.stdout_output.debug_string(),
                     s.stderr_output.debug_string(), s.stdout_open, s.stderr_open, s.stdin_open,
                     s.exit_event,
                     s.timeout_at_ms ? fmt::format("Some({})", *s.timeout_at_ms) : "None",
                     core::debug_quote(s.collection_cwd), s.stdin_pending.size(),
                     pending_bytes(s.stdin_pending), s.stdin_closing);
}

// The numbers are borrowed: this object still owns the descriptors and must outlive their use.
std::vector<int> PipeHandoff::descriptors() const {
  std::vector<int> fds;
  for (const storage::UniqueFd *fd : {&stdout_pipe, &stderr_pipe, &stdin_pipe, &exit}) {
    if (*fd) fds.push_back(fd->get());
  }
  return fds;
}

core::Result<PipeHandoff> PipeHandoff::from_received(PipeHandoffState state,
                                                     std::vector<storage::UniqueFd> descriptors) {
  // This check keeps `next` below from running past the end. On a mismatch the by-value vector
  // closes what it holds.
  if (descriptors.size() != state.descriptor_count()) {
    return core::Error("pipe execution carried the wrong number of descriptors");
  }
  PipeHandoff handoff;
  auto next = descriptors.begin();
  // An absent flag consumes nothing: with only `stderr_open` and `exit_event` true, the first
  // descriptor becomes standard error and the second the process descriptor.
  if (state.stdout_open) handoff.stdout_pipe = std::move(*next++);
  if (state.stderr_open) handoff.stderr_pipe = std::move(*next++);
  if (state.stdin_open) handoff.stdin_pipe = std::move(*next++);
  if (state.exit_event) handoff.exit = std::move(*next++);
  // Moved last, because the flags are read from `state` above.
  handoff.state = std::move(state);
  return handoff;
}

// The value is sent before the senders are dropped, as a sender dropped without one means resume.
// Clearing the lists makes a second call do nothing.
void ExecutionHandoff::release() {
  for (auto &decision : decisions) decision.send(true);
  decisions.clear();
  for (auto &[run, decision] : tty_decisions) decision.send(true);
  tty_decisions.clear();
}

std::optional<std::uint64_t> deadline_after(std::optional<std::uint64_t> started_at_ms,
                                            std::optional<std::uint64_t> limit_ms) {
  if (!started_at_ms || !limit_ms) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Compared by subtraction because the sum itself could wrap: a start of 1,000 and a limit of 500
  // give 1,500, while a start of `kMax` - 10 and a limit of 20 give `kMax`.
  return *limit_ms > kMax - *started_at_ms ? kMax : *started_at_ms + *limit_ms;
}

} // namespace terminal_host::executions
