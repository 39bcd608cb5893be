/*
 * Keeps each output stream of a run as an append-only file beside an availability record that
 * tells readers how far they may read and whether anything was lost. A coroutine fills the file
 * from a pipe and a recorder class fills it from bytes handed to it; both append first and publish
 * the new end afterwards. Output past the size cap is counted as truncated, not stored. Stored
 * records are reconciled with the file on disk, and reads stay within the published range.
 */
#include "apps/server/terminal_host/executions/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace terminal_host::executions {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The version serves purely as a change mark; returning true reports it as modified, so every bump
// counts as a change.
void signal_output(const OutputSignal &signal) {
  signal.send_if_modified([](std::uint64_t &version) {
    ++version;
    return true;
  });
}

// O_EXCL makes a second create for the same run and stream fail instead of sharing the file. The
// run directory must already exist. The descriptor goes to the caller; the journal itself gets the
// path and the signal.
core::Result<std::pair<std::shared_ptr<Journal>, process::Fd>>
Journal::create(const std::filesystem::path &run_directory, std::string_view stream,
                OutputSignal signal) {
  auto path = run_directory / std::string(stream);
  // Appending, like a journal reopened after a live upgrade: whoever writes a journal adds to its
  // end, never over bytes another writer put there.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return core::Error::from_errno(errno).context(
        fmt::format("create execution output {}", path.string()));
  }
  return std::pair{std::make_shared<Journal>(std::move(path), std::move(signal)), process::Fd(fd)};
}

// Without O_CREAT a missing file is an error, so a lost journal is not silently replaced by an
// empty one.
core::Result<std::pair<std::shared_ptr<Journal>, process::Fd>>
Journal::resume(const std::filesystem::path &run_directory, std::string_view stream,
                const StreamAvailability &handed, OutputSignal signal) {
  auto path = run_directory / std::string(stream);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return core::Error::from_errno(errno).context(
        fmt::format("reopen execution output {}", path.string()));
  }
  // Owned from here on, so the error returns below close it.
  process::Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return core::Error::from_errno(errno).context(
        fmt::format("reopen execution output {}", path.string()));
  }
  // Appends land at the file's real end while offsets are counted from the handed one, so the two
  // must be equal. With 1000 bytes on disk and 900 handed over, the next byte would be stored at
  // 1000 but published as 900.
  if (static_cast<std::uint64_t>(st.st_size) != handed.next_offset) {
    return core::Error("execution journal changed during live upgrade");
  }
  auto journal = std::make_shared<Journal>(std::move(path), std::move(signal));
  // Takes over the flags as well as the offset, so a stream already truncated stays so.
  journal->update([&](StreamAvailability &a) { a = handed; });
  return std::pair{std::move(journal), std::move(file)};
}

// Returns a copy made under the lock, so its fields all belong to the same moment.
StreamAvailability Journal::availability() const {
  std::lock_guard lock(mutex_);
  return availability_;
}

std::optional<core::workspace::TerminalCompletion> Journal::final_state() const {
  std::lock_guard lock(final_mutex_);
  return final_state_;
}

void Journal::set_final_state(std::optional<core::workspace::TerminalCompletion> state) {
  std::lock_guard lock(final_mutex_);
  final_state_ = std::move(state);
}

namespace {

// Writes all of `data`; false on an error or a write that takes nothing.
bool write_all(int fd, const char *data, std::size_t size) {
  // A write may take less than asked: if 4 of 10 bytes go out, the next round offers the remaining
  // 6. A return of zero counts as failure, since retrying it could loop forever.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// True means the data, and the file size needed to read it back, were flushed.
bool sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

} // namespace

namespace {

// What one write of a recorder did: whether it failed, and the file's length when it did.
struct JournalWrite {
  bool ok = true;
  // Stays 0 when the length could not be read either.
  std::uint64_t length = 0;
};

} // namespace

// Runs until end of file, a read error or cancellation. The first two reset the caller's pipe;
// cancellation leaves it open with its unread bytes still inside. The pipe and file are borrowed,
// so both must outlive the coroutine.
asio::awaitable<void> record(std::shared_ptr<Journal> journal,
                             std::optional<asio::posix::stream_descriptor> &pipe,
                             process::Fd &file, core::async::CancellationToken pump,
                             asio::any_io_executor blocking) {
  if (!pipe) co_return;
  std::vector<char> buffer(kMaxRead);
  // Starting at the published end lets a resumed journal continue its numbering.
  std::uint64_t written = journal->availability().next_offset;
  bool failed = false;
  boost::system::error_code ec;
  // Readiness can be stale; a non-blocking read then reports would_block instead of stalling the
  // loop.
  pipe->non_blocking(true, ec);
  const int fd = file.get();
  for (;;) {
    if (pump.is_cancelled()) co_return;
    // Readiness first, the read itself only once sure to go on: a stop never drops bytes taken
    // from the pipe.
    auto ready = co_await (pipe->async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::as_tuple(asio::use_awaitable)) ||
                           pump.cancelled());
    if (ready.index() == 1) co_return;
    const std::size_t n = pipe->read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::interrupted) {
      continue;
    }
    if (n > 0) {
      const std::uint64_t room = kMaxStream - std::min(kMaxStream, written);
      // Reading goes on even when nothing can be kept, so the program never blocks on a full pipe.
      // With room for 100 bytes and 300 read, 100 are kept and the stream is marked truncated.
      const std::size_t kept = failed ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(room, n));
      JournalWrite done;
      if (kept > 0) {
        // The disk may be slow: the write waits on the blocking pool, never on the loop. Once
        // read, a chunk is always written before the recorder stops.
        done = co_await asio::co_spawn(
            blocking,
            [fd, data = buffer.data(), kept]() -> asio::awaitable<JournalWrite> {
              // The buffer and descriptor are only borrowed here; awaiting this write before the
              // next read keeps the chunk from being overwritten.
              if (write_all(fd, data, kept)) co_return JournalWrite{};
              struct stat st {};
              co_return JournalWrite{false, ::fstat(fd, &st) == 0
                                           ? static_cast<std::uint64_t>(st.st_size)
                                           : 0};
            },
            asio::use_awaitable);
      }
      if (!done.ok) {
        failed = true;
        // The end never moves back past what readers were already told.
        journal->update([&](StreamAvailability &a) {
          // A failed write may have stored part of its chunk. If the end was 100 and 20 of 50
          // bytes landed, the length is 120 and becomes the new end; a length of 0 leaves it at
          // 100.
          a.next_offset = std::max(a.next_offset, std::min(done.length, kMaxStream));
          a.truncated = true;
        });
      } else {
        written += kept;
        journal->update([&](StreamAvailability &a) {
          a.next_offset = written;
          if (kept < n) a.truncated = true;
        });
      }
    }
    if (ec == asio::error::eof) {
      pipe.reset();
      const bool synced = co_await asio::co_spawn(
          blocking, [fd]() -> asio::awaitable<bool> { co_return sync_data(fd); },
          asio::use_awaitable);
      journal->update([&](StreamAvailability &a) {
        if (synced) {
          // Reaching the end of the pipe is not enough: a stream that lost bytes earlier is never
          // complete.
          a.complete = !a.truncated;
        } else {
          a.truncated = true;
          a.complete = false;
        }
      });
      co_return;
    }
    // Any other read error leaves the rest of the output unknown, so the stream ends as truncated.
    if (ec) {
      pipe.reset();
      journal->update([](StreamAvailability &a) { a.truncated = true; });
      co_return;
    }
  }
}

// The position must match the file's end, because later offsets are counted from it.
TerminalRecorder::TerminalRecorder(std::shared_ptr<Journal> journal, process::Fd file,
                                   std::uint64_t position)
    : position_(position), journal_(std::move(journal)), file_(std::move(file)) {}

// Writes on the calling thread, unlike the pipe coroutine, and ignores calls after finish.
void TerminalRecorder::record(std::string_view bytes) {
  if (finished_ || bytes.empty()) return;
  const std::uint64_t room = kMaxStream - std::min(kMaxStream, position_);
  // After a failed write nothing more is appended, since a partial chunk may sit past the
  // published end and would shift later offsets.
  const std::size_t kept = failed_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
  if (kept > 0 && !write_all(file_.get(), bytes.data(), kept)) {
    // Readers keep the end they were told: the bytes below it are in the file.
    failed_ = true;
    journal_->update([](StreamAvailability &a) { a.truncated = true; });
    return;
  }
  position_ += kept;
  journal_->update([&](StreamAvailability &a) {
    a.next_offset = position_;
    if (kept < bytes.size()) a.truncated = true;
  });
}

// Takes effect once. The final state and flags are set before the journal closes, so a reader that
// sees it closed can already find both.
void TerminalRecorder::finish(bool output_complete,
                              std::optional<core::workspace::TerminalCompletion> state) {
  if (finished_) return;
  journal_->set_final_state(std::move(state));
  const bool synced = sync_data(file_.get());
  journal_->update([&](StreamAvailability &a) {
    if (output_complete && synced && !failed_) {
      a.complete = !a.truncated;
    } else {
      a.complete = false;
      a.truncated = true;
    }
  });
  finished_ = true;
  file_ = process::Fd();
  journal_->close();
}

// Returns a corrected copy of a stored record, trusting the file's length over the recorded end.
StreamAvailability settle(StreamAvailability stored, ExecutionState state,
                          const std::filesystem::path &file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    stored.complete = false;
    // Any failure to stat the file counts as expired, not just a missing one.
    stored.expired = true;
    return stored;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t cap = std::min(size, kMaxStream);
  // The recorded end may lag behind the file here, so the file's length is adopted without calling
  // the stream truncated.
  if (state == ExecutionState::InterruptedUnknown) {
    stored.next_offset = cap;
    stored.complete = false;
  } else if (stored.next_offset != cap) {
    // A record ending at 500 with a 300-byte file becomes 300 and truncated.
    stored.next_offset = cap;
    stored.complete = false;
    stored.truncated = true;
  }
  if (size > kMaxStream) {
    stored.complete = false;
    stored.truncated = true;
  }
  return stored;
}

core::Result<process::Fd> open_journal(const std::filesystem::path &file) {
  // Never a link, and never a wait on a special file put in the journal's place.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return core::Error::from_errno(errno).context("open execution output");
  process::Fd owned(fd);
  struct stat st {};
  // Checks the opened descriptor rather than the path, which could name another file by now.
  if (::fstat(fd, &st) != 0) return core::Error::from_errno(errno).context("open execution output");
  if (!S_ISREG(st.st_mode)) {
    return core::Error("the journal is not a regular file").context("open execution output");
  }
  return owned;
}

// Returns exactly the requested length or an error, never a short result. Reading at explicit
// offsets leaves the descriptor's own position alone.
core::Result<std::string> read_journal(int fd, std::uint64_t offset, std::size_t length) {
  std::string data(length, '\0');
  std::size_t at = 0;
  while (at < length) {
    const ssize_t n = ::pread(fd, data.data() + at, length - at, static_cast<off_t>(offset + at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Error::from_errno(errno).context("read execution output");
    if (n == 0) {
      return core::Error("the file ended before the journal's end").context("read execution output");
    }
    at += static_cast<std::size_t>(n);
  }
  return data;
}

// An offset equal to the end is valid and yields an empty chunk. Both range checks come before the
// subtraction, which would otherwise wrap. One call returns at most kMaxRead bytes, so longer
// output takes several calls, each starting where the last chunk ended.
core::Result<OutputChunk> read_file(const std::filesystem::path &file,
                                    const StreamAvailability &availability, std::uint64_t offset) {
  if (offset < availability.first_offset) return core::Error("requested output has expired");
  if (offset > availability.next_offset) return core::Error("output offset is beyond the journal");
  const auto length =
      static_cast<std::size_t>(std::min<std::uint64_t>(availability.next_offset - offset, kMaxRead));
  const process::Fd opened = TRY(open_journal(file));
  return OutputChunk{TRY(read_journal(opened.get(), offset, length)), availability, offset};
}

} // namespace terminal_host::executions
