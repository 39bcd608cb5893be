#pragma once
// The output journal of one captured stream of a managed run: a file in the run's folder holding
// the stream's bytes as the program wrote them (no header, no framing; file offset k is stream
// offset k, the first 32 MiB only), and the shared record of how much of it readers may use.
//
// A writer hands each chunk to the operating system before it publishes the availability that
// covers it, then bumps the run's output signal; a reader takes the signal's version before it
// reads the availability, so a change that lands in between is never missed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "apps/server/terminal_host/process/child.h"
#include "core/async/cancellation.h"
#include "core/async/watch.h"
#include "core/error/result.h"
#include "core/executions/execution_record.h"
#include "core/workspace/terminal_record.h"

namespace terminal_host::executions {

using core::execution::ExecutionState;
using core::execution::StreamAvailability;

// The most kept of one stream.
inline constexpr std::uint64_t kMaxStream = 32ull << 20;
// The most one read gives.
inline constexpr std::size_t kMaxRead = 65536;

// Bumped whenever the availability of one of a run's streams changes.
using OutputSignal = core::async::WatchSender<std::uint64_t>;
void signal_output(const OutputSignal &signal);

class Journal {
public:
  Journal(std::filesystem::path path, OutputSignal signal)
      : path_(std::move(path)), signal_(std::move(signal)) {}

  // Creates the file (mode 0600, never over an existing one) in `run_directory`; the journal and
  // the file open for writing. Error context: "create execution output {path}".
  static core::Result<std::pair<std::shared_ptr<Journal>, process::Fd>>
  create(const std::filesystem::path &run_directory, std::string_view stream, OutputSignal signal);

  // A journal a predecessor daemon wrote, reopened for appending at `handed`'s end. Errors:
  // "execution journal changed during live upgrade" (the file is not exactly that long), the
  // system's under "reopen execution output {path}".
  static core::Result<std::pair<std::shared_ptr<Journal>, process::Fd>>
  resume(const std::filesystem::path &run_directory, std::string_view stream,
         const StreamAvailability &handed, OutputSignal signal);

  const std::filesystem::path &path() const { return path_; }
  StreamAvailability availability() const;
  // Changes the availability under its lock, then signals readers.
  template <class F> void update(F &&change) {
    {
      std::lock_guard lock(mutex_);
      change(availability_);
    }
    signal_output(signal_);
  }
  // No more output will be added: cancelled once the stream's writer is through.
  const core::async::CancellationToken &done() const { return done_; }
  void close() {
    done_.cancel();
    signal_output(signal_);
  }
  // A terminal journal's end: how the terminal's program ended, as its owner saw it.
  std::optional<core::workspace::TerminalCompletion> final_state() const;
  void set_final_state(std::optional<core::workspace::TerminalCompletion> state);

private:
  std::filesystem::path path_;
  OutputSignal signal_;
  mutable std::mutex mutex_;
  StreamAvailability availability_;
  core::async::CancellationToken done_;
  mutable std::mutex final_mutex_;
  std::optional<core::workspace::TerminalCompletion> final_state_;
};

// The writer of a terminal-mode run's journal, fed by the terminal's owner with every chunk of
// the terminal's output, on the owner's own thread (plain writes: a chunk is in the file before
// the availability covers it). It keeps the first 32 MiB as the pipe recorder does.
class TerminalRecorder {
public:
  // Appends at `position`, the journal's current end.
  TerminalRecorder(std::shared_ptr<Journal> journal, process::Fd file, std::uint64_t position);

  void record(std::string_view bytes);
  // The program has ended (`state`; none when unknown). `output_complete`: its output was read
  // to the end. Syncs the file, settles complete/truncated and closes the journal; once only.
  void finish(bool output_complete, std::optional<core::workspace::TerminalCompletion> state);
  bool finished() const { return finished_; }
  const std::shared_ptr<Journal> &journal() const { return journal_; }

private:
  std::uint64_t position_;
  std::shared_ptr<Journal> journal_;
  process::Fd file_;
  bool failed_ = false;
  bool finished_ = false;
};

// Copies a child's pipe into the journal until the pipe ends, fails, or `pump` is cancelled (the
// pipe is read on the loop, the file written and flushed on `blocking`):
// the first 32 MiB are kept (the rest read and dropped, the stream marked truncated); at the end
// the file is flushed to disk once, and only a good flush of an uncut stream marks it complete.
// After a failed write the availability stays at the file's real length and nothing more is
// written. The pipe and file stay the caller's: the pipe is reset once it ended or failed, and a
// cancelled recorder leaves both as they were, no byte read and not written, so that another
// recorder (here or in a successor daemon) goes on exactly where this one stopped.
boost::asio::awaitable<void> record(std::shared_ptr<Journal> journal,
                                    std::optional<boost::asio::posix::stream_descriptor> &pipe,
                                    process::Fd &file, core::async::CancellationToken pump,
                                    boost::asio::any_io_executor blocking);

// A stored availability checked against the file of a run that is no longer supervised: a file
// that cannot be inspected is expired; a length that disagrees with the stored end (or a run
// whose end was not seen) moves the end to the file's length (at most 32 MiB) and clears
// `complete`.
StreamAvailability settle(StreamAvailability stored, ExecutionState state,
                          const std::filesystem::path &file);

struct OutputChunk {
  std::string data;
  StreamAvailability availability;
  std::uint64_t offset = 0;
};

// A journal opened for reading: a regular file, never through a link. Error context: "open
// execution output".
core::Result<process::Fd> open_journal(const std::filesystem::path &file);
// Exactly `length` bytes at `offset` (positional reads). Error context: "read execution output".
core::Result<std::string> read_journal(int fd, std::uint64_t offset, std::size_t length);

// At most 64 KiB from `offset`, never past `availability.next_offset`. Errors: "requested output
// has expired", "output offset is beyond the journal", contexts "open execution output" and
// "read execution output".
core::Result<OutputChunk> read_file(const std::filesystem::path &file,
                                    const StreamAvailability &availability, std::uint64_t offset);

} // namespace terminal_host::executions
