// A window's worktree listing when the host fails while reading it: the request is still answered,
// with the failure, rather than left waiting.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <stdexcept>

#include "apps/server/terminal_host/shared_server/connection_worktrees.h"
#include "apps/server/terminal_host/shared_server/session_host.h"
#include "core/async/notify.h"
#include "core/events/worktree_events.h"

namespace terminal_host::test {
namespace shared_server_worktree_listing_test {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace event = core::shared::event;
using core::shared::ClientCommand;

// The host without terminals, except that looking up a terminal's folder throws.
class ThrowingFolders final : public shared_server::SessionHost {
public:
  ThrowingFolders() : inner_(shared_server::host_without_terminals("/tmp")) {}

  std::optional<std::filesystem::path> terminal_folder(std::uint64_t) override {
    throw std::runtime_error("the process table went away");
  }

  clients::Registry &registry() override { return inner_->registry(); }
  std::vector<core::shared::SessionInfo> list() override { return inner_->list(); }
  std::optional<std::filesystem::path> default_cwd() override { return inner_->default_cwd(); }
  std::optional<std::string> home() override { return inner_->home(); }
  std::uint32_t terminal_limit() override { return inner_->terminal_limit(); }
  std::unique_ptr<clients::Workspace> workspace() override { return inner_->workspace(); }
  listening::Shells shells() override { return inner_->shells(); }
  asio::awaitable<core::Status> claim_unowned(std::string account) override {
    return inner_->claim_unowned(std::move(account));
  }
  core::async::WatchReceiver<workspace::Published> watch_workspace() override {
    return inner_->watch_workspace();
  }
  core::async::WatchReceiver<sessions::PublishedCatalogRef> watch_catalog() override {
    return inner_->watch_catalog();
  }
  sessions::PublishedCatalogRef settled_catalog() override { return inner_->settled_catalog(); }
  sessions::AttentionReceiver watch_attention() override { return inner_->watch_attention(); }
  std::pair<shared_server::LifecycleReceiver, core::workspace::WorkspaceState>
  watch_lifecycle() override {
    return inner_->watch_lifecycle();
  }
  shared_server::Routed waits_on_terminals(ClientCommand c) override {
    return inner_->waits_on_terminals(std::move(c));
  }
  std::shared_ptr<shared_server::ConnectionSessions> open(std::uint64_t client) override {
    return inner_->open(client);
  }
  asio::awaitable<core::Status> shutdown() override { return inner_->shutdown(); }

private:
  std::shared_ptr<shared_server::SessionHost> inner_;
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
