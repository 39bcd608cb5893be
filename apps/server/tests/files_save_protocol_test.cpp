// A window's save protocol: one staged save at a time, chunks in order and within the announced
// length, the host's budget, a save whose text stops coming dropped after 30 seconds (a clock the
// test moves), and every refusal a reply that leaves the file as it was.

#include "apps/server/terminal_host/shared_server/views/file_saves.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apps/server/tests/support/git_fixture.h"

namespace terminal_host::shared_server {
namespace {

namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;
using core::shared::ServerEvent;

class SaveProtocol : public ::testing::Test {
protected:
  // The initialisers follow the order of declaration: wake_ and budget_ exist before queue_ and
  // writes_ take them. The clock lambda reads now_ at each call, so moving now_ moves the time
  // writes_ sees.
  SaveProtocol()
      : root_(fs::canonical(fixture_.folder())), queue_(4, wake_),
        writes_(SaveService{budget_, {}, {}, [this] { return now_; }}, queue_.sender, wake_) {
    std::ofstream(root_ / "f") << "old";
  }
  // "rev" matches no real revision, which a read gives as 32 characters. Beginning a save does not
  // compare it, and the commits in these tests are refused before any write.
  event::FileWrite begin(std::uint32_t request, std::uint64_t length, std::string path = "f") {
    return writes_.begin(command::BeginFileWrite{1, request, std::move(path), "rev", length}, root_);
  }
  event::FileWrite chunk(std::uint32_t request, std::uint64_t offset, std::string text) {
    return writes_.chunk(command::FileWriteChunk{request, offset, std::move(text)});
  }

  host_test::GitFixture fixture_;
  fs::path root_;
  std::shared_ptr<file_writes::FileWrites> budget_ = file_writes::FileWrites::make();
  std::shared_ptr<core::async::Notify> wake_ = std::make_shared<core::async::Notify>();
  ViewQueue<ServerEvent> queue_;
  SaveClock::time_point now_{};
  ConnectionWrites writes_;
};

TEST_F(SaveProtocol, ChunksInOrderWithinTheLength) {
  EXPECT_EQ(begin(1, 6).received, 0u);
  EXPECT_FALSE(begin(1, 6).error.value_or("").empty()); // another save of this window
  // A chunk of another request is refused without disturbing save 1, which stays staged and takes
  // its first chunk next.
  EXPECT_EQ(chunk(2, 0, "abc").error, "This save is not the one on its way. Save again.");
  EXPECT_TRUE(writes_.staged());
  EXPECT_EQ(chunk(1, 0, "abc").received, 3u);
  // The budget is charged with the announced 6 bytes from the start, not with the 3 received so
  // far.
  EXPECT_EQ(budget_->reserved(), 6u);
  // Offset 3 was due, so a repeated offset 0 counts as a gap. Unlike a wrong request number, this
  // drops the save and returns its 6 bytes to the budget.
  EXPECT_EQ(chunk(1, 0, "abc").error, "Part of this save went missing on the way. Save again.");
  EXPECT_FALSE(writes_.staged());
  EXPECT_EQ(budget_->reserved(), 0u);

  begin(3, 4);
  EXPECT_EQ(chunk(3, 0, "abcde").error,
            "This save carried more text than it said it would. Save again.");
  EXPECT_FALSE(writes_.staged());

  // After the first 65536 bytes only 4464 of the 70000 are left, so the second chunk runs over the
  // announced length.
  begin(4, 70000);
  EXPECT_EQ(chunk(4, 0, std::string(65536, 'a')).received, 65536u);
  EXPECT_EQ(chunk(4, 65536, std::string(65537, 'a')).error,
            "This save carried more text than it said it would. Save again.");

  begin(5, 4);
  // None of the 4 announced bytes came, so the commit is answered at once with a refusal, and the
  // reservation is released.
  EXPECT_EQ(writes_.commit(command::CommitFileWrite{5})->error,
            "This save was not complete. Save again.");
  EXPECT_EQ(budget_->reserved(), 0u);
  std::ifstream in(root_ / "f");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

TEST_F(SaveProtocol, BeginRefusals) {
  EXPECT_EQ(writes_.begin(command::BeginFileWrite{1, 1, "f", "rev", 3}, std::nullopt).error,
            "This Files block is closed. Open it again to save.");
  EXPECT_EQ(begin(1, 1048577).error, "This file is larger than Files saves. Nothing was written.");
  EXPECT_EQ(begin(1, 3, "missing").error, "This file is gone. Nothing was written.");
  std::vector<file_writes::Reservation> others;
  // Sixteen reservations of 1 MiB fill the budget, and they last as long as the vector holds them.
  // One more byte is then refused, while an empty text asks for 0 bytes and still fits.
  for (int i = 0; i < 16; ++i) others.push_back(*budget_->reserve(1048576));
  EXPECT_EQ(begin(1, 1).error, "This host is saving too much at once. Save again in a moment.");
  EXPECT_EQ(begin(1, 0).received, 0u);
}

TEST_F(SaveProtocol, ASaveWhoseTextStopsComingIsDroppedAfterThirtySeconds) {
  begin(7, 10);
  chunk(7, 0, "abc");
  now_ += std::chrono::seconds(29);
  EXPECT_FALSE(writes_.expired());
  EXPECT_EQ(chunk(7, 3, "def").received, 6u); // the deadline starts again
  now_ += std::chrono::seconds(29);
  EXPECT_FALSE(writes_.expired());
  // This is 59 seconds after the begin but exactly 30 after the last chunk, so the limit itself
  // already counts as expired.
  now_ += std::chrono::seconds(1);
  // The call both drops the save and hands back the reply for it, so the reply comes once: the
  // second call below returns nothing.
  const auto dropped = writes_.expired();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->request, 7u);
  EXPECT_EQ(dropped->error, "This save waited too long for its text and was dropped. Save again.");
  EXPECT_FALSE(writes_.staged());
  EXPECT_EQ(budget_->reserved(), 0u);
  EXPECT_FALSE(writes_.expired());
}

TEST_F(SaveProtocol, AClosingHostAdmitsNoCommit) {
  begin(8, 3);
  // All 3 announced bytes arrive, so the closed admission is the only reason left to refuse the
  // commit.
  chunk(8, 0, "new");
  boost::asio::io_context io;
  boost::asio::co_spawn(io, budget_->close(), boost::asio::detached);
  // No save was admitted, so close() has nothing to wait for and run() returns.
  io.run();
  EXPECT_EQ(writes_.commit(command::CommitFileWrite{8})->error,
            "This host is restarting. Save again once it is back.");
  EXPECT_EQ(budget_->reserved(), 0u);
}

} // namespace
} // namespace terminal_host::shared_server
