// A window that reads more slowly than the host makes news: the host keeps only a bounded amount
// of it for that window. A lifecycle watcher that falls behind is told so and its connection
// ends; the events it did get are the first ones, in order, none skipped in between.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "apps/server/terminal_host/shared_server/writer.h"
#include "apps/server/tests/support/forwarding_host.h"
#include "core/async/notified_for.h"
#include "core/events/connection_events.h"
#include "core/events/session_events.h"

namespace terminal_host::test {
namespace shared_server_slow_window_test {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace event = core::shared::event;
using core::shared::ClientCommand;
using core::shared::ServerEvent;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;

// The host without terminals, but with lifecycle news the test makes itself.
class NewsHost final : public ForwardingHost {
public:
  using ForwardingHost::ForwardingHost;

  std::pair<shared_server::LifecycleReceiver, core::workspace::WorkspaceState>
  watch_lifecycle() override {
    return {lifecycle.subscribe(), core::workspace::WorkspaceState{}};
  }

  // As large as the host's own.
  core::async::Broadcast<core::terminal::TerminalLifecycle> lifecycle{sessions::kLifecycleCapacity};
};

// The window's end of the stream: it takes only what the test lets it read. While `reading`, it
// reads a sip at a time, each on a later turn of the event loop than the one that asked.
class Window final : public shared_server::Takes {
public:
  explicit Window(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  asio::awaitable<core::Result<std::size_t>> take(std::span<const std::uint8_t> bytes) override {
    const std::size_t n = std::min(room_, bytes.size());
    received.append(reinterpret_cast<const char *>(bytes.data()), n);
    room_ -= n;
    offered = true;
    seen.notify_one();
    co_return n;
  }
  void when_ready(std::function<void()> wake) override {
    if (room_ > 0) return wake();
    waiting_.push_back(std::move(wake));
    if (reading_) asio::post(executor_, [this] { give(sip_); });
  }

  void read(std::size_t sip) {
    reading_ = true;
    sip_ = sip;
    give(sip);
  }
  void stop_reading() {
    reading_ = false;
    room_ = 0;
  }

  // Every complete event the window has read so far.
  std::vector<ServerEvent> events() const {
    std::vector<ServerEvent> out;
    std::size_t from = 0;
    for (std::size_t end; (end = received.find('\n', from)) != std::string::npos; from = end + 1) {
      auto e = ServerEvent::deserialize(received.substr(from, end - from));
      EXPECT_TRUE(e.ok());
      if (e) out.push_back(std::move(*e));
    }
    return out;
  }

  std::string received;
  // Set by every attempt to write to the window, whether it had room or not.
  bool offered = false;
  core::async::Notify seen;

private:
  void give(std::size_t n) {
    room_ += n;
    for (auto &wake : std::exchange(waiting_, {}))
      wake();
  }

  asio::any_io_executor executor_;
  std::size_t room_ = 0;
  bool reading_ = false;
  std::size_t sip_ = 0;
  std::vector<std::function<void()>> waiting_;
};

// A transport of JSON lines through the host's write-behind queue.
class LineTransport final : public shared_server::EventWriter {
public:
  explicit LineTransport(Window &window) : window_(window) {}

  asio::awaitable<core::Status> send(const ServerEvent &e) override {
    std::string line;
    ServerEvent::serialize_or_error(e, line);
    co_return co_await queue(std::move(line));
  }
  asio::awaitable<core::Status> send_shared(const shared_server::SharedEvent &e) override {
    co_return co_await send(e.event);
  }
  asio::awaitable<core::Result<std::size_t>>
  send_framed(sessions::FramedOnce &, const shared_server::MakeEvent &make) override {
    auto e = make();
    if (!e) co_return std::move(e).error();
    std::string line;
    ServerEvent::serialize_or_error(*e, line);
    const std::size_t size = line.size() + 1;
    CO_TRY_AWAIT(queue(std::move(line)));
    co_return size;
  }
  asio::awaitable<core::Status> poll_write() override { return unsent_.poll_write(window_); }
  void when_ready(std::function<void()> wake) override { window_.when_ready(std::move(wake)); }
  asio::awaitable<core::Status> drain() override { return unsent_.drain(window_); }
  asio::awaitable<core::Status> finish() override {
    auto drained = co_await unsent_.drain(window_);
    finished = drained.ok();
    co_return drained;
  }
  const shared_server::Unsent &unsent() const override { return unsent_; }

  bool finished = false;

private:
  asio::awaitable<core::Status> queue(std::string line) {
    line += '\n';
    auto owner = std::make_shared<const std::string>(std::move(line));
    shared_server::Chunk chunk{
        owner, {reinterpret_cast<const std::uint8_t *>(owner->data()), owner->size()}};
    co_return co_await unsent_.write(window_, std::move(chunk));
  }

  Window &window_;
  // Only a hang runs the stall limit out.
  shared_server::Unsent unsent_{"slow window", kDeadline};
};

// Waits until `done` holds, waking at each write to the window.
asio::awaitable<bool> until(Window &window, const std::function<bool()> &done) {
  while (!done()) {
    if (!co_await core::async::notified_for(window.seen, kDeadline)) co_return false;
  }
  co_return true;
}

std::size_t count_closed(const std::vector<ServerEvent> &events) {
  std::size_t n = 0;
  for (const auto &e : events) {
    const auto *news = std::get_if<event::TerminalLifecycle>(&e.value);
    if (news && std::holds_alternative<core::terminal::LifecycleClosed>(news->value)) ++n;
  }
  return n;
}

TEST(SlowWindow, ALifecycleWatcherThatFallsBehindIsToldSoAndDisconnected) {
  asio::io_context context;
  asio::thread_pool blocking(1);
  auto host = std::make_shared<NewsHost>(shared_server::host_without_terminals(std::nullopt));
  Window window(context.get_executor());
  LineTransport transport(window);
  shared_server::WriterSetup setup;
  setup.client_id = 1;
  setup.host = host;
  setup.blocking = blocking.get_executor();
  setup.stall = kDeadline;
  shared_server::ConnectionWriter writer(setup);

  std::optional<core::Status> ended;
  core::async::Notify writer_ended;
  asio::co_spawn(context, writer.run(transport), [&](std::exception_ptr, core::Status status) {
    ended = std::move(status);
    writer_ended.notify_one();
    window.seen.notify_one();
  });

  // Far more news than the host keeps for one subscriber.
  const std::uint64_t published = 3 * sessions::kLifecycleCapacity;
  std::exception_ptr failure;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto commands = writer.commands();
        window.read(1 << 20);
        EXPECT_TRUE(co_await until(window, [&] { return window.events().size() >= 2; }));
        EXPECT_TRUE(co_await commands.send(ClientCommand(command::WatchLifecycle{})));
        EXPECT_TRUE(co_await until(window, [&] { return window.events().size() >= 3; }));
        const auto before = window.events();
        EXPECT_TRUE(std::holds_alternative<event::TerminalLifecycle>(before.back().value));

        // The window stops reading; the first news fills what its stream takes.
        window.stop_reading();
        window.offered = false;
        host->lifecycle.send(core::terminal::LifecycleClosed{1, 1});
        EXPECT_TRUE(co_await until(window, [&] { return window.offered; }));
        EXPECT_TRUE(transport.unsent().pending());
        // The host goes on, one piece of news per turn of the event loop: every subscriber that
        // keeps up is given the time to.
        const auto executor = co_await asio::this_coro::executor;
        for (std::uint64_t block = 2; block <= published; ++block) {
          host->lifecycle.send(core::terminal::LifecycleClosed{1, block});
          co_await asio::post(executor, asio::use_awaitable);
        }

        // The window reads again, slowly.
        window.read(64);
        EXPECT_TRUE(co_await until(window, [&] { return ended.has_value(); }));
        commands.end();
      },
      [&](std::exception_ptr e) { failure = e; });
  context.run();
  blocking.join();
  if (failure) std::rethrow_exception(failure);

  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->ok()) << ended->error().message();
  EXPECT_TRUE(transport.finished) << "the stream was not ended in order";
  const auto events = window.events();
  ASSERT_FALSE(events.empty());
  const auto *last = std::get_if<event::Error>(&events.back().value);
  ASSERT_TRUE(last != nullptr) << events.back().name();
  EXPECT_EQ(last->message, shared_server::kLifecycleBehind);
  // What came before the error is the news from the start, in order, none skipped.
  std::uint64_t next = 1;
  for (const auto &e : events) {
    const auto *news = std::get_if<event::TerminalLifecycle>(&e.value);
    if (!news) continue;
    if (const auto *closed = std::get_if<core::terminal::LifecycleClosed>(&news->value)) {
      EXPECT_EQ(closed->block, next);
      ++next;
    }
  }
  EXPECT_LT(count_closed(events), published);
}

} // namespace shared_server_slow_window_test
} // namespace terminal_host::test
