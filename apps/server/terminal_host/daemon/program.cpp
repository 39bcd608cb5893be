#include "apps/server/terminal_host/daemon/program.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>
#include <vector>

#include "apps/server/terminal_host/daemon/standalone_gateway.h"
#include "apps/server/terminal_host/daemon/subcommands.h"
#include "apps/server/terminal_host/daemon/terminal_host.h"
#include "apps/server/terminal_host/daemon/worker_jobs.h"
#include "apps/server/terminal_host/sessions/memory_release.h"
#include "core/log/log.h"
#include "core/text/fit_text.h"

namespace terminal_host::daemon {
namespace {

namespace asio = boost::asio;

const core::log::Target kLog("server");

int report_failure(const core::Error &error) {
  std::cerr << error.report() << std::endl;
  return 1;
}

// The event loop: one io_context run by a worker per processor the host may run on, the calling
// thread among them, until the main task ends.
core::Status run_on_event_loop(Args args, std::optional<live_upgrade::InheritedUpgrade> inherited,
                               const GatewayStarts &gateway) {
  try {
    // Never destroyed: threads that live until the process ends (the terminal threads, the
    // blocking pools) can still drop a wait made on this loop, or wake one, while the process
    // exits; they then find a stopped loop instead of freed memory.
    static asio::io_context *const loop = new asio::io_context;
    asio::io_context &context = *loop;
    core::Status result;
    asio::co_spawn(context, run(std::move(args), std::move(inherited), gateway),
                   [&](std::exception_ptr failure, core::Status status) {
                     result = failure ? core::Error("the main task ended abnormally")
                                      : std::move(status);
                     context.stop();
                   });
    // Between handlers, and at least once a second while idle, a worker gives back its
    // allocator arena's free top once a trim asked every thread to: what it freed of a window's
    // frames or a crowd's connections lies there; and the frame codecs it has not used for a
    // second. Every two seconds one of them has what the allocator holds freed checked.
    const auto work = [&context] {
      while (!context.stopped()) {
        context.run_one_for(std::chrono::seconds(1));
        sessions::parking::give_back_if_asked();
        sessions::parking::give_back_unused_codecs(context.get_executor());
        sessions::parking::give_back_held_memory(context.get_executor());
      }
    };
    // Threads past the processors the host may run on only take turns on them: a handler made
    // ready waits for one to be scheduled, and every post wakes one more.
    const unsigned workers = sessions::parking::event_loop_threads();
    sessions::parking::serve_trims_on(context, workers);
    std::vector<std::thread> threads;
    kLog.debug("the event loop runs on {} threads", workers);
    for (unsigned i = 1; i < workers; ++i)
      threads.emplace_back(work);
    work();
    for (auto &thread : threads)
      thread.join();
    return result;
  } catch (const std::exception &e) {
    return core::Error(e.what());
  }
}

} // namespace

bool colours_from_env(const char *no_color) {
  return no_color == nullptr || *no_color == '\0' || !core::is_valid_utf8(no_color);
}

asio::awaitable<core::Status> run(Args args, std::optional<live_upgrade::InheritedUpgrade> inherited,
                                  const GatewayStarts &gateway) {
  if (args.command) co_return run_subcommand(*args.command, args);
  if (args.web_hosts) co_return co_await run_standalone_gateway(args, gateway);
  co_return co_await run_terminal_host(args, std::move(inherited), gateway);
}

int program_main(int argc, char **argv, const GatewayStarts &gateway) {
  // A worker reads repositories for the host and nothing else: no state, no log, no loop.
  if (argc == 2 && std::string_view(argv[1]) == repository::worker::kMode)
    return repository::worker::serve(kRepositoryJobs);
  repository::worker::Settings workers;
  workers.program = "/proc/self/exe";
  repository::worker::configure(std::move(workers));

  // First, while the process has one thread: the environment is changed here.
  auto inherited = live_upgrade::InheritedUpgrade::from_environment();
  if (!inherited) return report_failure(inherited.error());

  Parsed parsed = parse_command_line(argc, argv, std::cout, std::cerr);
  if (!parsed.args) return parsed.exit_status;

  core::log::init(core::log::filter_from_env(std::getenv("SPDLOG_LEVEL")),
                  colours_from_env(std::getenv("NO_COLOR")));

  const core::Status result =
      run_on_event_loop(std::move(*parsed.args), std::move(*inherited), gateway);
  const int status = result ? 0 : report_failure(result.error());
  if (stop_abandoned_work()) {
    // Threads stuck in work the stop gave up on must not meet the exit handlers. Log lines are
    // flushed as they are written.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

} // namespace terminal_host::daemon
