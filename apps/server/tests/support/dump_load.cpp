#include "apps/server/tests/support/dump_load.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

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

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A terminal of `size` whose program writes `shown` and waits; its window does not follow it,
// only dumps it. Its id once a dump shows `shown` (0 on failure, reported).
asio::awaitable<std::uint64_t> quiet_terminal(Channel &commands, TerminalSize size,
                                              std::string program, std::string_view shown) {
  command::Create create;
  create.size = size;
  create.execution = core::terminal::TerminalCommand{{"sh", "-c", std::move(program)}, true};
  const ClientCommand creating(create);
  EXPECT_TRUE((co_await commands.send(creating)).ok());
  auto created = co_await next_answer(commands);
  const auto *info = created ? std::get_if<event::Created>(&created->value) : nullptr;
  EXPECT_TRUE(info != nullptr) << (created ? created->name() : created.error().report());
  if (!info) co_return 0;
  const std::uint64_t id = info->session.id;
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

} // namespace

double DumpFigures::small_p50() const { return median(small_ms); }
double DumpFigures::small_worst() const {
  return small_ms.empty() ? 0 : *std::max_element(small_ms.begin(), small_ms.end());
}
double DumpFigures::large_p50() const { return median(large_ms); }

asio::awaitable<std::optional<DumpFigures>>
small_dumps_beside_large(std::function<asio::awaitable<core::Result<NativeClient>>()> connect,
                         int small_dumps) {
  std::vector<NativeClient> large;
  std::vector<std::uint64_t> large_ids;
  for (int i = 0; i < kLargeDumpWindows; ++i) {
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
  auto connecting = connect();
  auto small_window = co_await std::move(connecting);
  EXPECT_TRUE(small_window.ok()) << small_window.error().report();
  if (!small_window) co_return std::nullopt;
  const std::uint64_t small = co_await quiet_terminal(small_window->commands, kSmall,
                                                      "echo sm''all; exec sleep 600", "small");
  if (small == 0) co_return std::nullopt;

  const auto executor = co_await asio::this_coro::executor;
  auto loops = std::make_shared<LargeLoops>();
  loops->running = kLargeDumpWindows;
  for (int i = 0; i < kLargeDumpWindows; ++i) {
    asio::co_spawn(executor, dump_again_and_again(large[i].commands, large_ids[i], loops),
                   asio::detached);
  }
  // The small dumps begin once the large ones are under way: two answered, the others in line.
  asio::steady_timer pause(executor);
  while (loops->taken().size() < 2 && loops->running > 0) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
  DumpFigures figures;
  for (int i = 0; i < small_dumps; ++i) {
    auto took = co_await timed_dump(small_window->commands, small, DumpFormat::Text);
    if (!took) break;
    figures.small_ms.push_back(ms(*took));
    pause.expires_after(std::chrono::milliseconds(30));
    co_await pause.async_wait(asio::use_awaitable);
  }
  loops->over = true;
  if (loops->running > 0) co_await loops->ended.notified();
  figures.large_ms = loops->taken();
  co_return figures;
}

} // namespace terminal_host::test
