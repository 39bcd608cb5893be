/*
 * Implements a session host with no terminals: lookups come back empty and connection commands are
 * refused with an error, while file saves work as usual. Its catalog and workspace are built once
 * with the host, so a subscriber has a valid empty value to read from the start. Shutdown has just
 * the file saves to finish.
 */
#include <fmt/format.h>

#include "apps/server/terminal_host/shared_server/session_host.h"

namespace terminal_host::shared_server {
namespace {

// Reports every terminal and tab as not found, whatever id is asked for.
class EmptyWorkspace final : public clients::Workspace {
public:
  std::optional<std::uint64_t> session_of(std::uint64_t) const override { return std::nullopt; }
  bool has_tab(std::uint64_t) const override { return false; }
};

// Turns each command into an error that carries the command's name. It keeps no state between
// commands, so forget() has nothing to drop.
class Refusing final : public ConnectionSessions {
public:
  boost::asio::awaitable<core::Result<std::vector<core::shared::ServerEvent>>>
  apply(core::shared::ClientCommand command, const Peer &) override {
    co_return core::make_error("{} needs terminals, and this host runs none", command.name());
  }
  void forget(const std::vector<std::uint64_t> &) override {}
};

class NoTerminals final : public SessionHost {
public:
  // Starts the catalog at revision 0 with no sessions. The sending end is kept, since later
  // subscriptions are made from it.
  explicit NoTerminals(std::optional<std::string> home)
      : home_(std::move(home)),
        catalog_(core::async::make_watch(sessions::make_published_catalog({}, 0)).first) {}

  clients::Registry &registry() override { return registry_; }
  std::vector<core::shared::SessionInfo> list() override { return {}; }
  // The home folder doubles as the default working folder; without one there is no default either.
  std::optional<std::filesystem::path> default_cwd() override {
    if (!home_) return std::nullopt;
    return std::filesystem::path(*home_);
  }
  std::optional<std::string> home() override { return home_; }
  std::uint32_t terminal_limit() override { return 0; }
  std::unique_ptr<clients::Workspace> workspace() override {
    return std::make_unique<EmptyWorkspace>();
  }
  listening::Shells shells() override { return {}; }
  // Succeeds at once, as there is no terminal to claim.
  boost::asio::awaitable<core::Status> claim_unowned(std::string) override { co_return core::ok(); }

  // The client id is ignored because a refusal is the same for every connection.
  std::shared_ptr<ConnectionSessions> open(std::uint64_t) override {
    return std::make_shared<Refusing>();
  }

  // Files blocks need no terminal, and neither do their saves.
  std::shared_ptr<file_writes::FileWrites> file_writes() override { return writes_; }
  // Waits for the file saves to close before reporting success.
  boost::asio::awaitable<core::Status> shutdown() override {
    co_await writes_->close();
    co_return core::ok();
  }

  core::async::WatchReceiver<workspace::Published> watch_workspace() override {
    return workspace_.subscribe();
  }
  core::async::WatchReceiver<sessions::PublishedCatalogRef> watch_catalog() override {
    return catalog_.subscribe();
  }
  sessions::PublishedCatalogRef settled_catalog() override { return catalog_.get(); }
  sessions::AttentionReceiver watch_attention() override { return attention_.watch(); }
  // The receiver comes with an empty workspace state, so a lifecycle subscriber still gets a
  // starting point.
  std::pair<LifecycleReceiver, core::workspace::WorkspaceState> watch_lifecycle() override {
    return {lifecycle_.subscribe(), core::workspace::WorkspaceState{}};
  }
  // Hands the command straight back, because no terminal exists that it could wait for; apply()
  // then refuses it.
  Routed waits_on_terminals(core::shared::ClientCommand command, std::uint64_t) override {
    return command;
  }

private:
  clients::Registry registry_;
  std::optional<std::string> home_;
  // Nothing is ever published: the empty workspace and catalog stay.
  core::async::WatchSender<workspace::Published> workspace_ = core::async::make_watch(
      workspace::Published(std::make_shared<workspace::PublishedWorkspace>(
          core::workspace::WorkspaceState{}))).first;
  core::async::WatchSender<sessions::PublishedCatalogRef> catalog_;
  // This and the lifecycle broadcast exist to give subscribers a receiver; nothing in this class
  // sends through them.
  sessions::AttentionEvents attention_{core::terminal::AttentionEpoch{}};
  core::async::Broadcast<core::terminal::TerminalLifecycle> lifecycle_{1};
  // Shared with whoever calls file_writes(), so shutdown() closes the same object that takes the
  // saves.
  const std::shared_ptr<file_writes::FileWrites> writes_ = file_writes::FileWrites::make();
};

} // namespace

std::shared_ptr<SessionHost> host_without_terminals(std::optional<std::string> home) {
  return std::make_shared<NoTerminals>(std::move(home));
}

} // namespace terminal_host::shared_server
