// A terminal's throughput end to end: `cat` of a 100 MB file inside a terminal, from the release
// of the command to the last published replica (the one that shows the program's end). Measured
// in the same run for comparison: the same file through a detached tmux session, to the moment
// tmux shows the pane's program dead; a bare pseudo-terminal drained with no processing at all
// (what the machine allows); and with a window watching: a focused native client attached over
// QUIC until its own replica shows the end, beside tmux with a client attached inside a
// pseudo-terminal that the benchmark drains until that client shows the pane dead. The bare
// drain's speed drifts by up to a fifth between runs on a shared machine, so every case but the
// bare drain itself runs each round just after a bare drain and gives its share of the bare speed
// (`pct_of_bare`) beside both speeds.

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "apps/server/terminal_host/sessions/session_handle.h"
#include "apps/server/tests/support/await.h"
#include "bench/native_host_rig.h"
#include "client/shared_client/client.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace terminal_host::sessions;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 100u << 20;

char sample_path[512]; // plain storage: still there when the exit handler removes the file

// Text a build or a log would show: numbered lines of mixed length, some with colours.
const fs::path &sample_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("calloverdine-cat-bench-" + std::to_string(::getpid()));
    std::ofstream out(p, std::ios::binary);
    std::string line;
    std::size_t written = 0;
    for (std::size_t n = 0; written < kFileBytes; ++n) {
      line = "line " + std::to_string(n) + ": ";
      if (n % 7 == 0) line += "\x1b[32mok\x1b[0m ";
      line.append(20 + n % 50, static_cast<char>('a' + n % 26));
      line += '\n';
      const std::size_t take = std::min(line.size(), kFileBytes - written);
      out.write(line.data(), static_cast<std::streamsize>(take));
      written += take;
    }
    std::snprintf(sample_path, sizeof sample_path, "%s", p.c_str());
    std::atexit([] { ::unlink(sample_path); });
    return p;
  }();
  return path;
}

using terminal_host::test::await;

std::optional<double> bare_drain(const fs::path &file);

// A case's rounds, each just after a bare drain of the same file, so that both see the machine
// as it is at that moment: their speeds and the case's share of the bare one.
class BesideBare {
public:
  // Drains the file in a bare pseudo-terminal; false (the state skipped) when it could not.
  bool drain(benchmark::State &state, const fs::path &file) {
    const auto seconds = bare_drain(file);
    if (!seconds) state.SkipWithError("forkpty");
    bare_ += seconds.value_or(0);
    return seconds.has_value();
  }
  void round(benchmark::State &state, double seconds) {
    own_ += seconds;
    ++rounds_;
    state.SetIterationTime(seconds);
  }
  void report(benchmark::State &state) const {
    if (rounds_ == 0 || own_ <= 0 || bare_ <= 0) return;
    const double mib = static_cast<double>(kFileBytes) / (1 << 20) * rounds_;
    state.counters["bare_MiB_per_s"] = mib / bare_;
    state.counters["MiB_per_s"] = mib / own_;
    state.counters["pct_of_bare"] = 100 * bare_ / own_;
  }

private:
  double bare_ = 0;
  double own_ = 0;
  int rounds_ = 0;
};

void BM_TerminalCat(benchmark::State &state) {
  const fs::path &file = sample_file();
  std::uint64_t id = 0;
  BesideBare beside;
  for (auto _ : state) {
    if (!beside.drain(state, file)) return;
    StartRequest request;
    request.id = ++id;
    request.size = {120, 40, 8, 16};
    request.config.startup_argv = {"cat", file.string()};
    auto task = await(SessionTask::start(std::move(request)));
    if (!task.ok()) {
      state.SkipWithError(task.error().report().c_str());
      return;
    }
    auto replica = (*task)->watch_replica();
    const auto start = Clock::now();
    (*task)->shared()->release_startup.store(true);
    (*task)->commands().wake();
    while (!replica.get_and_update()->snapshot->exited) replica.wait_changed();
    beside.round(state, std::chrono::duration<double>(Clock::now() - start).count());
    (void)await((*task)->stop_and_join());
  }
  beside.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_TerminalCat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int run(const std::string &command) { return std::system(command.c_str()); }

std::string capture(const std::string &command) {
  std::string out;
  if (FILE *pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

void BM_TmuxCat(benchmark::State &state) {
  const fs::path &file = sample_file();
  const std::string socket = "calloverdine-bench-" + std::to_string(::getpid());
  const std::string tmux = "tmux -L " + socket + " -f /dev/null ";
  if (run(tmux + "new-session -d -s hold -x 120 -y 40 'sleep 600' 2>/dev/null") != 0 ||
      run(tmux + "set-option -g remain-on-exit on") != 0) {
    state.SkipWithError("tmux is not available");
    return;
  }
  BesideBare beside;
  for (auto _ : state) {
    if (!beside.drain(state, file)) break;
    const auto start = Clock::now();
    run(tmux + "new-session -d -s cat -x 120 -y 40 'cat " + file.string() + "'");
    while (capture(tmux + "display-message -p -t cat '#{pane_dead}'").rfind("1", 0) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    beside.round(state, std::chrono::duration<double>(Clock::now() - start).count());
    run(tmux + "kill-session -t cat");
  }
  run(tmux + "kill-server");
  beside.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_TmuxCat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Runs `argv` in a new 120 × 40 pseudo-terminal; the child's id (-1 when forkpty failed) and
// the master end in `master`. `environment` is set in the child first.
pid_t start_in_pty(int &master, const std::vector<std::string> &argv,
                   const std::vector<std::pair<const char *, const char *>> &environment = {}) {
  std::vector<char *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  winsize size{40, 120, 0, 0};
  const pid_t child = forkpty(&master, nullptr, nullptr, &size);
  if (child == 0) {
    for (const auto &[name, value] : environment) {
      if (value) setenv(name, value, 1);
      else unsetenv(name);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  return child;
}

// The machine's own speed: `cat` in a bare pseudo-terminal, read by this process until the
// program is gone. Seconds, or none when the program could not start.
std::optional<double> bare_drain(const fs::path &file) {
  std::vector<char> buffer(1 << 16);
  const auto start = Clock::now();
  int master = -1;
  const pid_t child = start_in_pty(master, {"cat", file.string()});
  if (child < 0) return std::nullopt;
  // Once the program ends and its output is read, the master reads EIO.
  while (true) {
    const ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(master);
  waitpid(child, nullptr, 0);
  return seconds;
}

void BM_BarePtyCat(benchmark::State &state) {
  const fs::path &file = sample_file();
  for (auto _ : state) {
    const auto seconds = bare_drain(file);
    if (!seconds) {
      state.SkipWithError("forkpty");
      return;
    }
    state.SetIterationTime(*seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_BarePtyCat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// tmux with a client attached: the client runs in a pseudo-terminal this process drains, and the
// run ends when that client has drawn the pane's end: "Pane is dead" in the pane (from
// remain-on-exit), or the window's name marked "[dead]" in the status line. tmux 3.3 has been
// seen to draw only the latter, after a bare pseudo-terminal's run in the same process.
void BM_TmuxAttachedCat(benchmark::State &state) {
  const fs::path &file = sample_file();
  const std::string socket = "calloverdine-bench-attached-" + std::to_string(::getpid());
  const std::string tmux = "tmux -L " + socket + " -f /dev/null ";
  if (run(tmux + "new-session -d -s hold -x 120 -y 40 'sleep 600' 2>/dev/null") != 0 ||
      run(tmux + "set-option -g remain-on-exit on") != 0) {
    state.SkipWithError("tmux is not available");
    return;
  }
  const std::array<std::string_view, 2> ends = {"Pane is dead", "[dead]"};
  std::vector<char> buffer(1 << 16);
  BesideBare beside;
  for (auto _ : state) {
    if (!beside.drain(state, file)) break;
    const auto start = Clock::now();
    int master = -1;
    const pid_t child =
        start_in_pty(master,
                     {"tmux", "-L", socket, "-f", "/dev/null", "new-session", "-s", "cat",
                      "cat " + file.string()},
                     {{"TERM", "xterm-256color"}, {"TMUX", nullptr}});
    if (child < 0) {
      state.SkipWithError("forkpty");
      break;
    }
    // The drawn text is searched across reads: the message may be split between two of them.
    std::string tail;
    bool shown = false;
    // tmux has been seen to crawl for minutes on a loaded machine: past two minutes the case
    // gives up with an error rather than hold up the whole run.
    const auto give_up = start + std::chrono::minutes(2);
    while (!shown && Clock::now() < give_up) {
      pollfd readable{master, POLLIN, 0};
      if (::poll(&readable, 1, 1000) == 0) continue;
      const ssize_t n = ::read(master, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      tail.append(buffer.data(), std::size_t(n));
      shown = std::any_of(ends.begin(), ends.end(),
                          [&](std::string_view end) { return tail.find(end) != std::string::npos; });
      if (tail.size() > ends[0].size()) tail.erase(0, tail.size() - ends[0].size());
    }
    beside.round(state, std::chrono::duration<double>(Clock::now() - start).count());
    run(tmux + "kill-session -t cat");
    ::close(master);
    waitpid(child, nullptr, 0);
    if (!shown) {
      state.SkipWithError("the tmux client did not show the pane dead within two minutes");
      break;
    }
  }
  run(tmux + "kill-server");
  beside.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_TmuxAttachedCat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A native window with the focus on its terminal, attached to a host in a process of its own:
// from the command typed to the moment the client's own replica (rebuilt on its replica workers,
// as a window's is) shows the title the command sets after `cat` ends.
namespace focused {

namespace command = core::shared::command;
namespace event = core::shared::event;
using core::shared::ClientCommand;
using core::shared::ServerEvent;

asio::awaitable<ServerEvent> next(shared_client::Client &client) {
  auto e = co_await client.events.recv();
  if (!e) throw std::runtime_error("the connection ended");
  co_return std::move(*e);
}

asio::awaitable<void> send(shared_client::Client &client, ClientCommand c) {
  const bool sent = co_await client.commands.send(std::move(c));
  if (!sent) throw std::runtime_error("the connection ended");
}

// One `cat` of the file in the focused terminal, from the command typed to the replica that
// shows its end; seconds.
asio::awaitable<double> cat_round(shared_client::Client &client, std::uint64_t terminal,
                                  const fs::path &file, int round) {
  core::terminal::KeyInput enter;
  enter.key = "Enter";
  // The shell computes the title, so the typed line never shows it.
  const std::string mark = "cat-done-" + std::to_string(round) + "-" + std::to_string(round * 3);
  const std::string line = "cat " + file.string() + "; printf '\\033]2;cat-done-%s\\007' " +
                           std::to_string(round) + "-$((" + std::to_string(round) + "*3))";
  const auto start = Clock::now();
  ClientCommand typed(command::Input{terminal, core::terminal::TextInput{line}});
  co_await send(client, std::move(typed));
  ClientCommand press(command::Input{terminal, enter});
  co_await send(client, std::move(press));
  while (true) {
    auto e = co_await next(client);
    const auto *shown = std::get_if<event::Snapshot>(&e.value);
    if (shown && shown->value.session_id == terminal && shown->value.title == mark) break;
  }
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every round drains the file from a bare pseudo-terminal just before.
asio::awaitable<void> cat_rounds(benchmark::State &state, const bench::HostProcess &host,
                                 const fs::path &file) {
  shared_client::ClientConfig config;
  config.server = {asio::ip::address_v4::loopback(), host.port()};
  config.server_name = "localhost";
  config.trust_cert = host.cert_path();
  config.auth_token = bench::HostProcess::kToken;
  auto connecting = shared_client::Client::connect_inner(config, {}, std::nullopt, true);
  auto connected = co_await std::move(connecting);
  auto client = bench::checked(std::move(connected));
  (void)co_await next(client); // Welcome
  command::Create create;
  create.size = {120, 40, 8, 16};
  ClientCommand creation(create);
  co_await send(client, std::move(creation));
  std::uint64_t terminal = 0;
  while (terminal == 0) {
    auto e = co_await next(client);
    if (auto *created = std::get_if<event::Created>(&e.value)) terminal = created->session.id;
  }
  ClientCommand focus(command::Input{terminal, core::terminal::FocusInput{true}});
  co_await send(client, std::move(focus));
  int round = 0;
  BesideBare beside;
  for (auto _ : state) {
    if (!beside.drain(state, file)) co_return;
    beside.round(state, co_await cat_round(client, terminal, file, ++round));
  }
  beside.report(state);
  auto ending = std::move(client).shutdown();
  bench::checked(co_await std::move(ending));
}

} // namespace focused

void BM_NativeFocusedCat(benchmark::State &state) {
  const fs::path &file = sample_file();
  bench::HostProcess host("/bin/sh");
  asio::io_context context(2);
  auto work = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });
  auto done = asio::co_spawn(context, focused::cat_rounds(state, host, file), asio::use_future);
  try {
    done.get();
  } catch (const std::exception &e) {
    state.SkipWithError(e.what());
  }
  work.reset();
  context.stop();
  for (auto &t : threads) t.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_NativeFocusedCat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

} // namespace
