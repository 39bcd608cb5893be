// The supervisor of a pipe run: starts the program with its output on pipes, records both
// streams and relays its input, waits for the first of its end, a stop and its time limit (in
// that order of precedence), ends it with SIGTERM and, 2 s later, SIGKILL, drains the output for
// at most 2 s, collects the requested results and publishes the final receipt.
//
// A live upgrade pauses it between two of its waits: the recorders and the relay stop without
// losing a byte, the supervisor answers with duplicates of the run's pipes and process
// descriptor and waits for the decision. A run handed over is supervised on by the successor
// (`run_adopted_process`), which never learns the exit status of a process that is not its child.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "apps/server/terminal_host/executions/executions.h"
#include "apps/server/terminal_host/executions/log.h"
#include "apps/server/terminal_host/executions/pause_requests.h"
#include "apps/server/terminal_host/process/proc.h"
#include "core/async/recv_unless.h"
#include "core/text/fit_text.h"

namespace terminal_host::executions {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using core::execution::OutcomeKind;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// From SIGTERM to SIGKILL, and the most the output may take to end after the program did.
constexpr auto kGrace = std::chrono::seconds(2);
// A program that has not ended this long after SIGKILL is given up on, so a stop or a shutdown
// never waits on it for ever.
constexpr auto kKillWait = std::chrono::seconds(30);

using Descriptor = asio::posix::stream_descriptor;
using Socket = asio::local::stream_protocol::socket;

// Runs `work` as a task of its own; the token is cancelled once it ended, however it ended.
core::async::CancellationToken spawn_task(asio::any_io_executor executor,
                                          asio::awaitable<void> work) {
  core::async::CancellationToken ended;
  asio::co_spawn(executor, std::move(work), [ended](std::exception_ptr) { ended.cancel(); });
  return ended;
}

bool retry_later(const boost::system::error_code &ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

// What a pause stops and a resume restarts: the two recorders and the input relay, and the pump
// token they share. The pipes and files stay here, so they outlive every task that uses them.
struct PipePump {
  struct Stream {
    std::shared_ptr<Journal> journal;
    std::optional<Descriptor> pipe; // none once the stream ended
    process::Fd file;
    core::async::CancellationToken ended;
  };
  Stream out, err;
  std::optional<Socket> input; // none: closed, or the run takes no input
  std::optional<core::async::QueueReceiver<std::string>> chunks;
  // Bytes of a chunk the program did not take yet; written first.
  std::string unwritten;
  core::async::CancellationToken input_ended;
  core::async::CancellationToken token;
  core::async::CancellationToken input_stop;

  void start(asio::any_io_executor executor, asio::any_io_executor blocking);
  // Stops all three and waits until each has let go of its pipe.
  asio::awaitable<void> stop() {
    token.cancel();
    co_await out.ended.cancelled();
    co_await err.ended.cancelled();
    co_await input_ended.cancelled();
  }
};

// Writes the queued chunks one after the other into the program's standard input, and closes
// it once the queue is closed and empty. A failed write ends the input: the queue is closed, so
// later chunks are refused. Stopped, it keeps what the program did not take yet.
asio::awaitable<void> relay_input(PipePump &p, core::async::CancellationToken stop) {
  if (!p.input || !p.chunks) co_return;
  boost::system::error_code ec;
  p.input->non_blocking(true, ec);
  for (;;) {
    if (stop.is_cancelled()) co_return;
    if (p.unwritten.empty()) {
      // A stop that comes first takes nothing: the chunk stays queued, first in line.
      auto got = co_await core::async::recv_unless(*p.chunks, stop);
      if (got.index() == 1) co_return;
      auto chunk = std::get<0>(std::move(got));
      if (!chunk) {
        p.input->shutdown(asio::socket_base::shutdown_send, ec);
        p.input.reset();
        p.chunks.reset();
        co_return;
      }
      p.unwritten = std::move(*chunk);
      continue;
    }
    auto ready = co_await (p.input->async_wait(Socket::wait_write, kTuple) || stop.cancelled());
    if (ready.index() == 1) co_return;
    const std::size_t n = p.input->write_some(asio::buffer(p.unwritten), ec);
    if (retry_later(ec)) continue;
    if (ec || n == 0) {
      p.chunks->close();
      p.chunks.reset();
      p.input.reset();
      p.unwritten.clear();
      co_return;
    }
    p.unwritten.erase(0, n);
  }
}

void PipePump::start(asio::any_io_executor executor, asio::any_io_executor blocking) {
  token = core::async::CancellationToken();
  input_stop = token.child();
  out.ended = spawn_task(executor, record(out.journal, out.pipe, out.file, token, blocking));
  err.ended = spawn_task(executor, record(err.journal, err.pipe, err.file, token, blocking));
  input_ended = spawn_task(executor, relay_input(*this, input_stop));
}

// Signals the whole process group of the process behind a descriptor (Linux 6.9 and later).
constexpr unsigned kPidfdSignalGroup = 1u << 2;

int pidfd_signal(int pidfd, int sig, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
}

bool has_exited(int pidfd) {
  pollfd one{pidfd, POLLIN, 0};
  return ::poll(&one, 1, 0) == 1;
}

void signal_group(int pid, int sig) {
  if (pid >= 2) ::kill(-pid, sig);
}

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

ExecutionOutcome outcome_of(int status, std::optional<OutcomeKind> reason) {
  ExecutionOutcome outcome;
  if (WIFEXITED(status)) {
    outcome.kind = reason.value_or(OutcomeKind::Exited);
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.kind = reason.value_or(OutcomeKind::Signaled);
    outcome.signal = WTERMSIG(status);
  } else {
    outcome = unknown_outcome("the program's wait status shows neither an exit nor a signal");
  }
  return outcome;
}

// The program's path: a name with a slash as given, else the first match in the PATH of the
// environment the program gets.
std::optional<fs::path> program_path(const std::string &name,
                                     const std::vector<std::string> &environment) {
  if (name.find('/') != std::string::npos) return fs::path(name);
  for (const auto &entry : environment) {
    if (entry.starts_with("PATH=")) return process::executable(name, std::string_view(entry).substr(5));
  }
  return std::nullopt;
}

void close_journals(Running &live, bool drained) {
  for (auto &[stream, journal] : live.journals) {
    if (!drained) {
      journal->update([](StreamAvailability &a) {
        if (!a.complete) a.truncated = true;
      });
    }
    journal->close();
  }
}

// One pipe run under supervision, started here or adopted.
struct PipeSupervision {
  RunId run_id;
  std::shared_ptr<Running> live;
  fs::path run_directory;
  fs::path collection;
  std::vector<core::execution::ArtifactRequest> collect;
  int pid = -1;
  // The process descriptor, registered with the loop: readable once the program ended.
  std::optional<Descriptor> exited;
  // Not this daemon's child: no exit status, signals only after checking it is still the same.
  bool adopted = false;
  std::optional<std::uint64_t> timeout_at_ms;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::uint64_t started_at_ms = 0;
  PipePump pump;
};

core::Result<storage::UniqueFd> duplicate_for_handoff(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return core::Error::from_errno(errno).context("duplicate descriptor");
  return storage::UniqueFd(copy);
}

// What the program has not read of its input, oldest first, and whether its input is closing
// (no window may add to it: its window closed it, or owns it and stays behind with this
// daemon). From here until the pause ends, the input takes no chunk and is not closed, so
// nothing is added that the hand-over would not carry.
struct PausedInput {
  std::vector<std::string> pending;
  bool closing = true;
};
PausedInput pause_input(PipeSupervision &s) {
  PipePump &p = s.pump;
  PausedInput paused;
  if (!p.input || !p.chunks) return paused;
  Running &live = *s.live;
  std::lock_guard lock(live.stdin_mutex);
  live.stdin_paused = true;
  if (!p.unwritten.empty()) paused.pending.push_back(p.unwritten);
  for (std::string &chunk : p.chunks->peek_all()) paused.pending.push_back(std::move(chunk));
  paused.closing = live.stdin_owner.has_value() || !live.stdin;
  return paused;
}

void resume_input(Running &live) {
  std::lock_guard lock(live.stdin_mutex);
  live.stdin_paused = false;
}

// The answer to a pause, with the recorders and the relay stopped. A run without a process
// descriptor refuses: its successor could only signal a bare, possibly reused pid. Input the
// program has not read travels with the stdin pipe, written by the successor first; a run whose
// input is closing and holds none leaves its pipe behind, and the program reads the end of its
// input once this daemon lets go.
PauseAnswer answer_pause(PipeSupervision &s) {
  PipePump &p = s.pump;
  if (!s.exited || !s.exited->is_open()) {
    return core::Error(fmt::format("execution {} has no process descriptor, so it cannot be "
                                   "handed over safely",
                                   s.run_id.text()));
  }
  PausedInput input = pause_input(s);
  PipeHandoff handoff;
  if (p.out.pipe) handoff.stdout_pipe = TRY(duplicate_for_handoff(p.out.pipe->native_handle()));
  if (p.err.pipe) handoff.stderr_pipe = TRY(duplicate_for_handoff(p.err.pipe->native_handle()));
  if (p.input && p.chunks && (!input.closing || !input.pending.empty())) {
    handoff.stdin_pipe = TRY(duplicate_for_handoff(p.input->native_handle()));
  }
  handoff.exit = TRY(duplicate_for_handoff(s.exited->native_handle()));
  const std::string collection = s.collection.string();
  if (!core::is_valid_utf8(collection)) {
    return core::Error("execution collection directory is not UTF-8");
  }
  PipeHandoffState &state = handoff.state;
  state.run_id = s.run_id;
  state.pid = static_cast<std::uint32_t>(s.pid);
  state.stdout_output = p.out.journal->availability();
  state.stderr_output = p.err.journal->availability();
  state.stdout_open = bool(handoff.stdout_pipe);
  state.stderr_open = bool(handoff.stderr_pipe);
  state.stdin_open = bool(handoff.stdin_pipe);
  state.exit_event = true;
  state.timeout_at_ms = s.timeout_at_ms;
  state.collection_cwd = collection;
  if (state.stdin_open) {
    state.stdin_pending = std::move(input.pending);
    state.stdin_closing = input.closing;
  }
  return PauseAnswer(std::move(handoff));
}

// Sends `sig` to the run's process group: true when sent, false when the program is gone.
core::Result<bool> signal_run(PipeSupervision &s, int sig) {
  if (s.adopted) return signal_adopted_group(s.pid, s.exited->native_handle(), sig);
  signal_group(s.pid, sig);
  return true;
}

// A wait that completes once `token` is cancelled, or never when `active` is false.
asio::awaitable<void> cancelled_if(core::async::CancellationToken token, bool active) {
  if (!active) token = core::async::CancellationToken();
  co_await token.cancelled();
}

// Supervises the run from its start (or adoption) to its published end, or until a successor
// took it over. The pump is started here.
asio::awaitable<void> supervise(std::shared_ptr<Executions> runner, std::shared_ptr<PipeSupervision> held) {
  PipeSupervision &s = *held;
  Running &live = *s.live;
  auto executor = co_await asio::this_coro::executor;
  core::async::QueueReceiver<PauseRequest> pauses = live.take_pauses();
  asio::steady_timer deadline(executor);
  deadline.expires_at(s.deadline.value_or(asio::steady_timer::time_point::max()));
  asio::steady_timer kill(executor);
  kill.expires_at(asio::steady_timer::time_point::max());
  bool pauses_open = true;
  bool killed = false;
  std::optional<OutcomeKind> reason;
  std::optional<ExecutionOutcome> outcome;
  const auto now = [] { return asio::steady_timer::clock_type::now(); };
  s.pump.start(executor, runner->blocking());

  while (!has_exited(s.exited->native_handle())) {
    const auto others = [&] {
      return s.exited->async_wait(Descriptor::wait_read, kTuple) ||
             cancelled_if(live.cancel, !reason) || deadline.async_wait(kTuple) ||
             kill.async_wait(kTuple);
    };
    auto waited = co_await next_pause_unless(pauses, pauses_open, others);
    if (waited.index() == 0) {
      PauseRequest request = std::get<0>(std::move(waited));
      co_await s.pump.stop();
      request.reply.send(answer_pause(s));
      auto decided = co_await request.decision.recv();
      if (decided.value_or(false)) {
        // The successor supervises the run now: nothing here touches it again.
        kLog.info("Handed over execution run_id={} pid={}", s.run_id.text(), s.pid);
        runner->retire(s.run_id);
        co_return;
      }
      resume_input(live);
      s.pump.start(executor, runner->blocking());
      continue;
    }
    const auto &event = std::get<1>(waited);
    // The end of the program wins over a stop or a deadline seen at the same moment.
    if (event.index() == 0 || has_exited(s.exited->native_handle())) continue;
    const bool stop = event.index() == 1 && !reason;
    const bool timed_out = event.index() == 2 && !reason && deadline.expiry() <= now();
    if (stop || timed_out) {
      auto sent = signal_run(s, SIGTERM);
      if (!sent.ok()) {
        const std::string what = fmt::format(
            "{}: {}", stop ? "cannot stop adopted process" : "cannot time out adopted process",
            sent.error().message());
        kLog.error("{} run_id={}", what, s.run_id.text());
        report_unavailable(live, what);
        co_await s.pump.stop();
        co_return;
      }
      if (!*sent) break;
      reason = stop ? OutcomeKind::Stopped : OutcomeKind::TimedOut;
      deadline.expires_at(asio::steady_timer::time_point::max());
      kill.expires_after(kGrace);
      continue;
    }
    if (event.index() == 3 && kill.expiry() <= now()) {
      if (killed) {
        kLog.error("a managed program did not end after SIGKILL run_id={} pid={}",
                   s.run_id.text(), s.pid);
        outcome = unknown_outcome("the program did not end after SIGKILL");
        // Still this daemon's child: reaped whenever it does end, so it never lingers as a
        // zombie (an adopted one is its first parent's to reap).
        if (!s.adopted) {
          asio::co_spawn(executor, reap_when_ended(std::move(*s.exited), s.pid), asio::detached);
          s.exited.reset();
        }
        break;
      }
      killed = true;
      auto sent = signal_run(s, SIGKILL);
      if (!sent.ok()) {
        const std::string what = fmt::format("cannot kill adopted process: {}", sent.error().message());
        kLog.error("{} run_id={}", what, s.run_id.text());
        report_unavailable(live, what);
        co_await s.pump.stop();
        co_return;
      }
      kill.expires_after(kKillWait);
    }
  }

  if (!outcome && s.adopted) {
    if (reason) {
      outcome.emplace();
      outcome->kind = *reason;
    } else {
      outcome = unknown_outcome("the adopted process exit status is unavailable");
    }
  }
  if (!outcome) {
    int status = 0;
    while (::waitpid(s.pid, &status, 0) < 0) {
      if (errno != EINTR) {
        status = -errno;
        break;
      }
    }
    outcome = status < 0 ? unknown_outcome(system_text(-status)) : outcome_of(status, reason);
  }

  s.pump.input_stop.cancel();
  asio::steady_timer drain(executor, kGrace);
  auto drained = co_await ((s.pump.out.ended.cancelled() && s.pump.err.ended.cancelled()) ||
                           drain.async_wait(kTuple));
  co_await s.pump.stop();
  close_journals(live, drained.index() == 0);

  if (s.adopted) {
    if (auto stored = runner->store()->shared(s.run_id)) s.collect = stored->collect;
  }
  auto manifest =
      co_await runner->collect_results(s.run_directory, s.collection, s.collect, s.run_id);
  co_await runner->publish(s.live, s.run_id, std::move(*outcome), std::move(manifest));
}

} // namespace

asio::awaitable<void> reap_when_ended(asio::posix::stream_descriptor exited, int pid) {
  boost::system::error_code ec;
  for (;;) {
    std::tie(ec) = co_await exited.async_wait(Descriptor::wait_read, kTuple);
    if (ec != asio::error::interrupted) break;
  }
  if (ec) {
    kLog.warn("Cannot wait for a given-up managed program pid={} error=\"{}\"", pid, ec.message());
    co_return;
  }
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

core::Result<bool> signal_adopted_group(int pid, int pidfd, int sig) {
  if (process::adopted_has_exited(pid, pidfd)) return false;
  if (pid <= 0) return core::Error("invalid process ID");
  const pid_t group = ::getpgid(pid);
  if (group < 0) {
    if (errno == ESRCH) return false;
    return core::Error::from_errno(errno);
  }
  if (group != pid) return core::Error("adopted process left its original process group");
  if (pidfd >= 0) {
    // Through the descriptor the signal reaches the very process checked above and its group,
    // never a process that took the number over after the run ended.
    if (pidfd_signal(pidfd, sig, kPidfdSignalGroup) == 0) return true;
    if (errno == ESRCH) return false;
    if (errno != EINVAL) return core::Error::from_errno(errno);
    // A kernel that cannot signal a group through a descriptor: the leader through its own,
    // then the rest of the group by number while the leader is seen alive (its number, and so
    // its group's, cannot have been taken over while it lives).
    if (pidfd_signal(pidfd, sig, 0) != 0) {
      if (errno == ESRCH) return false;
      return core::Error::from_errno(errno);
    }
    if (process::adopted_has_exited(pid, pidfd)) return true;
  }
  if (::kill(-pid, sig) != 0) {
    if (errno == ESRCH) return pidfd >= 0;
    return core::Error::from_errno(errno);
  }
  return true;
}

asio::awaitable<void> run_process(std::shared_ptr<Executions> runner, PipeRun run) {
  auto executor = co_await asio::this_coro::executor;
  Running &live = *run.running;
  const ExecutionRequest &request = run.request;

  std::error_code ec;
  fs::path collection = request.cwd ? fs::path(*request.cwd) : fs::current_path(ec);
  if (ec) collection = ".";

  // A managed program starts clean: nothing of the daemon's service manager reaches it unless
  // the request asks for it.
  process::Command command;
  command.environment = process::environment_without({"NOTIFY_SOCKET"});
  for (const auto &[name, value] : request.environment) {
    process::set_variable(command.environment, name, value);
  }
  auto program = program_path(request.argv.front(), command.environment);
  if (!program) {
    co_await runner->finish_start_failure(run.running, run.run_id, system_text(ENOENT));
    co_return;
  }
  command.program = *program;
  command.args.assign(request.argv.begin() + 1, request.argv.end());
  if (request.cwd) command.folder = fs::path(*request.cwd);

  auto started = process::start(command, run.input.has_value());
  if (!started.ok()) {
    co_await runner->finish_start_failure(run.running, run.run_id, started.error().message());
    co_return;
  }
  const int pid = started->pid;
  auto held = std::make_shared<PipeSupervision>();
  PipeSupervision &s = *held;
  s.run_id = run.run_id;
  s.live = run.running;
  s.run_directory = run.run_directory;
  s.collection = collection;
  s.collect = request.collect;
  s.pid = pid;
  s.exited.emplace(executor, started->process.release());
  auto reap = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  auto began = now_ms();
  if (!began.ok()) {
    signal_group(pid, SIGKILL);
    reap();
    co_await runner->finish_start_failure(run.running, run.run_id, began.error().joined());
    co_return;
  }
  s.started_at_ms = *began;
  s.pump.out = {live.journals.at(OutputStream::Stdout), Descriptor(executor, started->output.release()),
                std::move(run.stdout_file), {}};
  s.pump.err = {live.journals.at(OutputStream::Stderr), Descriptor(executor, started->errors.release()),
                std::move(run.stderr_file), {}};
  if (run.input && started->input) {
    s.pump.input.emplace(executor, asio::local::stream_protocol(), started->input->release());
    s.pump.chunks = std::move(run.input);
  }

  auto marked = co_await runner->store()->mark_running(run.run_id, *began);
  if (!marked.ok()) {
    signal_group(pid, SIGKILL);
    reap();
    for (auto &[stream, journal] : live.journals) journal->close();
    kLog.error("Cannot persist running execution run_id={} error=\"{}\"", run.run_id.text(),
               marked.error().joined());
    report_unavailable(live, marked.error().joined());
    co_return;
  }
  kLog.debug("Started execution run_id={} mode=pipe pid={}", run.run_id.text(), pid);
  live.receipt.send_if_modified([&](ExecutionRecord &current) {
    if (core::execution::is_final(current.state)) return false;
    current = *marked;
    return true;
  });
  s.timeout_at_ms = deadline_after(marked->started_at_ms, live.timeout_ms);
  if (live.timeout_ms) {
    s.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*live.timeout_ms);
  }
  co_await supervise(std::move(runner), std::move(held));
}

asio::awaitable<void> run_adopted_process(std::shared_ptr<Executions> runner, AdoptedPipe run) {
  auto executor = co_await asio::this_coro::executor;
  Running &live = *run.running;
  auto held = std::make_shared<PipeSupervision>();
  PipeSupervision &s = *held;
  s.run_id = run.state.run_id;
  s.live = run.running;
  s.run_directory = run.run_directory;
  s.collection = fs::path(run.state.collection_cwd);
  s.pid = static_cast<int>(run.state.pid);
  s.adopted = true;
  s.exited.emplace(executor, run.exit.release());
  s.timeout_at_ms = run.state.timeout_at_ms;
  s.deadline = deadline_instant(run.state.timeout_at_ms);
  s.started_at_ms = live.receipt.get().started_at_ms.value_or(0);
  s.pump.out.journal = live.journals.at(OutputStream::Stdout);
  s.pump.err.journal = live.journals.at(OutputStream::Stderr);
  if (run.stdout_pipe) s.pump.out.pipe.emplace(executor, run.stdout_pipe.release());
  if (run.stderr_pipe) s.pump.err.pipe.emplace(executor, run.stderr_pipe.release());
  s.pump.out.file = std::move(run.stdout_file);
  s.pump.err.file = std::move(run.stderr_file);
  if (run.stdin_pipe && run.input) {
    s.pump.input.emplace(executor, asio::local::stream_protocol(), run.stdin_pipe.release());
    s.pump.chunks = std::move(run.input);
    s.pump.unwritten = std::move(run.unwritten);
  }
  co_await supervise(std::move(runner), std::move(held));
}

} // namespace terminal_host::executions
