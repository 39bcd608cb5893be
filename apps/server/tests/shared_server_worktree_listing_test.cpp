// A window's worktree listing when the host fails while reading it: the request is still answered,
// with the failure, rather than left waiting.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <stdexcept>

#include "apps/server/terminal_host/shared_server/connection_worktrees.h"
#include "apps/server/tests/support/forwarding_host.h"
#include "core/async/notify.h"
#include "core/events/worktree_events.h"

namespace terminal_host::test {
namespace shared_server_worktree_listing_test {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace event = core::shared::event;
using core::shared::ClientCommand;

// The host without terminals, except that looking up a terminal's folder throws.
class ThrowingFolders final : public ForwardingHost {
public:
  ThrowingFolders() : ForwardingHost(shared_server::host_without_terminals("/tmp")) {}

  std::optional<std::filesystem::path> terminal_folder(std::uint64_t) override {
    throw std::runtime_error("the process table went away");
  }
};

TEST(WorktreeListing, AListingTheHostFailsToReadIsAnsweredWithTheFailure) {
  asio::io_context context;
  auto executor = context.get_executor();
  shared_server::ConnectionWorktrees worktrees(executor, executor,
                                               std::make_shared<ThrowingFolders>(),
                                               std::make_shared<core::async::Notify>());
  command::ListWorktrees list;
  list.request = 17;
  list.terminal = 3;
  worktrees.handle(ClientCommand(list));
  std::optional<core::shared::ServerEvent> answer;
  // Only a guard against a hang: the listing runs on this thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    context.run_one_for(std::chrono::milliseconds(100));
    answer = worktrees.try_next();
  }
  ASSERT_TRUE(answer) << "the listing was never answered";
  const auto *listed = std::get_if<event::Worktrees>(&answer->value);
  ASSERT_NE(listed, nullptr) << answer->name();
  EXPECT_EQ(listed->request, 17u);
  EXPECT_FALSE(listed->repository);
  EXPECT_EQ(listed->error,
            "This host could not list the worktrees: the process table went away.");
  EXPECT_FALSE(worktrees.try_next());
}

} // namespace shared_server_worktree_listing_test
} // namespace terminal_host::test
