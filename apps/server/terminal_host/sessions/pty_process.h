#pragma once
// PtyProcess: a terminal's shell on its pseudo-terminal, and everything its owner does to them
// apart from feeding output to the emulator: reading output (held ahead while the owner is busy),
// input through a bounded queue written without blocking, the startup gate of a startup command,
// text typed at the shell's prompt, exit detection, and closing (SIGHUP to every process group
// of the shell's session, SIGKILL after 250 ms, reaping).
//
// Reused pids are never signalled: a spawned shell is kept unreaped (a zombie, seen through
// waitid with WNOWAIT) until its close has finished, so its pid, and with it its session and
// process-group ids, cannot be handed to another process while groups are looked up and
// signalled. An adopted shell is not this daemon's child; it is signalled only through its
// process descriptor.
//
// Used from its owner's thread only; the one value shared with other threads is the counter
// inside each InputReservation.

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "apps/server/terminal_host/shell_integration/shell_integration.h"
#include "core/error/result.h"

namespace terminal_host::sessions {

using Instant = std::chrono::steady_clock::time_point;

// The calling thread's CPU time. A terminal's turn is bounded by the work it does, not by the
// time that passes: on a loaded machine a thread preempted in the middle of ordinary output
// would otherwise find its turn over and its output cut into small pieces.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec spent{};
    (void)::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return time_point(std::chrono::seconds(spent.tv_sec) +
                      std::chrono::nanoseconds(spent.tv_nsec));
  }
};
using CpuInstant = ThreadCpuClock::time_point;

// Most output one PtyProcess::read_output call reads, and most taken by one read of the master
// (as much as a bare drain asks for).
inline constexpr std::size_t kOutputPerTurn = 256 * 1024;
inline constexpr std::size_t kOutputChunk = 64 * 1024;

// A read with a time limit (in the thread's CPU time) feeds its output in pieces and looks at
// the clock between them. Some output costs the emulator far more per byte than text does (a
// full-screen operation takes a few bytes), so a piece is sized to the cost the output has
// shown: it shrinks in proportion when one took longer than kFeedPieceTime and doubles again, up
// to kFeedPieceMax, while they take under half of it. A turn then overruns its limit by about
// one such piece at most.
inline constexpr std::size_t kFeedPieceMax = 16 * 1024;
inline constexpr std::size_t kFeedPieceMin = 64;
inline constexpr std::chrono::microseconds kFeedPieceTime{1000};

// How a terminal's shell ended. A spawned shell has exactly one of the two; the end of an
// adopted shell is seen without a status, so it has neither.
struct ShellExit {
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  bool operator==(const ShellExit &) const = default;
};

// The PTY's window size, as the kernel's struct winsize.
struct WindowSize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;

  // Pixel sizes are cols × cell width and rows × cell height, 65535 when the product is larger.
  static WindowSize of_cells(std::uint16_t cols, std::uint16_t rows, std::uint16_t cell_width,
                             std::uint16_t cell_height);
  bool operator==(const WindowSize &) const = default;
};

// A share of a terminal's input budget carried by one queued input chunk: `amount` is taken off
// the shared counter when the reservation is released (chunk written, discarded or refused) or
// destroyed.
class InputReservation {
public:
  InputReservation(std::shared_ptr<std::atomic<std::uint64_t>> counter, std::uint64_t amount)
      : counter_(std::move(counter)), amount_(amount) {}
  InputReservation(InputReservation &&other) noexcept
      : counter_(std::move(other.counter_)), amount_(other.amount_) {}
  InputReservation &operator=(InputReservation &&other) noexcept {
    if (this != &other) {
      release();
      counter_ = std::move(other.counter_);
      amount_ = other.amount_;
    }
    return *this;
  }
  ~InputReservation() { release(); }

  std::uint64_t amount() const { return amount_; }
  void release() {
    if (counter_) counter_->fetch_sub(amount_, std::memory_order_acq_rel);
    counter_.reset();
  }

private:
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  std::uint64_t amount_ = 0;
};

// One chunk of input waiting for the PTY.
struct PendingWrite {
  std::optional<std::uint64_t> seq; // input number; set on the chunk the owner queued last
  std::string bytes;
  std::uint64_t written = 0;
  std::optional<InputReservation> reservation;
};

// Text to type at the shell's prompt once its line editor reads (or at the deadline).
struct PromptText {
  std::string bytes;
  Instant deadline;
  bool known_shell = false; // bash, zsh or fish: wait for the line editor, not for any output
};

// A readiness registration that borrows its descriptor: dropping it never closes it.
class WatchedFd {
public:
  // Registers `fd` with the reactor of `executor`.
  static core::Result<WatchedFd> watch(const boost::asio::any_io_executor &executor, int fd);
  WatchedFd(WatchedFd &&) = default;
  WatchedFd &operator=(WatchedFd &&) = default;
  ~WatchedFd();

  int fd() const { return fd_; }
  boost::asio::posix::stream_descriptor &descriptor() { return descriptor_; }

private:
  WatchedFd(boost::asio::posix::stream_descriptor descriptor, int fd)
      : descriptor_(std::move(descriptor)), fd_(fd) {}

  boost::asio::posix::stream_descriptor descriptor_;
  int fd_;
};

// The registrations the owner waits on: the PTY master (read and write) while the owner waits
// for it, and the shell's process descriptor (readable once the shell has ended) when there is
// one.
struct Watched {
  std::optional<WatchedFd> pty;
  std::optional<WatchedFd> exit;
};

// Completes once `watched` shows any of `events` (POLLIN, POLLOUT; hang-up and error conditions
// count too): waits for the reactor, then confirms with a zero-timeout poll. Never completes
// when `watched` is null or `events` is 0, so it can stand as an idle branch of a wait.
boost::asio::awaitable<core::Status> ready(WatchedFd *watched, short events);

// The shell's process.
struct ShellChild {
  bool adopted = false;
  pid_t pid = -1;

  // Kills the shell and collects its end. A spawned shell: SIGKILL, then a blocking reap. An
  // adopted shell: SIGKILL through its process descriptor, then a wait for the descriptor to
  // turn readable, 2 s at most; without a descriptor it is only waited for (looked at every
  // 5 ms, 2 s at most), never signalled by pid.
  static core::Result<ShellExit> kill_and_wait(bool adopted, pid_t pid, int pidfd);
};

// The process groups of session `sid` (every group above 1), ascending, without repeats: as the
// process table is now, or in a scan made at `not_before` or later (session_scan.h).
std::vector<pid_t> linux_session_groups(pid_t sid);
std::vector<pid_t> linux_session_groups(pid_t sid, Instant not_before);

struct SpawnOptions {
  WindowSize size;
  std::optional<std::filesystem::path> shell;  // a shell configured for this terminal
  std::optional<std::filesystem::path> folder; // the folder to start in
  std::uint64_t input_capacity = 0;            // most bytes the input queue may hold
  bool watch_exit = true;                      // open a process descriptor for the shell
  std::vector<std::string> startup_argv;       // a startup command instead of a login shell
  std::map<std::string, std::string> environment;
  std::optional<shell_integration::ShellIntegration> integration;
};

class PtyProcess {
public:
  // Starts the terminal's program on a new PTY: the user's login shell (with the start files
  // for bash and zsh), or a /bin/sh wrapper that waits for one line and then runs
  // `startup_argv`. Blocks the calling thread until the program has been executed or failed.
  static core::Result<std::unique_ptr<PtyProcess>> spawn(const SpawnOptions &options);

  // Takes over a shell handed over by the previous daemon. Owns `master` and `pidfd` (-1 for
  // none) from the call on, also when it fails.
  static core::Result<std::unique_ptr<PtyProcess>> adopt(int master, pid_t pid, int pidfd,
                                                         std::optional<ShellExit> exit,
                                                         std::uint64_t input_capacity,
                                                         bool watch_exit);

  PtyProcess(const PtyProcess &) = delete;
  PtyProcess &operator=(const PtyProcess &) = delete;
  // Unless kill_on_drop is off: closes the shell's session (SIGHUP, then SIGKILL to every group)
  // and reaps the shell. Then closes the descriptors.
  ~PtyProcess();

  // --- input ---
  // Queues bytes for the shell; the reservation is released when they are written (at once for
  // an empty chunk, and on a refusal). Fails when the shell has exited or is closing, or when
  // the queue has no room.
  core::Status enqueue(std::string_view bytes, std::optional<InputReservation> reservation);
  // Queues the emulator's replies to the program's queries when they fit; those that find no
  // room (or no program) are dropped, as the emulator drops those past its own cap: a program
  // that asks and never reads holds up neither its terminal nor a live upgrade. The error says
  // why they were dropped.
  core::Status queue_replies(std::string_view replies);
  // Writes queued input without blocking, at most 256 KiB per call.
  core::Status flush_input();
  // Lets a held startup command run: a line feed goes to the front of the queue.
  void release_startup();
  void type_at_prompt(std::string_view text, const std::optional<std::filesystem::path> &shell,
                      Instant deadline);
  // Types the stored prompt text when the shell's line editor reads, when output was seen (for
  // an unknown shell) or at the deadline.
  core::Status write_at_prompt(bool output_seen);
  // Applies a new window size to the PTY ("resize PTY").
  core::Status resize(const WindowSize &size);

  // --- output ---
  // Reads the shell's output, handing each piece to `feed` (the owner's feeding): at most
  // kOutputPerTurn bytes, the output held ahead first (4 KiB at a time), then reads of up to
  // kOutputChunk into one buffer on the stack. End of output (zero bytes or EIO) sets
  // output_ended; true when anything was read. With `caught_up`, reading stops at the first read
  // that finds the kernel's buffer nearly empty (and `*caught_up` says whether it did, or found
  // nothing more), instead of following a program that writes more slowly than it is read;
  // without it, everything there is read (up to the cap). `bytes`, when given, is set to how
  // much was read. With `until`, feeding stops once that instant has passed (see
  // kFeedPieceTime); what was read and not fed is held for the next call, and `*caught_up` is
  // false. A template so that the feeding is inlined: it runs for every read.
  template <class Feed>
  core::Result<bool> read_output(Feed &&feed, bool *caught_up = nullptr,
                                 std::size_t *bytes = nullptr,
                                 std::optional<CpuInstant> until = std::nullopt);

  // --- output read ahead ---
  // Output taken from the master while the owner was busy with other work, waiting to be fed to
  // the emulator before anything read after it. The kernel holds only about 64 KiB of a
  // terminal's output, which a fast program fills in under a millisecond: while a publication
  // formats the screen, reading ahead keeps the program writing instead of stopped.
  // Reads what the master has ready now, without waiting: one read, while under 1 MiB is held,
  // or under 64 of the pieces a read with a time limit feeds when output has been costly.
  core::Status read_ahead();
  std::string_view held_output() const { return std::string_view(held_).substr(held_from_); }
  bool has_held_output() const { return held_from_ != held_.size(); }
  void drop_held_output(std::size_t bytes);

  // --- watching ---
  // The registrations with `executor`, made on first use (again after the exit was seen). The
  // executor's context must outlive them: the owner's thread keeps its context for good. The
  // master is registered only with `master`: the reactor is told of every write the program
  // makes while it is registered, a wake-up of the owner's thread each time it sleeps, so a
  // wait that leaves the output to gather leaves the master out.
  core::Result<Watched *> watched(const boost::asio::any_io_executor &executor, bool master);
  // Whether output or the shell's end is ready now (zero-timeout poll).
  core::Result<bool> ready_now();

  // --- exit and close ---
  // Records the shell's end when it has ended; true only for the call that saw it. The shell is
  // not reaped here: that waits until its close has finished.
  core::Result<bool> poll_exit();
  // Begins closing (once): drops queued input and sends SIGHUP and SIGCONT to every process
  // group of the shell's session and to the terminal's foreground group. The session's groups
  // are those of a process-table scan made since the close was `asked` (now when not given).
  void begin_close(std::optional<Instant> asked = std::nullopt);
  // True once closing is complete: at once when the shell and its session are gone, else on the
  // first call 250 ms or more after begin_close, after SIGKILL to every group and reaping.
  core::Result<bool> finish_close();
  // A stop: the close finished but the terminal stays, showing its end.
  void end_stop() { closing_since_.reset(); }

  // The foreground program when it is not the shell at its prompt: (pid, display name).
  std::optional<std::pair<std::uint32_t, std::string>> foreground_process() const;

  // --- state the owner reads ---
  int master() const { return pty_; }
  pid_t pid() const { return child_.pid; }
  const ShellChild &child() const { return child_; }
  int pidfd() const { return pidfd_; }
  const std::optional<ShellExit> &exit() const { return exit_; }
  const std::optional<Instant> &closing_since() const { return closing_since_; }
  std::uint64_t queued() const { return queued_; }
  std::uint64_t written_input() const { return written_input_; }
  void set_written_input(std::uint64_t seq) { written_input_ = seq; }
  // Numbers the newest queued chunk; false when the queue is empty.
  bool number_newest(std::uint64_t seq);
  const std::list<PendingWrite> &input() const { return input_; }
  const std::optional<PromptText> &prompt_text() const { return prompt_text_; }
  bool output_ended() const { return output_ended_; }
  void set_output_ended() { output_ended_ = true; }
  bool startup_pending() const { return startup_pending_; }
  void set_startup_pending(bool pending) { startup_pending_ = pending; }
  bool root_is_command() const { return root_is_command_; }
  void set_root_is_command(bool root) { root_is_command_ = root; }
  bool kill_on_drop() const { return kill_on_drop_; }
  void set_kill_on_drop(bool kill) { kill_on_drop_ = kill; }
  const std::vector<pid_t> &groups() const { return groups_; }

private:
  // Half of what the line discipline hands over in one read (it holds 4 KiB): a read below this
  // found the kernel's buffer nearly empty.
  static constexpr std::size_t kCaughtUpRead = 2048;
  // Held output is handed over in small pieces, reading ahead between them, so that the program
  // keeps writing while a backlog is fed.
  static constexpr std::size_t kHeldChunk = 4096;

  // Feeds `chunk` in pieces until it is all fed or `until` has passed; how much was fed.
  template <class Feed>
  // `since` is when the piece before ended, and is moved on past each piece fed.
  std::size_t feed_until(Feed &feed, std::string_view chunk, CpuInstant until, CpuInstant &since,
                         bool &out_of_time);
  // Sizes the next piece from what this one cost.
  void pace_piece(std::size_t size, ThreadCpuClock::duration took);
  // Output read but not fed, kept ahead of anything read later. Only while nothing is held.
  void hold_back(std::string_view rest) { held_.append(rest); }

  PtyProcess(int master, ShellChild child, int pidfd);

  void discard_input();
  void close_pidfd();
  // Whether the shell's session may be looked up and signalled by its pid now.
  bool session_is_ours() const;
  // Adds the shell's session groups (while the session is ours) and the foreground group.
  void collect_groups(bool with_foreground, Instant not_before);
  void signal_groups(int signal) const;
  // Reaps a spawned shell whose end was already seen (it was kept as a zombie).
  void reap();

  // A list: an empty one holds no memory, and the queue is empty nearly always.
  std::list<PendingWrite> input_;
  std::uint64_t queued_ = 0;
  std::uint64_t input_capacity_ = 0;
  std::uint64_t written_input_ = 0;
  std::vector<pid_t> groups_;
  std::optional<PromptText> prompt_text_;
  ShellChild child_;
  bool reaped_ = false; // a spawned shell's pid was released back to the system
  std::optional<ShellExit> exit_;
  std::optional<Instant> exit_seen_at_; // when poll_exit saw the shell's end
  std::optional<Instant> closing_since_;
  std::optional<Watched> watched_;
  int pty_ = -1;
  int pidfd_ = -1;
  bool output_ended_ = false;
  std::string held_;
  std::size_t held_from_ = 0;
  // The size of the next piece a read with a time limit feeds.
  std::size_t feed_piece_ = kFeedPieceMax;
  bool kill_on_drop_ = true;
  bool startup_pending_ = false;
  bool root_is_command_ = false;
};

template <class Feed>
std::size_t PtyProcess::feed_until(Feed &feed, std::string_view chunk, CpuInstant until,
                                   CpuInstant &since, bool &out_of_time) {
  // The thread's processor time takes a system call to read, some thirty times the cost of the
  // wall clock, and never runs ahead of it: while the wall clock shows less than half a piece's
  // time since the processor time was last read, no piece since took half its time, and the turn
  // ends at most that much late.
  using Wall = std::chrono::steady_clock;
  const auto half = kFeedPieceTime / 2;
  Wall::time_point read_at = Wall::now(); // when `since` was read
  std::size_t fed = 0;
  while (fed < chunk.size()) {
    const std::string_view piece = chunk.substr(fed, feed_piece_);
    feed(piece);
    fed += piece.size();
    const Wall::time_point wall = Wall::now();
    if (wall - read_at < half && since + (wall - read_at) < until) {
      pace_piece(piece.size(), wall - read_at);
      continue;
    }
    const CpuInstant now = ThreadCpuClock::now();
    pace_piece(piece.size(), now - since);
    since = now;
    read_at = wall;
    if (now >= until) {
      out_of_time = true;
      break;
    }
  }
  return fed;
}

template <class Feed>
core::Result<bool> PtyProcess::read_output(Feed &&feed, bool *caught_up, std::size_t *bytes,
                                           std::optional<CpuInstant> until) {
  if (caught_up) *caught_up = false;
  if (bytes) *bytes = 0;
  if (output_ended_) return false;
  char buffer[kOutputChunk];
  std::size_t total = 0;
  bool out_of_time = false;
  CpuInstant since{};
  if (until) since = ThreadCpuClock::now();
  while (total < kOutputPerTurn && !out_of_time) {
    if (has_held_output()) {
      // Output held ahead goes first; what the master has meanwhile joins it behind.
      TRY(read_ahead());
      const std::string_view chunk = held_output().substr(0, kHeldChunk);
      std::size_t fed = chunk.size();
      if (until) {
        fed = feed_until(feed, chunk, *until, since, out_of_time);
      } else {
        feed(chunk);
      }
      total += fed;
      drop_held_output(fed);
      continue;
    }
    const ssize_t n = ::read(pty_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (caught_up) *caught_up = true;
        break;
      }
      if (errno != EIO) return core::Error::from_errno(errno).context("read PTY output");
    }
    if (n <= 0) { // end of output: zero bytes, or EIO once every slave end is closed
      output_ended_ = true;
      break;
    }
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    if (until) {
      const std::size_t fed = feed_until(feed, chunk, *until, since, out_of_time);
      total += fed;
      if (fed < chunk.size()) {
        hold_back(chunk.substr(fed));
        break;
      }
    } else {
      feed(chunk);
      total += chunk.size();
    }
    // Less than the kernel hands over at once: the program writes more slowly than it is read.
    // Reading on would wait for each of its writes in turn (a read that finds nothing waits for
    // the kernel's transfer in progress), one wake-up per line for a program that writes lines.
    if (caught_up && static_cast<std::size_t>(n) < kCaughtUpRead) {
      *caught_up = true;
      break;
    }
  }
  if (caught_up && out_of_time) *caught_up = false;
  if (bytes) *bytes = total;
  return total != 0;
}

} // namespace terminal_host::sessions
