// One terminal printing at full speed (random bytes through od: text that compresses poorly)
// while 1, 8 or 32 native clients follow it over QUIC on 127.0.0.1. The host (session manager,
// shell, native service) runs in a process of its own, so its CPU time is measured apart from the
// clients': host CPU per MB of terminal output, and bytes each client received per MB. Then
// keystroke echo: clients typing at human pace, unfocused or focused, beside the same keys echoed
// by a bare pseudo-terminal.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "bench/native_host_rig.h"
#include "client/framing/read_frame.h"
#include "core/commands/client_command.h"
#include "core/events/connection_events.h"

namespace {

namespace asio = boost::asio;
namespace wire = framing::shared_wire;
namespace command = core::shared::command;
namespace event = core::shared::event;
using asio::ip::udp;
using core::shared::ClientCommand;
using core::shared::ServerEvent;
using namespace std::chrono_literals;

// Random bytes printed as hex: 16 bytes become a line of 49 characters.
constexpr std::size_t kRandomBytes = 2'000'000;
constexpr double kOutputMb = double(kRandomBytes) / 16 * 49 / 1e6;

using bench::checked;

// --- the clients

struct Client {
  quic::Connection connection;
  quic::Stream stream;
  std::uint64_t received = 0;
  std::uint64_t frames = 0;
  // The cursor's column in the last replica frame read by read_until() or a typist.
  int column = -1;
};

asio::awaitable<void> send(quic::Stream &stream, const ClientCommand &c) {
  const auto frame = checked(wire::encode_json(c, true));
  checked(co_await stream.write(frame.bytes()));
}

asio::awaitable<ServerEvent> next_event(Client &client) {
  while (true) {
    auto frame = checked(co_await wire::read_frame(client.stream, wire::kEventLimits, 10s));
    if (!frame) throw std::runtime_error("the host finished the stream");
    client.received += wire::kHeaderSize + frame->message.size();
    if (!frame->is_replica()) co_return checked(ServerEvent::deserialize(frame->message));
  }
}

// Reads until a replica frame's text holds `mark`, counting the bytes of every frame.
asio::awaitable<void> read_until(Client &client, std::string mark) {
  while (true) {
    auto frame = checked(co_await wire::read_frame(client.stream, wire::kEventLimits, 30s));
    if (!frame) throw std::runtime_error("the host finished the stream");
    client.received += frame->message.size();
    if (!frame->is_replica()) continue;
    const bool marked = frame->message.find(mark) != std::string::npos;
    client.column = checked(wire::replica(std::move(frame->message))).metadata.cursor.col;
    if (marked) co_return;
  }
}

// Reads until a replica frame shows the terminal titled `title`, counting the bytes of every
// frame. The title travels in every frame's header, so the end is seen whatever way the text
// changed.
asio::awaitable<void> read_until_titled(Client &client, std::string title) {
  while (true) {
    auto frame = checked(co_await wire::read_frame(client.stream, wire::kEventLimits, 30s));
    if (!frame) throw std::runtime_error("the host finished the stream");
    client.received += frame->message.size();
    ++client.frames;
    if (!frame->is_replica()) continue;
    const auto replica = checked(wire::replica(std::move(frame->message)));
    if (replica.metadata.title == title) co_return;
  }
}

struct Fanout {
  bench::HostProcess host;
  asio::io_context context{2};
  std::vector<std::thread> threads;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  quic::Endpoint endpoint;
  std::vector<std::unique_ptr<Client>> clients;
  std::uint64_t terminal = 0;
  // Each client's own terminal (with `own_terminals`), else all follow the first one's.
  std::vector<std::uint64_t> terminals;

  Fanout(int count, bool own_terminals, const std::string &shell = "/bin/sh") : host(shell) {
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([this] { context.run(); });

    const auto pem = checked(tls::load_certified_key(host.cert_path(), host.key_path()));
    auto client_config = checked(quic::client_config_from_pem(pem.cert_chain_pem, quic::kAlpn));
    endpoint = checked(quic::Endpoint::client(context.get_executor(),
                                              udp::endpoint(asio::ip::address_v4::loopback(), 0)));
    const udp::endpoint address(asio::ip::address_v4::loopback(), host.port());
    wait([&]() -> asio::awaitable<void> {
      for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<Client>();
        client->connection = checked(endpoint.connect(address, "localhost", client_config));
        checked(co_await client->connection.handshake());
        client->stream = checked(co_await client->connection.open_stream());
        command::Hello hello;
        hello.version = 4;
        hello.auth_token = bench::HostProcess::kToken;
        // Binary replica bodies and trimmed changes, as windows ask for them.
        hello.raw_frames = true;
        hello.trims = true;
        const ClientCommand greeting(hello);
        co_await send(client->stream, greeting);
        (void)co_await next_event(*client); // Welcome
        if (i == 0 || own_terminals) {
          command::Create create;
          create.size = {120, 40, 8, 16};
          const ClientCommand creation(create);
          co_await send(client->stream, creation);
          while (true) {
            auto e = co_await next_event(*client);
            if (auto *created = std::get_if<event::Created>(&e.value)) {
              if (i == 0) terminal = created->session.id;
              terminals.push_back(created->session.id);
              break;
            }
          }
        } else {
          const ClientCommand attach(command::Attach{terminal});
          co_await send(client->stream, attach);
        }
        clients.push_back(std::move(client));
      }
    });
  }

  ~Fanout() {
    clients.clear();
    endpoint.close(0, "client detached");
    work.reset();
    context.stop();
    for (auto &t : threads)
      t.join();
  }

  template <class F> void wait(F task) {
    std::promise<void> done;
    asio::co_spawn(asio::make_strand(context), std::move(task), [&](std::exception_ptr e) {
      if (e)
        done.set_exception(e);
      else
        done.set_value();
    });
    done.get_future().get();
  }

  // Prints the random bytes and waits until every client saw the end: the title the command
  // sets once the bytes are out (computed by the shell, so the typed line does not show it).
  void print(int round) {
    const std::string mark = "end-" + std::to_string(round) + "-" + std::to_string(round * 7);
    for (auto &client : clients)
      client->received = client->frames = 0;
    wait([&]() -> asio::awaitable<void> {
      core::terminal::TextInput text{
          "head -c " + std::to_string(kRandomBytes) + " /dev/urandom | od -An -tx1; printf '\\033]2;end-%s\\007' " +
          std::to_string(round) + "-$((" + std::to_string(round) + "*7))"};
      const ClientCommand type(command::Input{terminal, text});
      co_await send(clients[0]->stream, type);
      core::terminal::KeyInput enter;
      enter.key = "Enter";
      const ClientCommand press(command::Input{terminal, enter});
      co_await send(clients[0]->stream, press);
    });
    std::vector<asio::awaitable<void>> readers;
    for (auto &client : clients)
      readers.push_back(read_until_titled(*client, mark));
    run_all(std::move(readers));
  }

  // Runs the tasks at once, each on a strand of its own, and waits for all of them.
  void run_all(std::vector<asio::awaitable<void>> tasks) {
    std::atomic<std::size_t> left = tasks.size();
    std::promise<void> all;
    for (auto &task : tasks) {
      asio::co_spawn(asio::make_strand(context), std::move(task), [&](std::exception_ptr e) {
        if (e && left.exchange(0) != 0)
          all.set_exception(e);
        else if (!e && left.fetch_sub(1) == 1)
          all.set_value();
      });
    }
    all.get_future().get();
  }
};

void BM_ReplicaFanout(benchmark::State &state) {
  Fanout fanout(int(state.range(0)), false);
  double host_cpu = 0;
  double received = 0;
  double frames = 0;
  int round = 0;
  for (auto _ : state) {
    const double before = bench::cpu_seconds(fanout.host.pid());
    fanout.print(++round);
    host_cpu += bench::cpu_seconds(fanout.host.pid()) - before;
    for (auto &client : fanout.clients) {
      received += double(client->received);
      frames += double(client->frames);
    }
  }
  const double mb = kOutputMb * double(state.iterations());
  state.counters["host_cpu_ms_per_MB"] = host_cpu * 1000 / mb;
  state.counters["client_KB_per_MB"] = received / 1000 / double(fanout.clients.size()) / mb;
  state.counters["client_frames_per_MB"] = frames / double(fanout.clients.size()) / mb;
  state.counters["output_MB"] = mb;
}

// One client typing into its own terminal at `kKeysPerSecond`, "x" and Backspace in turn: the
// time from each key sent to the first replica frame after it whose cursor stands where the key
// leaves it, one column right of where it rested before the typing after "x", back there after
// Backspace (a line never fills up to its margin, where a key would not move it); gathered for
// `seconds`. Frames are read all along, beside the typing: those of the program's start that
// were still on their way, or a second frame of a key, leave the cursor elsewhere and are passed
// over. (A wait that took any frame that moved the cursor went out of step with the keys after
// one such frame, and from then on timed each key by the echo of the key before.)
constexpr int kKeysPerSecond = 50;

asio::awaitable<void> type_and_time(Client &client, std::uint64_t terminal,
                                    std::chrono::seconds seconds, std::vector<double> &latencies) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  // Each replica frame's arrival and cursor column, since the last key was sent.
  std::deque<std::pair<Clock::time_point, int>> seen;
  asio::steady_timer arrived(co_await asio::this_coro::executor);
  auto reading = [&]() -> asio::awaitable<void> {
    while (true) {
      auto frame = checked(co_await wire::read_frame(client.stream, wire::kEventLimits, 10s));
      if (!frame) throw std::runtime_error("the host finished the stream");
      if (!frame->is_replica()) continue;
      const auto replica = checked(wire::replica(std::move(frame->message)));
      client.column = replica.metadata.cursor.col;
      seen.emplace_back(Clock::now(), client.column);
      arrived.cancel();
    }
  };
  auto typing = [&]() -> asio::awaitable<void> {
    // The start's output settles and what it left on its way is read first: the cursor then
    // rests where typing begins.
    asio::steady_timer pause(co_await asio::this_coro::executor, 500ms);
    co_await pause.async_wait(asio::use_awaitable);
    const int column = client.column;
    const auto until = Clock::now() + seconds;
    const auto pace = std::chrono::microseconds(1'000'000 / kKeysPerSecond);
    auto next = Clock::now();
    bool erase = false;
    while (next < until) {
      core::terminal::KeyInput backspace;
      backspace.key = "Backspace";
      const ClientCommand key =
          erase ? ClientCommand(command::Input{terminal, backspace})
                : ClientCommand(command::Input{terminal, core::terminal::TextInput{"x"}});
      const int echoed_at = erase ? column : column + 1;
      erase = !erase;
      seen.clear();
      const auto sent = Clock::now();
      co_await send(client.stream, key);
      std::optional<Clock::time_point> echo;
      while (!echo) {
        if (seen.empty()) {
          arrived.expires_at(Clock::time_point::max());
          co_await arrived.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        if (seen.front().second == echoed_at) echo = seen.front().first;
        seen.pop_front();
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(*echo - sent).count());
      next += pace;
      pause.expires_at(next);
      co_await pause.async_wait(asio::use_awaitable);
    }
  };
  co_await (typing() || reading());
}

void report_latencies(benchmark::State &state, std::vector<double> all) {
  std::sort(all.begin(), all.end());
  if (all.empty()) return;
  state.counters["echo_p50_ms"] = all[all.size() / 2];
  state.counters["echo_p99_ms"] = all[all.size() * 99 / 100];
  state.counters["keys"] = double(all.size());
}

// What the terminals run while their windows type: `cat` (the line discipline echoes) or a
// shell (sh: the line discipline; bash: the shell itself echoes).
enum Target { kCat = 0, kShell = 1 };

// Makes every client's terminal ready for typing: its program reads the keys ("ready" shows once
// it does: cat echoes it, the shell prints it). The typists let its output settle.
void get_ready_to_type(Fanout &fanout, Target target, bool focus) {
  fanout.wait([&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < fanout.clients.size(); ++i) {
      if (focus) {
        const ClientCommand focused(
            command::Input{fanout.terminals[i], core::terminal::FocusInput{true}});
        co_await send(fanout.clients[i]->stream, focused);
      }
      core::terminal::KeyInput enter;
      enter.key = "Enter";
      const std::vector<std::string> lines = target == kCat
                                                 ? std::vector<std::string>{"exec cat", "ready"}
                                                 : std::vector<std::string>{"echo rea''dy"};
      for (const std::string &line : lines) {
        const ClientCommand text(
            command::Input{fanout.terminals[i], core::terminal::TextInput{line}});
        co_await send(fanout.clients[i]->stream, text);
        const ClientCommand press(command::Input{fanout.terminals[i], enter});
        co_await send(fanout.clients[i]->stream, press);
      }
    }
    for (auto &client : fanout.clients)
      co_await read_until(*client, "ready");
  });
}

// Every client types into its own terminal for `seconds` per iteration; the echo times of all.
void type_in_every_terminal(benchmark::State &state, Fanout &fanout,
                            std::chrono::seconds seconds) {
  std::vector<std::vector<double>> latencies(fanout.clients.size());
  for (auto _ : state) {
    std::vector<asio::awaitable<void>> typists;
    for (std::size_t i = 0; i < fanout.clients.size(); ++i) {
      typists.push_back(
          type_and_time(*fanout.clients[i], fanout.terminals[i], seconds, latencies[i]));
    }
    fanout.run_all(std::move(typists));
  }
  std::vector<double> all;
  for (auto &one : latencies)
    all.insert(all.end(), one.begin(), one.end());
  report_latencies(state, std::move(all));
}

void BM_EchoUnderLoad(benchmark::State &state) {
  const int count = int(state.range(0));
  const auto seconds = std::chrono::seconds(state.range(1));
  Fanout fanout(count, true);
  get_ready_to_type(fanout, kShell, false);
  type_in_every_terminal(state, fanout, seconds);
}

// What a person at a window feels: each client's window has focus on its terminal, which runs
// `cat` or bash, and keys go one at a time at human pace.
void BM_FocusedEcho(benchmark::State &state) {
  const int count = int(state.range(0));
  const auto target = Target(state.range(1));
  const auto seconds = std::chrono::seconds(state.range(2));
  Fanout fanout(count, true, target == kShell ? "/bin/bash" : "/bin/sh");
  get_ready_to_type(fanout, target, true);
  type_in_every_terminal(state, fanout, seconds);
}

// The same keys into a bare pseudo-terminal running the same program, read back by the process
// that typed them: what the machine allows.
void BM_BarePtyEcho(benchmark::State &state) {
  const auto target = Target(state.range(0));
  const auto seconds = std::chrono::seconds(state.range(1));
  bench::TempFolder home("bare-pty-bench");
  int master = -1;
  winsize size{40, 120, 0, 0};
  const pid_t child = forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) throw std::runtime_error("forkpty");
  if (child == 0) {
    setenv("HOME", home.path.c_str(), 1);
    setenv("PS1", "$ ", 1);
    if (target == kShell)
      execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", nullptr);
    else
      execl("/bin/cat", "cat", nullptr);
    _exit(127);
  }
  char buffer[4096];
  // What the program wrote at its start, until it has been quiet for a second.
  pollfd ready{master, POLLIN, 0};
  while (poll(&ready, 1, 1000) > 0)
    if (read(master, buffer, sizeof buffer) <= 0) break;
  std::vector<double> latencies;
  const auto pace = std::chrono::microseconds(1'000'000 / kKeysPerSecond);
  bool erase = false;
  for (auto _ : state) {
    const auto until = std::chrono::steady_clock::now() + seconds;
    auto next = std::chrono::steady_clock::now();
    while (next < until) {
      const auto sent = std::chrono::steady_clock::now();
      // "x" and Backspace (DEL) in turn, as the windows type; the echo of DEL starts with BS.
      const char typed = erase ? '\x7f' : 'x';
      const char echo = erase ? '\b' : 'x';
      erase = !erase;
      if (write(master, &typed, 1) != 1) throw std::runtime_error("write");
      bool echoed = false;
      while (!echoed) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) throw std::runtime_error("the program ended");
        echoed = std::memchr(buffer, echo, std::size_t(n)) != nullptr;
      }
      latencies.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
              .count());
      next += pace;
      std::this_thread::sleep_until(next);
    }
  }
  kill(child, SIGKILL);
  close(master);
  waitpid(child, nullptr, 0);
  report_latencies(state, std::move(latencies));
}

// 32 clients, each typing into its own terminal for 10 s (30 s by hand: --benchmark_filter and
// a larger second argument).
BENCHMARK(BM_EchoUnderLoad)->Args({32, 10})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// Focused clients (1 or 32) typing into cat or bash for 5 s, beside the bare pseudo-terminal.
BENCHMARK(BM_FocusedEcho)
    ->Args({1, kCat, 5})
    ->Args({1, kShell, 5})
    ->Args({32, kCat, 5})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_BarePtyEcho)
    ->Args({kCat, 5})
    ->Args({kShell, 5})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK(BM_ReplicaFanout)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
