#include "apps/server/tests/support/dump_load.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/async/notify.h"
#include "core/events/connection_events.h"
#include "core/events/session_events.h"

namespace terminal_host::test {
namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;
using core::shared::dump::DumpFormat;
using core::terminal::TerminalSize;
using Clock = std::chrono::steady_clock;

constexpr TerminalSize kLargest{1000, 500, 8, 16};
constexpr TerminalSize kSmall{80, 24, 8, 16};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The processor time of this process, the windows', in seconds.
double own_cpu_seconds() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(used.ru_utime) + seconds(used.ru_stime);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A terminal of `size` running `sh -c program`: its id (0 on failure, reported).
asio::awaitable<std::uint64_t> created_terminal(Channel &commands, TerminalSize size,
                                                std::string program) {
  command::Create create;
  create.size = size;
  create.execution = core::terminal::TerminalCommand{{"sh", "-c", std::move(program)}, true};
  const ClientCommand creating(create);
  EXPECT_TRUE((co_await commands.send(creating)).ok());
  auto created = co_await next_answer(commands);
  const auto *info = created ? std::get_if<event::Created>(&created->value) : nullptr;
  EXPECT_TRUE(info != nullptr) << (created ? created->name() : created.error().report());
  co_return info ? info->session.id : 0;
}

// A terminal of `size` whose program writes `shown` and waits; its window does not follow it,
// only dumps it. Its id once a dump shows `shown` (0 on failure, reported).
asio::awaitable<std::uint64_t> quiet_terminal(Channel &commands, TerminalSize size,
                                              std::string program, std::string_view shown) {
  const std::uint64_t id = co_await created_terminal(commands, size, std::move(program));
  if (id == 0) co_return 0;
  const ClientCommand detach(command::Detach{id});
  EXPECT_TRUE((co_await commands.send(detach)).ok());
  (void)co_await next_answer(commands);
  const std::string text = co_await dump_until(commands, id, shown, 600);
  EXPECT_NE(text.find(shown), std::string::npos) << "the terminal never showed its text";
  co_return text.find(shown) != std::string::npos ? id : 0;
}

// One Dump answered whole: how long it took, or nothing (the failure reported).
asio::awaitable<std::optional<Clock::duration>> timed_dump(Channel &commands, std::uint64_t id,
                                                           DumpFormat format) {
  const auto start = Clock::now();
  const ClientCommand dump(command::Dump{id, format});
  EXPECT_TRUE((co_await commands.send(dump)).ok());
  auto answer = co_await next_answer(commands);
  const bool dumped = answer && std::holds_alternative<event::Dump>(answer->value);
  EXPECT_TRUE(dumped) << (answer ? answer->name() : answer.error().report());
  if (!dumped) co_return std::nullopt;
  co_return Clock::now() - start;
}

// The windows' loops run on the host's threads: what they share is behind a mutex.
struct LargeLoops {
  std::atomic<bool> over{false};
  std::atomic<int> running{0};
  core::async::Notify ended;
  std::mutex mutex;
  std::vector<double> times;

  std::vector<double> taken() {
    std::lock_guard lock(mutex);
    return times;
  }
};

// Dumps the terminal as text and as HTML in turn until the loops are over.
asio::awaitable<void> dump_again_and_again(Channel &commands, std::uint64_t id,
                                           std::shared_ptr<LargeLoops> loops) {
  for (int round = 0; !loops->over; ++round) {
    auto took = co_await timed_dump(commands, id, round % 2 ? DumpFormat::Html : DumpFormat::Text);
    if (!took) break;
    std::lock_guard lock(loops->mutex);
    loops->times.push_back(ms(*took));
  }
  if (--loops->running == 0) loops->ended.notify_one();
}

// A terminal running `cat` that the window follows with focus, as a person typing into it does:
// its id once a dump shows that `cat` was started (0 on failure, reported).
asio::awaitable<std::uint64_t> typing_terminal(Channel &commands) {
  const std::uint64_t id = co_await created_terminal(commands, kSmall, "echo ready; exec cat");
  if (id == 0) co_return 0;
  const ClientCommand focus(command::Input{id, core::terminal::FocusInput{true}});
  EXPECT_TRUE((co_await commands.send(focus)).ok());
  const std::string text = co_await dump_until(commands, id, "ready", 600);
  EXPECT_NE(text.find("ready"), std::string::npos) << "the typed terminal never started";
  co_return text.find("ready") != std::string::npos ? id : 0;
}

// Types "x" and Backspace in turn at 50 keys a second for `length`: for each key, the time from
// sending it to the first replica frame whose cursor stands where the key leaves it (one column
// right of its rest after "x", back at it after Backspace). Frames are read all along beside the
// typing, so that one that moved the cursor for another reason is passed over, never taken for
// the next key's echo.
asio::awaitable<void> type_and_time(Channel &commands, std::uint64_t id,
                                    std::chrono::seconds length, std::vector<double> &echo_ms) {
  using namespace asio::experimental::awaitable_operators;
  std::deque<std::pair<Clock::time_point, int>> seen; // each frame's arrival and cursor column
  asio::steady_timer arrived(co_await asio::this_coro::executor);
  bool failed = false;
  bool typed = false; // the reading is then cancelled
  auto reading = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto e = co_await commands.next();
      EXPECT_TRUE(e.ok() || typed)
          << "reading the typed terminal: " << (e ? "" : e.error().report());
      if (!e) {
        failed = true;
        arrived.cancel();
        co_return;
      }
      if (const auto *replica = std::get_if<event::Replica>(&e->value)) {
        seen.emplace_back(Clock::now(), replica->value->metadata.cursor.col);
        arrived.cancel();
      }
    }
  };
  auto typing = [&]() -> asio::awaitable<void> {
    constexpr int kRest = 0;
    constexpr auto kPace = std::chrono::milliseconds(20);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto until = Clock::now() + length;
    auto next = Clock::now();
    for (bool erase = false; next < until && !failed; erase = !erase) {
      core::terminal::KeyInput backspace;
      backspace.key = "Backspace";
      const ClientCommand key =
          erase ? ClientCommand(command::Input{id, backspace})
                : ClientCommand(command::Input{id, core::terminal::TextInput{"x"}});
      const int echoed_at = erase ? kRest : kRest + 1;
      seen.clear();
      const auto sent = Clock::now();
      if (!(co_await commands.send(key)).ok()) {
        ADD_FAILURE() << "a key could not be sent";
        co_return;
      }
      std::optional<Clock::time_point> echo;
      while (!echo && !failed) {
        if (seen.empty()) {
          arrived.expires_at(Clock::time_point::max());
          co_await arrived.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        if (seen.front().second == echoed_at) echo = seen.front().first;
        seen.pop_front();
      }
      if (echo) echo_ms.push_back(ms(*echo - sent));
      next += kPace;
      pause.expires_at(next);
      co_await pause.async_wait(asio::use_awaitable);
    }
    typed = true;
  };
  co_await (typing() || reading());
}

// What the timed windows and the loop that drives them share across their threads.
struct Timing {
  std::atomic<int> ready{0};      // timed windows set up
  std::atomic<int> failed{0};     // timed windows whose set-up failed
  std::atomic<bool> go{false};    // the large dumps are under way: time now
  std::atomic<bool> typed{false}; // the typing is over (or there is none)
};

// A task that times a window, run to its end on an io_context and a thread of its own: its
// times, or none when it failed (reported).
class Apart {
public:
  using Times = std::optional<std::vector<double>>;
  explicit Apart(std::function<asio::awaitable<Times>()> task)
      : thread_([this, task = std::move(task)] {
          asio::io_context io;
          asio::co_spawn(io, task(), [this](std::exception_ptr failed, Times times) {
            if (failed) ADD_FAILURE() << "a timed window's task threw";
            times_ = failed ? std::nullopt : std::move(times);
            over_ = true;
          });
          io.run();
        }) {}
  Apart(const Apart &) = delete;
  Apart &operator=(const Apart &) = delete;
  ~Apart() { thread_.join(); }

  bool over() const { return over_; }
  // Once over().
  Times times() { return std::move(times_); }

private:
  Times times_;
  std::atomic<bool> over_{false};
  std::thread thread_; // last: it starts once the rest is there
};

// Sleeps in short steps until `done`.
asio::awaitable<void> poll_until(std::function<bool()> done) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!done()) {
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// A window of its own dumps its 80 x 24 terminal, once set up and told to go: `small_dumps`
// times at least, and as long as the typing goes on, `small_pause` between two.
asio::awaitable<Apart::Times>
small_dumps(std::function<asio::awaitable<core::Result<NativeClient>>()> connect,
            std::shared_ptr<Timing> timing, DumpLoad load) {
  auto connecting = connect();
  auto window = co_await std::move(connecting);
  EXPECT_TRUE(window.ok()) << window.error().report();
  const std::uint64_t id = window ? co_await quiet_terminal(window->commands, kSmall,
                                                            "echo sm''all; exec sleep 600", "small")
                                  : 0;
  ++(id == 0 ? timing->failed : timing->ready);
  co_await poll_until([&] { return timing->go.load(); });
  if (id == 0) co_return std::nullopt;
  std::vector<double> times;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < load.small_dumps || !timing->typed; ++i) {
    auto took = co_await timed_dump(window->commands, id, DumpFormat::Text);
    if (!took) co_return std::nullopt;
    times.push_back(ms(*took));
    pause.expires_after(load.small_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return times;
}

// A window of its own types into its terminal for `load.typing` once set up and told to go.
asio::awaitable<Apart::Times>
typed_keys(std::function<asio::awaitable<core::Result<NativeClient>>()> connect,
           std::shared_ptr<Timing> timing, DumpLoad load) {
  auto connecting = connect();
  auto window = co_await std::move(connecting);
  EXPECT_TRUE(window.ok()) << window.error().report();
  const std::uint64_t id = window ? co_await typing_terminal(window->commands) : 0;
  ++(id == 0 ? timing->failed : timing->ready);
  co_await poll_until([&] { return timing->go.load(); });
  if (id == 0) co_return std::nullopt;
  std::vector<double> times;
  co_await type_and_time(window->commands, id, load.typing, times);
  timing->typed = true;
  co_return times;
}

} // namespace

double DumpFigures::small_p50() const { return median(small_ms); }
double DumpFigures::small_worst() const {
  return small_ms.empty() ? 0 : *std::max_element(small_ms.begin(), small_ms.end());
}
double DumpFigures::large_p50() const { return median(large_ms); }
double DumpFigures::echo_p50() const { return median(echo_ms); }
double DumpFigures::echo_worst() const {
  return echo_ms.empty() ? 0 : *std::max_element(echo_ms.begin(), echo_ms.end());
}

asio::awaitable<std::optional<DumpFigures>>
small_dumps_beside_large(std::function<asio::awaitable<core::Result<NativeClient>>()> connect,
                         DumpLoad load) {
  std::vector<NativeClient> large;
  std::vector<std::uint64_t> large_ids;
  for (int i = 0; i < load.large_windows; ++i) {
    auto connecting = connect();
    auto window = co_await std::move(connecting);
    EXPECT_TRUE(window.ok()) << window.error().report();
    if (!window) co_return std::nullopt;
    large.push_back(std::move(*window));
    // DECALN: every cell of the screen an E.
    const std::uint64_t id = co_await quiet_terminal(
        large.back().commands, kLargest, "printf '\\033#8'; exec sleep 600", "EEEEEEEE");
    if (id == 0) co_return std::nullopt;
    large_ids.push_back(id);
  }

  // The timed windows, each on a thread of its own: reading the large dumps is the client's work,
  // and must not hold up the small dump's answer or a key's echo.
  auto timing = std::make_shared<Timing>();
  const bool typing = load.typing.count() > 0;
  Apart small([connect, timing, load] { return small_dumps(connect, timing, load); });
  std::optional<Apart> typist;
  if (typing) typist.emplace([connect, timing, load] { return typed_keys(connect, timing, load); });
  const int timed_windows = typing ? 2 : 1;
  co_await poll_until([&] { return timing->ready + timing->failed >= timed_windows; });
  if (timing->failed > 0) {
    timing->go = true;
    co_return std::nullopt;
  }

  const auto executor = co_await asio::this_coro::executor;
  auto loops = std::make_shared<LargeLoops>();
  loops->running = load.large_windows;
  for (int i = 0; i < load.large_windows; ++i) {
    asio::co_spawn(executor, dump_again_and_again(large[i].commands, large_ids[i], loops),
                   asio::detached);
  }
  // The small dumps and the typing begin once the large dumps are under way: two answered, the
  // others in line.
  co_await poll_until(
      [&] { return load.large_windows == 0 || loops->taken().size() >= 2 || loops->running == 0; });
  DumpFigures figures;
  const auto start = Clock::now();
  const std::size_t large_before = loops->taken().size();
  const double cpu_before = load.host_cpu ? load.host_cpu() : 0;
  const double windows_before = own_cpu_seconds();
  timing->typed = !typing;
  timing->go = true;
  co_await poll_until([&] { return small.over() && (!typist || typist->over()); });
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.large_answered = loops->taken().size() - large_before;
  if (load.host_cpu) figures.host_cpu_seconds = load.host_cpu() - cpu_before;
  figures.windows_cpu_seconds = own_cpu_seconds() - windows_before;
  loops->over = true;
  if (loops->running > 0) co_await loops->ended.notified();
  figures.large_ms = loops->taken();
  auto small_ms = small.times();
  if (!small_ms) co_return std::nullopt;
  figures.small_ms = std::move(*small_ms);
  if (typist) {
    auto echo_ms = typist->times();
    if (!echo_ms) co_return std::nullopt;
    figures.echo_ms = std::move(*echo_ms);
  }
  co_return figures;
}

} // namespace terminal_host::test
