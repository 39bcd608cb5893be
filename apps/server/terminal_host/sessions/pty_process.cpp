#include "apps/server/terminal_host/sessions/pty_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/process/proc.h"
#include "apps/server/terminal_host/sessions/process_table.h"
#include "apps/server/terminal_host/sessions/session_scan.h"
#include "core/async/until_cancelled.h"
#include "core/text/fit_text.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kFlushBudget = 256 * 1024;
constexpr auto kCloseGrace = 250ms;
// Most output a terminal holds read ahead of its emulator, and most taken by one read ahead.
constexpr std::size_t kHeldOutputCap = 1024 * 1024;
constexpr std::size_t kReadAheadBytes = 16384;
// Output held ahead: at most this many of the pieces the owner feeds at a time.
constexpr std::size_t kHeldPieces = 64;

core::Error os_error(int err, const char *what) {
  return core::Error::from_errno(err).context(what);
}

template <class T> std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ShellExit exit_of_status(int status) {
  ShellExit exit;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

void sleep_step() {
  struct timespec step {
    0, 5'000'000
  };
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &step, &step) == EINTR) {
  }
}

void add_group(std::vector<pid_t> &groups, pid_t group) {
  if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
}

} // namespace

// --- watching ---

WatchedFd::~WatchedFd() {
  // Borrowed: give the descriptor back instead of closing it.
  if (descriptor_.is_open()) descriptor_.release();
}

core::Result<WatchedFd> WatchedFd::watch(const asio::any_io_executor &executor, int fd) {
  asio::posix::stream_descriptor descriptor(executor);
  boost::system::error_code ec;
  descriptor.assign(fd, ec); // an error code, not an exception, when the reactor refuses it
  if (ec) return core::Error::from_error_code(ec);
  return WatchedFd(std::move(descriptor), fd);
}

asio::awaitable<core::Status> ready(WatchedFd *watched, short events) {
  using namespace asio::experimental::awaitable_operators;
  if (watched == nullptr || events == 0) {
    // Only a cancellation ends this branch.
    co_await core::async::until_cancelled();
    const boost::system::error_code cancelled = asio::error::operation_aborted;
    co_return core::Error::from_error_code(cancelled).context("wait for terminal activity");
  }
  auto &descriptor = watched->descriptor();
  auto wait = [&](asio::posix::descriptor_base::wait_type type)
      -> asio::awaitable<boost::system::error_code> {
    boost::system::error_code ec;
    co_await descriptor.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  for (;;) {
    // Poll first: the reactor reports a readiness edge once, so readiness that is already there
    // would not wake a fresh wait.
    struct pollfd p {
      watched->fd(), events, 0
    };
    const int n = ::poll(&p, 1, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      co_return os_error(errno, "look for terminal activity");
    }
    if (p.revents & POLLNVAL) co_return core::Error("session wait descriptor closed");
    if (p.revents != 0) co_return core::ok();

    boost::system::error_code ec;
    if ((events & POLLOUT) && (events & POLLIN)) {
      auto first = co_await (wait(asio::posix::descriptor_base::wait_read) ||
                             wait(asio::posix::descriptor_base::wait_write));
      ec = std::visit([](boost::system::error_code e) { return e; }, first);
    } else {
      ec = co_await wait((events & POLLOUT) ? asio::posix::descriptor_base::wait_write
                                            : asio::posix::descriptor_base::wait_read);
    }
    if (ec) co_return core::Error::from_error_code(ec).context("wait for terminal activity");
  }
}

// --- process helpers ---

std::vector<pid_t> linux_session_groups(pid_t sid) {
  return linux_session_groups(sid, std::chrono::steady_clock::now());
}

std::vector<pid_t> linux_session_groups(pid_t sid, Instant not_before) {
  std::vector<pid_t> groups;
  for (const SessionMember &member : scan_sessions(not_before)->members(sid, -1)) {
    if (member.group > 1) groups.push_back(member.group);
  }
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

core::Result<ShellExit> ShellChild::kill_and_wait(bool adopted, pid_t pid, int pidfd) {
  if (!adopted) {
    ::kill(pid, SIGKILL); // our unreaped child: the pid cannot belong to anyone else
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return os_error(errno, "poll shell exit");
    }
    return exit_of_status(status);
  }
  // Not our child: its pid may have been reused once it ended, so it is signalled only through
  // its process descriptor, which always names the very process.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  if (pidfd >= 0) {
    if (!process::poll_readable(pidfd))
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U);
    // The descriptor turns readable at the end: waited for, not looked at in steps.
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd p {
        pidfd, POLLIN, 0
      };
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
    return ShellExit{};
  }
  while (!process::adopted_has_exited(pid, -1) && std::chrono::steady_clock::now() < deadline) {
    sleep_step();
  }
  return ShellExit{};
}

// --- the record ---

PtyProcess::PtyProcess(int master, ShellChild child, int pidfd)
    : child_(child), pty_(master), pidfd_(pidfd) {}

PtyProcess::~PtyProcess() {
  if (kill_on_drop_) {
    begin_close();
    // Fresh groups: the ones collected when the close began may have ended since.
    groups_.clear();
    collect_groups(true, std::chrono::steady_clock::now());
    signal_groups(SIGKILL);
    if (!exit_) {
      (void)ShellChild::kill_and_wait(child_.adopted, child_.pid, pidfd_);
      reaped_ = !child_.adopted;
    } else if (!child_.adopted && !reaped_) {
      reap();
    }
  }
  watched_.reset();
  if (pty_ >= 0) ::close(pty_);
  discard_input();
  prompt_text_.reset();
  close_pidfd();
}

core::Result<std::unique_ptr<PtyProcess>> PtyProcess::adopt(int master, pid_t pid, int pidfd,
                                                            std::optional<ShellExit> exit,
                                                            std::uint64_t input_capacity,
                                                            bool watch_exit) {
  const int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(master);
    if (pidfd >= 0) ::close(pidfd);
    return os_error(err, "make PTY nonblocking");
  }
  if (pidfd < 0 && pid >= 0 && watch_exit && !exit && ::getsid(pid) == pid) {
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    if (pidfd < 0) pidfd = -1;
  }
  if (pidfd >= 0 && exit) {
    ::close(pidfd);
    pidfd = -1;
  }
  std::unique_ptr<PtyProcess> process(new PtyProcess(master, ShellChild{true, pid}, pidfd));
  process->exit_ = exit;
  process->input_capacity_ = input_capacity;
  process->kill_on_drop_ = false;
  return process;
}

void PtyProcess::discard_input() {
  input_.clear(); // releases the reservations
  queued_ = 0;
}

void PtyProcess::close_pidfd() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

// --- input ---

core::Status PtyProcess::enqueue(std::string_view bytes,
                                 std::optional<InputReservation> reservation) {
  if (bytes.empty()) return core::ok(); // the reservation is released on return
  if (exit_ || closing_since_) return core::Error("shell has exited or is closing");
  const std::uint64_t room = queued_ > input_capacity_ ? 0 : input_capacity_ - queued_;
  if (room < bytes.size()) return core::Error("session input buffer is full");
  queued_ += bytes.size();
  input_.push_back(PendingWrite{std::nullopt, std::string(bytes), 0, std::move(reservation)});
  return core::ok();
}

core::Status PtyProcess::queue_replies(std::string_view replies) {
  if (replies.empty() || exit_ || closing_since_) return core::ok();
  return enqueue(replies, std::nullopt);
}

core::Status PtyProcess::flush_input() {
  std::uint64_t budget = kFlushBudget;
  while (!startup_pending_ && !input_.empty() && budget > 0) {
    PendingWrite &chunk = input_.front();
    const std::size_t left = chunk.bytes.size() - chunk.written;
    const std::size_t size = std::min<std::uint64_t>(left, budget);
    const ssize_t n = ::write(pty_, chunk.bytes.data() + chunk.written, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return core::ok();
      return os_error(errno, "write PTY input");
    }
    if (n == 0) return core::Error("PTY input closed");
    chunk.written += static_cast<std::uint64_t>(n);
    queued_ -= static_cast<std::uint64_t>(n);
    budget -= static_cast<std::uint64_t>(n);
    if (chunk.written == chunk.bytes.size()) {
      if (chunk.seq) written_input_ = *chunk.seq;
      input_.pop_front();
    }
  }
  return core::ok();
}

void PtyProcess::release_startup() {
  startup_pending_ = false;
  input_.push_front(PendingWrite{std::nullopt, "\n", 0, std::nullopt});
  queued_ += 1;
}

bool PtyProcess::number_newest(std::uint64_t seq) {
  if (input_.empty()) return false;
  input_.back().seq = seq;
  return true;
}

void PtyProcess::type_at_prompt(std::string_view text,
                                const std::optional<std::filesystem::path> &shell,
                                Instant deadline) {
  bool known = false;
  if (shell) {
    std::string name = shell->filename().string();
    if (core::is_valid_utf8(name)) {
      name.erase(0, name.find_first_not_of('-'));
      known = name == "bash" || name == "zsh" || name == "fish";
    }
  }
  prompt_text_ = PromptText{std::string(text), deadline, known};
}

core::Status PtyProcess::write_at_prompt(bool output_seen) {
  if (!prompt_text_) return core::ok();
  bool type = std::chrono::steady_clock::now() >= prompt_text_->deadline;
  if (!type && prompt_text_->known_shell) {
    // The line editor reads with canonical mode and echo off.
    struct termios attrs {};
    type = ::tcgetattr(pty_, &attrs) == 0 && (attrs.c_lflag & (ICANON | ECHO)) == 0;
  } else if (!type) {
    type = output_seen;
  }
  if (!type) return core::ok();
  std::string text = std::move(prompt_text_->bytes);
  prompt_text_.reset();
  return enqueue(text, std::nullopt);
}

core::Status PtyProcess::resize(const WindowSize &size) {
  struct winsize ws {
    size.rows, size.cols, size.pixel_width, size.pixel_height
  };
  if (::ioctl(pty_, TIOCSWINSZ, &ws) != 0) return os_error(errno, "resize PTY");
  return core::ok();
}

// --- watching ---

core::Result<Watched *> PtyProcess::watched(const asio::any_io_executor &executor, bool master) {
  if (!watched_) {
    std::optional<WatchedFd> exit;
    if (pidfd_ >= 0) {
      exit.emplace(TRY(WatchedFd::watch(executor, pidfd_).context("watch the shell's exit")));
    }
    watched_.emplace(Watched{std::nullopt, std::move(exit)});
  }
  if (!master) {
    watched_->pty.reset();
  } else if (!watched_->pty) {
    watched_->pty.emplace(TRY(WatchedFd::watch(executor, pty_).context("watch the PTY")));
  }
  return &*watched_;
}

core::Result<bool> PtyProcess::ready_now() {
  struct pollfd p[2] = {{output_ended_ ? -1 : pty_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
  const int n = ::poll(p, 2, 0);
  if (n < 0) {
    if (errno == EINTR) return true;
    return os_error(errno, "look for terminal activity");
  }
  return n > 0;
}

// --- output read ahead ---

core::Status PtyProcess::read_ahead() {
  // No more than the emulator takes in a moment at the pace its pieces have shown: output that
  // costs much per byte waits in the kernel (and holds its program back) rather than here.
  const std::size_t cap = std::clamp(feed_piece_ * kHeldPieces, kReadAheadBytes, kHeldOutputCap);
  if (output_ended_ || held_.size() - held_from_ >= cap) return core::ok();
  // A read that finds nothing waits for the kernel's transfer in progress; only what is ready
  // is taken, so that the work this read interrupts is not held up.
  int ready = 0;
  if (::ioctl(pty_, FIONREAD, &ready) != 0 || ready <= 0) return core::ok();
  // Bytes already taken are dropped once they are half of what is kept, so that each byte is
  // moved at most once on average.
  if (held_from_ != 0 && held_from_ >= held_.size() / 2) {
    held_.erase(0, held_from_);
    held_from_ = 0;
  }
  const std::size_t before = held_.size();
  held_.resize(before + kReadAheadBytes);
  ssize_t n;
  do {
    n = ::read(pty_, held_.data() + before, kReadAheadBytes);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  held_.resize(before + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  // The end of output (zero bytes, or EIO once every slave end is closed) stays for the owner's
  // own read, after the held bytes.
  if (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EIO) {
    return os_error(err, "read PTY output");
  }
  return core::ok();
}

void PtyProcess::pace_piece(std::size_t size, ThreadCpuClock::duration took) {
  if (took > kFeedPieceTime) {
    const auto share =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(kFeedPieceTime).count()) /
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
    feed_piece_ =
        std::max(kFeedPieceMin, static_cast<std::size_t>(static_cast<double>(size) * share));
  } else if (took < kFeedPieceTime / 2 && size >= feed_piece_) {
    feed_piece_ = std::min(kFeedPieceMax, feed_piece_ * 2);
  }
}

void PtyProcess::drop_held_output(std::size_t bytes) {
  held_from_ += std::min(bytes, held_.size() - held_from_);
  if (held_from_ != held_.size()) return;
  // A flood's backlog is not kept for a terminal that may stay quiet for days.
  if (held_.capacity() > 64 * 1024) std::string().swap(held_);
  else held_.clear();
  held_from_ = 0;
}

// --- exit and close ---

core::Result<bool> PtyProcess::poll_exit() {
  if (exit_) return false;
  if (child_.adopted) {
    if (!process::adopted_has_exited(child_.pid, pidfd_)) return false;
    exit_seen_at_ = std::chrono::steady_clock::now();
    exit_ = ShellExit{};
  } else {
    // WNOWAIT: the shell stays a zombie, holding its pid (and so its session and group ids)
    // until the close has finished with them.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child_.pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno != EINTR) return os_error(errno, "poll shell exit");
    }
    if (info.si_pid == 0) return false;
    exit_seen_at_ = std::chrono::steady_clock::now();
    ShellExit exit;
    if (info.si_code == CLD_EXITED) {
      exit.code = info.si_status;
    } else {
      exit.signal = info.si_status;
    }
    exit_ = exit;
  }
  watched_.reset();
  close_pidfd();
  discard_input();
  return true;
}

bool PtyProcess::session_is_ours() const {
  if (child_.pid < 2) return false;
  if (!child_.adopted) return !reaped_;
  // An adopted shell pins its pid only while it runs, which its process descriptor tells.
  return !exit_ && pidfd_ >= 0 && !process::poll_readable(pidfd_);
}

void PtyProcess::collect_groups(bool with_foreground, Instant not_before) {
  if (session_is_ours()) {
    if (!exit_) add_group(groups_, child_.pid); // the shell leads its own session and group
    for (pid_t group : linux_session_groups(child_.pid, not_before))
      add_group(groups_, group);
  }
  if (with_foreground) {
    const pid_t foreground = ::tcgetpgrp(pty_);
    if (foreground > 0) add_group(groups_, foreground);
  }
  std::sort(groups_.begin(), groups_.end());
}

void PtyProcess::signal_groups(int signal) const {
  for (pid_t group : groups_) {
    if (group >= 2) ::kill(-group, signal);
  }
}

void PtyProcess::reap() {
  int status = 0;
  while (::waitpid(child_.pid, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void PtyProcess::begin_close(std::optional<Instant> asked) {
  if (closing_since_) return;
  closing_since_ = std::chrono::steady_clock::now();
  discard_input();
  collect_groups(true, asked.value_or(*closing_since_));
  for (pid_t group : groups_) {
    if (group < 2) continue;
    ::kill(-group, SIGHUP);
    ::kill(-group, SIGCONT);
  }
}

core::Result<bool> PtyProcess::finish_close() {
  if (!closing_since_) return false;
  TRY(poll_exit());
  if (exit_) {
    bool gone = true;
    if (exit_seen_at_ && !reaped_) {
      // The session is gone when no live process is left in it. Its zombies count for nothing:
      // one would make kill(-g, 0) succeed until its parent collects it, which for our own shell
      // is the reap below, and for an adopted one whoever took it in when the daemon that started
      // it ended (the system's init, which may take seconds). An adopted shell's session id may
      // be reused once its zombie is collected, which can only make the session look alive: the
      // grace below then ends the close.
      // A scan made since the end was seen serves: once the session has no live member, none
      // can join it, so closes that end together share one.
      for (const SessionMember &member :
           scan_sessions(*exit_seen_at_)->members(child_.pid, child_.pid)) {
        if (!member.zombie) gone = false;
      }
    } else {
      for (pid_t group : groups_) {
        if (group < 2 || ::kill(-group, 0) == 0 || errno != ESRCH) gone = false;
      }
    }
    if (gone) {
      if (!child_.adopted && !reaped_) reap();
      groups_.clear();
      return true;
    }
  }
  if (std::chrono::steady_clock::now() - *closing_since_ < kCloseGrace) return false;

  groups_.clear();
  collect_groups(true, std::chrono::steady_clock::now());
  signal_groups(SIGKILL);
  if (!exit_) {
    auto exit = ShellChild::kill_and_wait(child_.adopted, child_.pid, pidfd_);
    if (!exit.ok()) return std::move(exit).error().context("reap closed shell");
    exit_ = *exit;
    reaped_ = !child_.adopted;
    watched_.reset();
    close_pidfd();
  } else if (!child_.adopted && !reaped_) {
    reap();
  }
  groups_.clear();
  return true;
}

// --- foreground ---

std::optional<std::pair<std::uint32_t, std::string>> PtyProcess::foreground_process() const {
  const pid_t group = ::tcgetpgrp(pty_);
  if (group < 1) return std::nullopt;
  auto named = [](pid_t pid) -> std::optional<std::pair<std::uint32_t, std::string>> {
    auto name = process_name(static_cast<std::uint32_t>(pid));
    if (!name) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(pid), std::move(*name)};
  };
  if (group == child_.pid) {
    if (root_is_command_ && !startup_pending_) return named(group);
    return std::nullopt; // the shell itself is in front
  }
  if (auto cmdline = process::read_proc_file("/proc/" + std::to_string(group) + "/cmdline");
      cmdline && !cmdline->empty()) {
    return named(group);
  }
  // The group's leader is gone: the latest started member still running among the shell's
  // children.
  const std::string pid = std::to_string(child_.pid);
  auto children = process::read_proc_file("/proc/" + pid + "/task/" + pid + "/children");
  if (!children) return std::nullopt;
  std::optional<std::pair<std::uint64_t, pid_t>> latest;
  for (std::string_view token : process::fields(*children)) {
    auto child = parse_number<std::uint32_t>(token);
    if (!child) continue;
    auto tail = process::proc_stat_tail(static_cast<pid_t>(*child));
    if (!tail) continue;
    auto f = process::fields(*tail);
    if (f.size() < 20 || f[0] == "Z") continue;
    auto child_group = parse_number<std::int32_t>(f[2]);
    auto started = parse_number<std::uint64_t>(f[19]);
    if (!child_group || *child_group != group || !started) continue;
    std::pair candidate{*started, static_cast<pid_t>(*child)};
    if (!latest || candidate > *latest) latest = candidate;
  }
  if (!latest) return std::nullopt;
  return named(latest->second);
}

} // namespace terminal_host::sessions
