// The supervisor of a pipe run: starts the program with its output on pipes, records both
// streams and relays its input, waits for the first of its end, a stop and its time limit (in
// that order of precedence), ends it with SIGTERM and, 2 s later, SIGKILL, drains the output for
// at most 2 s, collects the requested results and publishes the final receipt.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "apps/server/terminal_host/executions/executions.h"
#include "apps/server/terminal_host/executions/log.h"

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

// Runs `work` as a task of its own; the token is cancelled once it ended, however it ended.
core::async::CancellationToken spawn_task(asio::any_io_executor executor,
                                          asio::awaitable<void> work) {
  core::async::CancellationToken ended;
  asio::co_spawn(executor, std::move(work), [ended](std::exception_ptr) { ended.cancel(); });
  return ended;
}

// Writes the queued chunks one after the other into the program's standard input, and closes
// it once the queue is closed and empty. A failed write ends the input: the queue is closed, so
// later chunks are refused.
asio::awaitable<void> relay_input(asio::local::stream_protocol::socket to,
                                  core::async::QueueReceiver<std::string> chunks,
                                  core::async::CancellationToken stop) {
  for (;;) {
    auto got = co_await (chunks.recv() || stop.cancelled());
    if (got.index() == 1) co_return;
    auto chunk = std::get<0>(std::move(got));
    boost::system::error_code ignored;
    if (!chunk) {
      to.shutdown(asio::socket_base::shutdown_send, ignored);
      to.close(ignored);
      co_return;
    }
    auto written = co_await (asio::async_write(to, asio::buffer(*chunk), kTuple) || stop.cancelled());
    if (written.index() == 1) co_return;
    if (auto [ec, n] = std::get<0>(written); ec || n == 0) {
      chunks.close();
      to.close(ignored);
      co_return;
    }
  }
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

} // namespace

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
  asio::posix::stream_descriptor exited(executor, started->process.release());
  auto reap = [&]() -> int {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -errno;
    }
    return status;
  };
  auto began = now_ms();
  if (!began.ok()) {
    signal_group(pid, SIGKILL);
    reap();
    co_await runner->finish_start_failure(run.running, run.run_id, began.error().joined());
    co_return;
  }

  core::async::CancellationToken pump;
  std::vector<core::async::CancellationToken> recorders;
  recorders.push_back(spawn_task(executor, record(live.journals.at(OutputStream::Stdout),
                                                  asio::posix::stream_descriptor(executor, started->output.release()),
                                                  std::move(run.stdout_file), pump)));
  recorders.push_back(spawn_task(executor, record(live.journals.at(OutputStream::Stderr),
                                                  asio::posix::stream_descriptor(executor, started->errors.release()),
                                                  std::move(run.stderr_file), pump)));
  const core::async::CancellationToken input_stop = pump.child();
  if (run.input && started->input) {
    asio::local::stream_protocol::socket to(executor, asio::local::stream_protocol(),
                                            started->input->release());
    spawn_task(executor, relay_input(std::move(to), std::move(*run.input), input_stop));
  }

  auto marked = co_await runner->store()->mark_running(run.run_id, *began);
  if (!marked.ok()) {
    signal_group(pid, SIGKILL);
    reap();
    pump.cancel();
    for (auto &[stream, journal] : live.journals) journal->close();
    kLog.error("Cannot persist running execution run_id={} error=\"{}\"", run.run_id.text(),
               marked.error().joined());
    report_unavailable(live, marked.error().joined());
    co_return;
  }
  live.receipt.send_if_modified([&](ExecutionRecord &current) {
    if (core::execution::is_final(current.state)) return false;
    current = *marked;
    return true;
  });

  asio::steady_timer deadline(executor);
  if (live.timeout_ms) {
    deadline.expires_after(std::chrono::milliseconds(*live.timeout_ms));
  } else {
    deadline.expires_at(asio::steady_timer::time_point::max());
  }

  std::optional<OutcomeKind> reason;
  auto waited = co_await (exited.async_wait(asio::posix::descriptor_base::wait_read, kTuple) ||
                          live.cancel.cancelled() || deadline.async_wait(kTuple));
  // The end of the program wins over a stop or a deadline seen at the same moment.
  if (waited.index() != 0 && !has_exited(exited.native_handle())) {
    reason = waited.index() == 1 ? OutcomeKind::Stopped : OutcomeKind::TimedOut;
  }

  std::optional<ExecutionOutcome> outcome;
  if (reason) {
    signal_group(pid, SIGTERM);
    asio::steady_timer grace(executor, kGrace);
    auto ended = co_await (exited.async_wait(asio::posix::descriptor_base::wait_read, kTuple) ||
                           grace.async_wait(kTuple));
    if (ended.index() == 1) {
      signal_group(pid, SIGKILL);
      asio::steady_timer limit(executor, kKillWait);
      auto killed = co_await (exited.async_wait(asio::posix::descriptor_base::wait_read, kTuple) ||
                              limit.async_wait(kTuple));
      if (killed.index() == 1) {
        kLog.error("a managed program did not end after SIGKILL run_id={} pid={}",
                   run.run_id.text(), pid);
        outcome = unknown_outcome("the program did not end after SIGKILL");
      }
    }
  }
  if (!outcome) {
    const int status = reap();
    outcome = status < 0 ? unknown_outcome(system_text(-status)) : outcome_of(status, reason);
  }

  input_stop.cancel();
  asio::steady_timer drain(executor, kGrace);
  auto drained = co_await ((recorders[0].cancelled() && recorders[1].cancelled()) ||
                           drain.async_wait(kTuple));
  if (drained.index() == 1) {
    pump.cancel();
    co_await (recorders[0].cancelled() && recorders[1].cancelled());
  }
  close_journals(live, drained.index() == 0);

  auto manifest = co_await runner->collect_results(run.run_directory, collection, request.collect,
                                                   *began);
  co_await runner->publish(run.running, run.run_id, std::move(*outcome), std::move(manifest));
}

} // namespace terminal_host::executions
