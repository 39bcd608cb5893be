// A connection's activity stream over one terminal's replica and clipboard.

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/activity.h"

namespace terminal_host::sessions {
namespace {

namespace asio = boost::asio;
using Item = std::optional<std::pair<std::uint64_t, Activity>>;

// Runs one stream.next() to its end on its own io_context, so a test can call it like a blocking
// function. The unfinished coroutine counts as work, so run() keeps waiting while another thread
// writes.
Item next(ActivityStream &stream) {
  asio::io_context io;
  Item out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await stream.next(); }, asio::detached);
  io.run();
  return out;
}

struct Terminal {
  std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>();
  std::shared_ptr<CommandQueue> queue = std::make_shared<CommandQueue>(8);
  std::optional<ReplicaSender> replica;
  ClipboardBroadcast clipboard{8};

  // Call this before write() or replica: it creates the replica's sender and subscribes the stream
  // to the clipboard. The viewer it builds shows up in shared->viewers. Id 5 comes back as the
  // first of each item.
  ActivityStream stream() {
    auto [sender, receiver] = core::async::make_watch<PublishedRef>(nullptr);
    replica.emplace(std::move(sender));
    return ActivityStream(5, Viewer(std::move(receiver), shared, queue), clipboard.subscribe());
  }
  void write(std::string text) {
    clipboard.send(std::make_shared<const core::terminal::ClipboardWrite>(
        core::terminal::ClipboardWrite{std::move(text)}));
  }
};

TEST(ActivityStream, AWatcherBehindTheClipboardSkipsOnlyTheLostWrites) {
  Terminal terminal;
  ActivityStream stream = terminal.stream();
  EXPECT_EQ(terminal.shared->viewers.load(), 1u);
  // The broadcast holds 8 writes, so the ninth pushes out w1 and the reader resumes at w2.
  for (int i = 1; i <= 9; ++i) terminal.write("w" + std::to_string(i));
  for (int i = 2; i <= 9; ++i) {
    Item item = next(stream);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->first, 5u);
    ASSERT_EQ(item->second.kind, Activity::Kind::Clipboard);
    EXPECT_EQ(item->second.clipboard->text, "w" + std::to_string(i));
  }
  // The value was null before as well: the send itself counts as a change, not a difference in
  // value.
  terminal.replica->send(nullptr);
  Item changed = next(stream);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->second.kind, Activity::Kind::Changed);
}

TEST(ActivityStream, WaitsForEitherSourceAndEndsAfterTheReplica) {
  Terminal terminal;
  ActivityStream stream = terminal.stream();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    terminal.write("late");
  });
  Item item = next(stream);
  writer.join();
  ASSERT_TRUE(item);
  ASSERT_EQ(item->second.kind, Activity::Kind::Clipboard);
  EXPECT_EQ(item->second.clipboard->text, "late");

  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    terminal.replica.reset(); // the owner's replica ends
  });
  // Dropping the sender still yields one last Changed item; the call after it gives an empty item,
  // which marks the end.
  Item last = next(stream);
  ender.join();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->second.kind, Activity::Kind::Changed);
  EXPECT_FALSE(next(stream));
  EXPECT_EQ(terminal.shared->viewers.load(), 0u); // the viewer went with the stream's end
}

} // namespace
} // namespace terminal_host::sessions
