// The host's saves: the 16 MiB budget, admission closed at shutdown and waited on, and the
// per-file lock that runs saves of one file one after the other in the order they asked.

#include "apps/server/terminal_host/files/write/commit.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apps/server/terminal_host/files/read.h"
#include "apps/server/tests/support/pty_helpers.h"

namespace terminal_host::files::write {
namespace {

namespace asio = boost::asio;

TEST(FileWrites, BudgetHoldsSixteenMebibytes) {
  auto writes = file_writes::FileWrites::make();
  std::vector<file_writes::Reservation> held;
  for (int i = 0; i < 16; ++i) held.push_back(*writes->reserve(1048576));
  EXPECT_FALSE(writes->reserve(1));
  EXPECT_TRUE(writes->reserve(0));
  held.pop_back();
  EXPECT_EQ(writes->reserved(), 15u * 1048576);
  EXPECT_TRUE(writes->reserve(1048576));
  EXPECT_EQ(writes->reserved(), 15u * 1048576);
}

TEST(FileWrites, CloseWaitsForAdmittedSavesAndAdmitsNoneUntilReopened) {
  auto writes = file_writes::FileWrites::make();
  asio::io_context io;
  std::optional<file_writes::Admitted> running = writes->admit();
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
  auto writes = file_writes::FileWrites::make();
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

std::string text_of(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A save waiting behind another holder of its file's lock whose wait is given up writes nothing
// (the other holder may be writing the file); once the lock is free the same save is written.
TEST(FileWrites, ASaveWithoutItsFilesLockWritesNothing) {
  terminal_host::test::TempFolder folder;
  const auto file = folder.path() / "note.txt";
  std::ofstream(file, std::ios::binary) << "before\n";
  const auto read = read_event(1, folder.path(), "note.txt");
  ASSERT_TRUE(read.text.edit);
  auto target = resolve(folder.path(), "note.txt");
  ASSERT_TRUE(std::holds_alternative<Target>(target));

  auto writes = file_writes::FileWrites::make();
  asio::io_context io;
  std::optional<file_writes::FileLock> held;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { held = co_await writes->lock(file); },
                 asio::detached);
  io.poll();
  ASSERT_TRUE(held);

  asio::cancellation_signal give_up;
  std::optional<LockedCommit> given_up;
  asio::co_spawn(io,
                 commit_locked(writes, std::get<Target>(target), "after\n",
                               read.text.edit->revision, io.get_executor()),
                 asio::bind_cancellation_slot(give_up.slot(),
                                              [&](std::exception_ptr failed, LockedCommit c) {
                                                EXPECT_FALSE(failed);
                                                given_up = std::move(c);
                                              }));
  io.poll();
  EXPECT_FALSE(given_up); // waits for the lock
  give_up.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run();
  ASSERT_TRUE(given_up);
  EXPECT_FALSE(given_up->lock);
  EXPECT_FALSE(given_up->done);
  EXPECT_EQ(text_of(file), "before\n");

  held.reset();
  std::optional<LockedCommit> saved;
  asio::co_spawn(io,
                 commit_locked(writes, std::get<Target>(target), "after\n",
                               read.text.edit->revision, io.get_executor()),
                 [&](std::exception_ptr failed, LockedCommit c) {
                   EXPECT_FALSE(failed);
                   saved = std::move(c);
                 });
  io.restart();
  io.run();
  ASSERT_TRUE(saved && saved->lock && saved->done);
  EXPECT_TRUE(std::holds_alternative<Written>(*saved->done));
  EXPECT_EQ(text_of(file), "after\n");
}

} // namespace
} // namespace terminal_host::files::write
