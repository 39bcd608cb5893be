#include "apps/server/terminal_host/live_upgrade/old_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "apps/server/terminal_host/live_upgrade/descriptor_channel.h"
#include "apps/server/terminal_host/live_upgrade/off_loop.h"
#include "apps/server/terminal_host/process/tree.h"
#include "apps/server/terminal_host/sessions/handoff.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"
#include "core/async/oneshot.h"
#include "core/log/log.h"
#include "test_switches.h"

extern char **environ;

namespace terminal_host::live_upgrade {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using sessions::terminal_handoff::TerminalHandoff;

namespace {


using Clock = std::chrono::steady_clock;

constexpr std::size_t kEncodingThreads = 4;

double millis_between(Clock::time_point from, Clock::time_point to) {
  if (to < from) return 0;
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// This process's arguments after its program name, as the kernel keeps them.
std::vector<std::string> own_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    arguments.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

// By plain pointer: the caller keeps the process, and a coroutine parameter with a destructor
// is what this compiler may destroy twice.
asio::awaitable<void> stop_process(NewDaemonProcess *process) {
  co_await off_loop([process] {
    process->stop();
    return true;
  });
}

const core::log::Target kUpgradeLog("terminal_host::live_upgrade");

std::chrono::seconds hello_wait() {
#if CALLOVERDINE_TEST_SWITCHES
  if (const char *given = std::getenv(kHelloWaitVariable)) {
    if (const int seconds = std::atoi(given); seconds > 0) return std::chrono::seconds(seconds);
  }
#endif
  return kHelloWait;
}

// The upgrade is given up after the early exports: the journals they started end now, not at
// their limit. By plain pointers, as above.
asio::awaitable<void> give_up_previews(sessions::SessionManager *manager,
                                       const std::set<std::uint64_t> *previewed) {
  auto giving_up = manager->give_up_previews(*previewed);
  if (core::Status ended = co_await std::move(giving_up); !ended.ok()) {
    kUpgradeLog.warn("could not end the early exports' journals error={}", ended.error().report());
  }
}

// A successor that does not take a run's pending input would lose it, and would open input that
// is closing to every window: such a run's stdin stays here instead, and the program reads the
// end of its input once this daemon lets go, as when its window owns it. What it had not read
// yet is dropped, and said.
void leave_input_behind(executions::PipeHandoff &pipe) {
  executions::PipeHandoffState &state = pipe.state;
  if (!state.stdin_open || (!state.stdin_closing && state.stdin_pending.empty())) return;
  std::size_t dropped = 0;
  for (const std::string &chunk : state.stdin_pending) dropped += chunk.size();
  if (dropped > 0) {
    kUpgradeLog.warn("the new build takes no pending input: a run's input ends at the upgrade and "
                     "what it had not read is dropped run_id={} bytes={}",
                     state.run_id.text(), dropped);
  }
  pipe.stdin_pipe.reset();
  state.stdin_open = false;
  state.stdin_pending.clear();
  state.stdin_closing = false;
}

core::Error received_instead(std::string_view expected, const Message &message) {
  return core::Error(fmt::format("expected {}, received {}", expected, debug_text(message)));
}

// Sends `count` frames in order. The bodies (each a terminal's whole checkpoint, escaped) are
// encoded by a few threads ahead of the writer, which sends each as soon as it is ready, so the
// new daemon reads the next frame while this one is encoded rather than after. The encoders keep
// at most a few bodies ahead: a hand-over at its limits holds gigabytes of bodies otherwise.
// `body(i)` may move from its source: each index is encoded once.
template <class Body, class Descriptors>
core::Status send_frames_in_order(int channel, std::size_t count, Body body_of,
                                  Descriptors descriptors_of) {
  const std::size_t threads = std::min(kEncodingThreads, count);
  std::vector<std::optional<core::Result<std::string>>> bodies(count);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;    // the next frame to encode
  std::size_t written = 0; // the frames sent so far
  bool stop = false;
  const auto encoder = [&] {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || next == count || next < written + 2 * threads; });
        if (stop || next == count) return;
        index = next++;
      }
      core::Result<std::string> body = body_of(index);
      {
        std::lock_guard lock(mutex);
        bodies[index].emplace(std::move(body));
      }
      changed.notify_all();
    }
  };
  core::Status sent = core::ok();
  {
    std::vector<std::jthread> encoders;
    for (std::size_t i = 0; i < threads; ++i) encoders.emplace_back(encoder);
    for (std::size_t i = 0; i < count && sent; ++i) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return bodies[i].has_value(); });
      core::Result<std::string> body = std::move(*bodies[i]);
      bodies[i].reset();
      lock.unlock();
      if (!body) {
        sent = std::move(body).error();
        break;
      }
      sent = send_encoded_frame(channel, *body, descriptors_of(i));
      lock.lock();
      written = i + 1;
      lock.unlock();
      changed.notify_all();
    }
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
  }
  return sent;
}

core::Status send_terminal_frames(int channel, std::vector<TerminalHandoff> &terminals) {
  return send_frames_in_order(
      channel, terminals.size(),
      [&](std::size_t i) {
        TerminalHandoff &terminal = terminals[i];
        return encode(Terminal{std::move(terminal.state), terminal.pidfd.get() >= 0});
      },
      [&](std::size_t i) {
        const TerminalHandoff &terminal = terminals[i];
        std::vector<int> fds{terminal.master.get()};
        if (terminal.pidfd) fds.push_back(terminal.pidfd.get());
        return fds;
      });
}

} // namespace

namespace {
// How the child `pid` ended, read without reaping it so that stop() never signals a reused pid;
// nothing while it runs.
core::Result<std::optional<std::string>> end_of(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return core::Error::from_errno(errno);
  }
  using End = std::optional<std::string>;
  if (info.si_pid == 0) return End();
  if (info.si_code == CLD_EXITED) return End(fmt::format("exited with status {}", info.si_status));
  return End(fmt::format("was ended by signal {}", info.si_status));
}
} // namespace

core::Status check_new_build(const fs::path &binary) {
  if (binary.empty() || !binary.is_absolute()) {
    return core::Error(fmt::format("{} is not an absolute path", binary.string()));
  }
  struct stat info{};
  if (::stat(binary.c_str(), &info) != 0) {
    if (errno == ENOENT) return core::Error(fmt::format("{} does not exist", binary.string()));
    return core::Error::from_errno(errno).context(binary.string());
  }
  if (!S_ISREG(info.st_mode)) {
    return core::Error(fmt::format("{} is not a regular file", binary.string()));
  }
  if (::access(binary.c_str(), X_OK) != 0) {
    return core::Error(fmt::format("{} is not executable", binary.string()));
  }
  return core::ok();
}

core::Result<NewDaemonProcess> NewDaemonProcess::start(const fs::path &binary) {
  TRY(check_new_build(binary));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return core::Error::from_errno(errno);
  }
  storage::UniqueFd mine(pair[0]);
  storage::UniqueFd theirs(pair[1]);
  storage::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return core::Error::from_errno(errno);

  // Everything the child needs is made before the fork: after it only async-signal-safe calls.
  std::vector<std::string> arguments = own_arguments();
  arguments.insert(arguments.begin(), binary.string());
  const std::string variable = fmt::format("{}={}", kLiveUpgradeFdVariable, theirs.get());
  std::vector<std::string> environment;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(std::string(kLiveUpgradeFdVariable) + "=")) {
      environment.emplace_back(*entry);
    }
  }
  environment.push_back(variable);
  std::vector<char *> argv;
  for (auto &argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (auto &entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int kept = theirs.get();
  const int input = null.get();

  const pid_t pid = ::fork();
  if (pid < 0) {
    return core::Error::from_errno(errno).context(fmt::format("start {}", binary.string()));
  }
  if (pid == 0) {
    // A group of its own: whatever it starts stays in it, also once its parent is gone, so a
    // build given up is ended with all of it.
    (void)::setpgid(0, 0);
    // The new build inherits exactly its end of the pair: every other descriptor goes, whatever
    // flags its opener gave it.
    if (::dup2(input, 0) < 0) ::_exit(127);
    if (kept > 3) ::close_range(3, static_cast<unsigned>(kept) - 1, 0);
    ::close_range(static_cast<unsigned>(kept) + 1, ~0u, 0);
    if (::fcntl(kept, F_SETFD, 0) != 0) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Also here, so that the group exists before any stop() whichever of the two runs first (the
  // child may have run its build already: then this fails and the child's call stands).
  ::setpgid(pid, pid);
  NewDaemonProcess process;
  process.binary_ = binary;
  process.pid_ = pid;
  process.socket_ = std::move(mine);
  // Opened even on a child that already ended: only stop() reaps it.
  process.exit_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
  return process;
}

core::Result<ReceivedFrame> NewDaemonProcess::receive(std::chrono::nanoseconds timeout) const {
  RawFrame frame = TRY(receive_raw(timeout));
  return decode_frame(std::move(frame));
}

core::Result<RawFrame> NewDaemonProcess::receive_raw(std::chrono::nanoseconds timeout) const {
  if (!exit_) return receive_raw_frame_within(socket_.get(), timeout);
  const auto until = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return core::Error::from_errno(EAGAIN);
    pollfd waits[2] = {{socket_.get(), POLLIN, 0}, {exit_.get(), POLLIN, 0}};
    const int ready = ::poll(waits, 2, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (ready < 0 && errno != EINTR) return core::Error::from_errno(errno);
    if (ready <= 0) continue;
    // What the process sent before it ended is still read.
    if (waits[0].revents != 0) {
      return receive_raw_frame_within(
          socket_.get(),
          std::max<std::chrono::nanoseconds>(until - Clock::now(), std::chrono::milliseconds(1)));
    }
    const std::optional<std::string> end = TRY(end_of(pid_));
    if (end) return core::Error("the new build " + *end);
  }
}

core::Result<ReceivedFrame> NewDaemonProcess::receive_live(std::chrono::nanoseconds timeout) const {
  auto frame = receive(timeout);
  const std::error_code *code = frame ? nullptr : frame.error().find<std::error_code>();
  if (code == nullptr || code->value() != EAGAIN) return frame;
  // Frozen, the new daemon can neither tell live nor start reading its terminals, which it does
  // only once it has told live. With nothing told by then, it has read nothing: giving up is
  // safe. With something told (or its end), that is heard out instead.
  if (::kill(pid_, SIGSTOP) != 0) return frame;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return frame;
  }
  pollfd told{socket_.get(), POLLIN, 0};
  while (::poll(&told, 1, 0) < 0) {
    if (errno != EINTR) return frame;
  }
  if (told.revents == 0) return frame;
  ::kill(pid_, SIGCONT);
  return receive(timeout);
}

void NewDaemonProcess::stop() {
  if (pid_ <= 0) return;
  // With whatever it started: a program that is no daemon may be a script running another, and
  // a new daemon given up leaves no helper of its own behind.
  process::kill_process_tree(pid_);
  // What left the tree (its parent ended) but not the group. The group cannot be another's:
  // its leader is not reaped yet, so its id is not free.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  socket_.reset();
  exit_.reset();
}

std::optional<std::string> NewDaemonProcess::ended(std::chrono::milliseconds wait) const {
  if (pid_ <= 0) return std::nullopt;
  if (exit_) {
    pollfd exited{exit_.get(), POLLIN, 0};
    while (::poll(&exited, 1, static_cast<int>(wait.count())) < 0 && errno == EINTR) {
    }
  }
  auto end = end_of(pid_);
  return end ? std::move(*end) : std::nullopt;
}

core::Status wait_for_hello(NewDaemonProcess &process, std::chrono::seconds wait) {
  auto frame = process.receive_raw(wait);
  if (!frame) {
    // A program that is no daemon of this build ends without a word, its channel closing as it
    // ends, a moment before its end can be read; or it runs on and says nothing.
    const std::error_code *code = frame.error().find<std::error_code>();
    const bool silent = code != nullptr && code->value() == EAGAIN;
    if (auto end = process.ended(silent ? std::chrono::milliseconds(0) : std::chrono::seconds(1))) {
      return core::Error(fmt::format("{} is not a daemon of this program: it {} before it answered",
                                     process.binary().string(), *end));
    }
    if (silent) {
      return core::Error(fmt::format("{} did not answer as a daemon of this program within {} s",
                                     process.binary().string(), wait.count()));
    }
    return std::move(frame).error().context("the new daemon did not start");
  }
  auto opened = decode_frame(std::move(*frame));
  if (!opened) {
    return std::move(opened).error().context(fmt::format(
        "{} is not a daemon of this program: it answered with something other than a live "
        "upgrade message",
        process.binary().string()));
  }
  const auto *hello = std::get_if<Hello>(&opened->message);
  if (hello == nullptr) {
    return core::Error(fmt::format("the new daemon opened with {}", debug_text(opened->message)));
  }
  if (std::find(hello->versions.begin(), hello->versions.end(), kManifestVersion) ==
      hello->versions.end()) {
    return core::Error(fmt::format("the new daemon reads manifest versions {}, not {}",
                                   debug_versions(hello->versions), kManifestVersion));
  }
  process.managed_handoff = hello->managed_handoff;
  process.previews = hello->previews;
  process.stdin_handoff = hello->stdin_handoff;
  return core::ok();
}

core::Status send_previews_and_wait_until_prepared(
    const NewDaemonProcess &process,
    std::vector<sessions::terminal_handoff::TerminalHandoffState> previews) {
  const int channel = process.socket();
  TRY(send_frame(channel, Previews{previews.size()}));
  TRY(send_frames_in_order(
      channel, previews.size(),
      [&](std::size_t i) { return encode(Preview{std::move(previews[i])}); },
      [](std::size_t) { return std::vector<int>{}; }));
  previews.clear();
  auto awaited = process.receive(kReadyWait);
  if (!awaited) return std::move(awaited).error().context("the new daemon did not prepare");
  if (const auto *failed = std::get_if<Failed>(&awaited->message)) {
    return core::Error(fmt::format("the new daemon refused the early exports: {}", failed->reason));
  }
  if (!std::holds_alternative<Prepared>(awaited->message)) {
    return received_instead("Prepared", awaited->message);
  }
  return core::ok();
}

core::Result<std::uint32_t>
send_terminals_and_wait_until_live(const NewDaemonProcess &process, int server_socket,
                                   std::optional<int> lock, std::vector<TerminalHandoff> terminals,
                                   std::vector<executions::PipeHandoff> pipes,
                                   UpgradeTimings &timings) {
  const int channel = process.socket();
  const auto started = Clock::now();
  std::vector<int> begin_fds{server_socket};
  if (lock) begin_fds.push_back(*lock);
  TRY(send_frame(channel,
                 Begin{kManifestVersion, terminals.size(), pipes.size(), lock.has_value()},
                 begin_fds));
  TRY(send_terminal_frames(channel, terminals));
  terminals.clear(); // the new daemon holds its own copies
  for (executions::PipeHandoff &pipe : pipes) {
    const std::vector<int> fds = pipe.descriptors();
    TRY(send_frame(channel, Pipe{pipe.state}, fds));
  }
  pipes.clear();
  const auto sent = Clock::now();
  timings.send_terminals = millis_between(started, sent);

  auto awaited_ready = process.receive(kReadyWait);
  if (!awaited_ready) return std::move(awaited_ready).error().context("the new daemon did not get ready");
  ReceivedFrame ready = std::move(*awaited_ready);
  if (const auto *failed = std::get_if<Failed>(&ready.message)) {
    return core::Error(fmt::format("the new daemon refused the terminals: {}", failed->reason));
  }
  if (!std::holds_alternative<Ready>(ready.message)) return received_instead("Ready", ready.message);
  const auto rebuilt = Clock::now();
  timings.rebuild_terminals = millis_between(sent, rebuilt);

  TRY(send_frame(channel, Commit{}));
  auto awaited_live = process.receive_live(kLiveWait);
  if (!awaited_live) return std::move(awaited_live).error().context("the new daemon did not go live");
  ReceivedFrame live = std::move(*awaited_live);
  if (const auto *failed = std::get_if<Failed>(&live.message)) {
    return core::Error(fmt::format("the new daemon could not start serving: {}", failed->reason));
  }
  const auto *is_live = std::get_if<Live>(&live.message);
  if (is_live == nullptr) return received_instead("Live", live.message);
  timings.start_serving = millis_between(rebuilt, Clock::now());
  return is_live->pid;
}

asio::awaitable<HandoverOutcome>
hand_terminals_to_new_daemon(UpgradableService &service, fs::path binary,
                             std::optional<int> lock) {
  HandoverOutcome outcome;
  auto fail = [&](core::Error error) {
    outcome.error = std::move(error);
    return std::move(outcome);
  };
  const auto started = Clock::now();
  UpgradeTimings timings;
  sessions::SessionManager manager = service.session_manager();
  // Refused before anything starts or any client is disconnected.
  const std::size_t terminal_count = manager.list().size();
  if (terminal_count > kMaxHandedTerminals) {
    co_return fail(core::Error(fmt::format(
        "a live upgrade hands over at most {} terminals", kMaxHandedTerminals)));
  }

  // The terminal state writes queued so far (a burst of output leaves histories and completions
  // to save) are waited for while clients are still served: the hand-over waits again only for
  // those queued from here on.
  co_await sessions::terminal_threads::flush_writes();

  // Each terminal's export duplicates its PTY and process descriptors, each pipe run's up to
  // four: room for them is made now, before any client waits.
  const std::size_t descriptors =
      handover_descriptors(terminal_count, manager.active_execution_count());
  auto starting = off_loop([binary, descriptors]() -> core::Result<NewDaemonProcess> {
    reserve_descriptors(descriptors);
    NewDaemonProcess process = TRY(NewDaemonProcess::start(binary));
    if (core::Status hello = wait_for_hello(process, hello_wait()); !hello) {
      process.stop();
      return std::move(hello).error();
    }
    return process;
  });
  auto started_process = co_await std::move(starting);
  if (!started_process) co_return fail(std::move(started_process).error());
  auto process = std::make_shared<NewDaemonProcess>(std::move(*started_process));
  if (!process->managed_handoff && manager.active_execution_count() > 0) {
    co_await stop_process(process.get());
    co_return fail(core::Error("the replacement daemon cannot adopt managed executions"));
  }
  const auto hello_at = Clock::now();
  timings.start_new_daemon = millis_between(started, hello_at);

  // Every terminal's early export, rebuilt by the new daemon while clients are still served here:
  // at the cut only what each terminal wrote since travels. Failing here changes nothing yet.
  std::set<std::uint64_t> previewed;
  if (process->previews) {
    auto previewing = manager.preview_handoff();
    auto previews = co_await std::move(previewing);
    if (!previews) {
      co_await stop_process(process.get());
      co_return fail(std::move(previews).error());
    }
    for (const auto &preview : *previews) previewed.insert(preview.id);
    auto preparing = off_loop([process, exports = std::move(*previews)]() mutable {
      return send_previews_and_wait_until_prepared(*process, std::move(exports));
    });
    core::Status prepared = co_await std::move(preparing);
    if (!prepared) {
      co_await stop_process(process.get());
      co_await give_up_previews(&manager, &previewed);
      co_return fail(std::move(prepared).error());
    }
  }
  // Claimed while windows are still served: whatever refuses the hand-over refuses it now,
  // before any window is dropped, and nothing refuses it later for a reason a check could tell.
  auto claiming = manager.claim_handoff();
  auto claimed = co_await std::move(claiming);
  if (!claimed) {
    co_await stop_process(process.get());
    co_await give_up_previews(&manager, &previewed);
    co_return fail(std::move(claimed).error());
  }
  auto handoff = std::make_shared<sessions::Handoff>(std::move(*claimed));
  const auto cut = Clock::now();
  timings.preview_terminals = millis_between(hello_at, cut);

  const int server_socket = co_await service.suspend();
  const auto suspended = Clock::now();
  timings.close_endpoint = millis_between(cut, suspended);
  auto restore = [&](core::Error error) {
    if (core::Status resumed = service.resume(); !resumed) {
      outcome.fatal = true;
      return fail(std::move(resumed).error().context(
          "resume the terminal server after a failed live upgrade"));
    }
    return fail(std::move(error));
  };

  auto exporting = manager.begin_handoff(*handoff, previewed);
  core::Status exported = co_await std::move(exporting);
  if (!exported) {
    co_await stop_process(process.get());
    handoff.reset(); // every terminal and run paused so far resumes
    co_await give_up_previews(&manager, &previewed);
    co_return restore(std::move(exported).error());
  }
  const auto paused = Clock::now();
  timings.export_terminals = millis_between(suspended, paused);
  const std::uint64_t count = handoff->terminals().size();
  std::vector<executions::PipeHandoff> pipes = handoff->take_pipes();
  if (!process->stdin_handoff) std::for_each(pipes.begin(), pipes.end(), leave_input_behind);

  // When live was heard, on the thread that heard it: the new daemon serves from then on, however
  // long this loop takes to learn of it.
  Clock::time_point heard_live;
  auto sending = off_loop([process, server_socket, lock, &timings, &heard_live,
                           terminals = std::move(handoff->terminals()),
                           pipes = std::move(pipes)]() mutable {
    auto live = send_terminals_and_wait_until_live(*process, server_socket, lock,
                                                   std::move(terminals), std::move(pipes), timings);
    heard_live = Clock::now();
    return live;
  });
  auto live = co_await std::move(sending);
  if (!live) {
    co_await stop_process(process.get());
    handoff.reset(); // gives the hand-over up: every paused terminal resumes
    co_return restore(std::move(live).error());
  }
  timings.terminals_paused = millis_between(suspended, heard_live);
  timings.clients_away = millis_between(cut, heard_live);
  timings.total = millis_between(started, heard_live);

  outcome.upgraded = Done{*live, count, timings};
  outcome.release = [handoff]() -> asio::awaitable<core::Status> {
    auto releasing = std::move(*handoff).release();
    co_return co_await std::move(releasing);
  };
  co_return std::move(outcome);
}

} // namespace terminal_host::live_upgrade
