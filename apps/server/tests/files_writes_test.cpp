// The host's saves: the 16 MiB budget, admission closed at shutdown and waited on, and the
// per-file lock that runs saves of one file one after the other in the order they asked.

#include "apps/server/terminal_host/files/write/file_writes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace terminal_host::files::write {
namespace {

namespace asio = boost::asio;

TEST(FileWrites, BudgetHoldsSixteenMebibytes) {
  auto writes = FileWrites::make();
  std::vector<Reservation> held;
  for (int i = 0; i < 16; ++i) held.push_back(*writes->reserve(1048576));
  EXPECT_FALSE(writes->reserve(1));
  EXPECT_TRUE(writes->reserve(0));
  held.pop_back();
  EXPECT_EQ(writes->reserved(), 15u * 1048576);
  EXPECT_TRUE(writes->reserve(1048576));
  EXPECT_EQ(writes->reserved(), 15u * 1048576);
}

TEST(FileWrites, CloseWaitsForAdmittedSavesAndAdmitsNoneUntilReopened) {
  auto writes = FileWrites::make();
  asio::io_context io;
  std::optional<Admitted> running = writes->admit();
  bool closed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await writes->close();
    closed = true;
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(closed);
  EXPECT_FALSE(writes->admit());
  running.reset();
  io.run();
  EXPECT_TRUE(closed);

  // A live upgrade that rolled back serves on: saves are admitted again.
  writes->reopen();
  EXPECT_TRUE(writes->admit());
}

TEST(FileWrites, SavesOfOneFileRunInTurn) {
  auto writes = FileWrites::make();
  asio::io_context io;
  std::vector<std::string> order;
  const auto save = [&](std::string name, std::filesystem::path file) -> asio::awaitable<void> {
    auto held = co_await writes->lock(file);
    order.push_back(name + " starts");
    // Give every other save a chance to run while this one holds its file.
    for (int i = 0; i < 3; ++i) co_await asio::post(io, asio::use_awaitable);
    order.push_back(name + " ends");
  };
  asio::co_spawn(io, save("a", "/x/f"), asio::detached);
  asio::co_spawn(io, save("b", "/x/f"), asio::detached);
  asio::co_spawn(io, save("c", "/x/other"), asio::detached);
  io.run();
  const std::vector<std::string> a_then_b{"a starts", "a ends", "b starts", "b ends"};
  std::vector<std::string> same_file;
  for (const auto &step : order) {
    if (step[0] != 'c') same_file.push_back(step);
  }
  EXPECT_EQ(same_file, a_then_b);
  // The other file did not wait for the first.
  EXPECT_EQ(order[1], "c starts");
  EXPECT_EQ(writes->locked_paths(), 0u);
}

} // namespace
} // namespace terminal_host::files::write
