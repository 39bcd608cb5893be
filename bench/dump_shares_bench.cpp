// Dumps shared among windows, and what they cost the other terminals. On a daemon of its own,
// first quiet: a window types into its terminal (`cat`) for a while, another dumps its 80 x 24
// terminal every 100 ms. Then loaded: the same beside eight windows that dump their 1000 x 500
// screens (every cell written) again and again, as text and as HTML. Counters: the key echo's
// and the small dump's median and worst, quiet and loaded; the large dumps answered per window
// and their median; the host's and the windows' processor time while loaded. Iteration time:
// the loaded echo's median.
//
// CALLOVERDINE_BASELINE_SERVER names another build's server program: it is measured the same
// way in the same run, before this build's (baseline_*), and the two are printed side by side.
// CALLOVERDINE_DUMP_SECONDS: how long the loaded part lasts (20 s unless set).
// Goal: beside the dumping windows, the echo within twice its quiet median and under 50 ms at
// worst, and the small dump under 50 ms.

#include <signal.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/server/tests/support/dump_load.h"
#include "apps/server/tests/support/pty_helpers.h"
#include "apps/server/tests/support/server_process.h"
#include "apps/server/tests/support/upgraded_daemon.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace terminal_host::test;

constexpr auto kQuietTyping = std::chrono::seconds(8);
constexpr auto kSmallPause = std::chrono::milliseconds(100);

std::chrono::seconds loaded_length() {
  const char *set = std::getenv("CALLOVERDINE_DUMP_SECONDS");
  const int seconds = set ? std::atoi(set) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 20);
}

// User and system processor time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i)
    fields >> skip; // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / double(sysconf(_SC_CLK_TCK));
}

struct Figures {
  DumpFigures quiet;
  DumpFigures loaded;
};

// The figures of `program` on a fresh state folder; none when the daemon did not start or the
// windows failed.
std::optional<Figures> measure(const fs::path &program) {
  TempFolder temp;
  ShellDaemon daemon(temp.path());
  ServerProcess process(daemon.run(), program);
  if (!process.wait_for_output(kLastBannerLine, std::chrono::seconds(60))) return std::nullopt;
  const auto address = announced_endpoint(process.out());
  if (!address) return std::nullopt;
  const std::string certificate = read_text(daemon.state() / "localhost.pem");
  std::string token = read_text(daemon.state() / "session.token");
  while (!token.empty() && token.back() == '\n')
    token.pop_back();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&io] { io.run(); });
  const auto connect = [&] { return connect_to(*address, certificate, token); };
  const auto run = [&](DumpLoad load) {
    return asio::co_spawn(io, small_dumps_beside_large(connect, std::move(load)), asio::use_future)
        .get();
  };
  DumpLoad quiet;
  quiet.large_windows = 0;
  quiet.small_dumps = 0;
  quiet.small_pause = kSmallPause;
  quiet.typing = kQuietTyping;
  std::optional<DumpFigures> before = run(quiet);
  DumpLoad loaded = quiet;
  loaded.large_windows = kLargeDumpWindows;
  loaded.typing = loaded_length();
  const pid_t pid = process.pid();
  loaded.host_cpu = [pid] { return cpu_seconds(pid); };
  std::optional<DumpFigures> after = before ? run(loaded) : std::nullopt;
  io.stop();
  for (auto &thread : threads)
    thread.join();
  process.signal(SIGTERM);
  process.wait();
  reap_orphans();
  if (!before || !after) return std::nullopt;
  return Figures{std::move(*before), std::move(*after)};
}

double per_window(const DumpFigures &f) { return double(f.large_answered) / kLargeDumpWindows; }

void count(benchmark::State &state, const std::string &prefix, const Figures &f) {
  state.counters[prefix + "quiet_echo_p50_ms"] = f.quiet.echo_p50();
  state.counters[prefix + "quiet_echo_worst_ms"] = f.quiet.echo_worst();
  state.counters[prefix + "quiet_small_p50_ms"] = f.quiet.small_p50();
  state.counters[prefix + "echo_p50_ms"] = f.loaded.echo_p50();
  state.counters[prefix + "echo_worst_ms"] = f.loaded.echo_worst();
  state.counters[prefix + "small_p50_ms"] = f.loaded.small_p50();
  state.counters[prefix + "small_worst_ms"] = f.loaded.small_worst();
  state.counters[prefix + "large_p50_ms"] = f.loaded.large_p50();
  state.counters[prefix + "large_per_window"] = per_window(f.loaded);
  state.counters[prefix + "host_cpu_s"] = f.loaded.host_cpu_seconds;
  state.counters[prefix + "windows_cpu_s"] = f.loaded.windows_cpu_seconds;
}

// One line per figure, the baseline's beside this build's.
void print_side_by_side(const std::optional<Figures> &old, const Figures &now) {
  struct Row {
    const char *name;
    double (*of)(const Figures &);
  };
  const Row rows[] = {
      {"quiet key echo p50 (ms)", [](const Figures &f) { return f.quiet.echo_p50(); }},
      {"quiet key echo worst (ms)", [](const Figures &f) { return f.quiet.echo_worst(); }},
      {"quiet small dump p50 (ms)", [](const Figures &f) { return f.quiet.small_p50(); }},
      {"key echo p50 (ms)", [](const Figures &f) { return f.loaded.echo_p50(); }},
      {"key echo worst (ms)", [](const Figures &f) { return f.loaded.echo_worst(); }},
      {"small dump p50 (ms)", [](const Figures &f) { return f.loaded.small_p50(); }},
      {"small dump worst (ms)", [](const Figures &f) { return f.loaded.small_worst(); }},
      {"large dump p50 (ms)", [](const Figures &f) { return f.loaded.large_p50(); }},
      {"large dumps per window", [](const Figures &f) { return per_window(f.loaded); }},
      {"host processor time (s)", [](const Figures &f) { return f.loaded.host_cpu_seconds; }},
      {"windows' processor time (s)",
       [](const Figures &f) { return f.loaded.windows_cpu_seconds; }},
  };
  std::printf("\n%d windows dumping 1000 x 500 screens for %.0f s:\n", kLargeDumpWindows,
              now.loaded.seconds);
  std::printf("%-28s %12s %12s\n", "", old ? "baseline" : "", "this build");
  for (const Row &row : rows) {
    if (old)
      std::printf("%-28s %12.1f %12.1f\n", row.name, row.of(*old), row.of(now));
    else
      std::printf("%-28s %12s %12.1f\n", row.name, "", row.of(now));
  }
  std::fflush(stdout);
}

void BM_DumpsBesideTyping(benchmark::State &state) {
  become_subreaper();
  const char *baseline = std::getenv("CALLOVERDINE_BASELINE_SERVER");
  for (auto _ : state) {
    std::optional<Figures> before;
    if (baseline && *baseline) {
      before = measure(baseline);
      if (!before) {
        state.SkipWithError("the baseline daemon did not start or its windows failed");
        break;
      }
      count(state, "baseline_", *before);
    }
    const auto figures = measure(server_program());
    if (!figures) {
      state.SkipWithError("the daemon did not start or its windows failed");
      break;
    }
    count(state, "", *figures);
    print_side_by_side(before, *figures);
    state.SetIterationTime(figures->loaded.echo_p50() / 1000);
  }
}
BENCHMARK(BM_DumpsBesideTyping)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
