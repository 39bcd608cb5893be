#pragma once
// The connection's share of the sessions over the host's session manager: its subscribed
// terminals and view key, and one function for each command about terminals and managed runs,
// in files named after their family (terminal_creation.cpp, terminal_attachment.cpp,
// terminal_typing.cpp, terminal_layout.cpp, and the managed runs in manager_host.cpp).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/shared_server/session_host.h"

namespace terminal_host::shared_server {

// The registry's questions answered from a copy of the saved workspace.
class WorkspaceCopy final : public clients::Workspace {
public:
  explicit WorkspaceCopy(core::workspace::WorkspaceState state) : state_(std::move(state)) {}
  std::optional<std::uint64_t> session_of(std::uint64_t terminal) const override;
  bool has_tab(std::uint64_t tab) const override;

private:
  core::workspace::WorkspaceState state_;
};

class Subscribed final : public ConnectionSessions {
public:
  using Answer = boost::asio::awaitable<core::Result<std::vector<ServerEvent>>>;

  Subscribed(sessions::SessionManager manager, std::uint64_t client)
      : manager_(std::move(manager)), client_(client) {}
  // The connection is over: the runs whose standard input it owned read its end.
  ~Subscribed() override {
    if (const auto &runner = manager_.runner()) runner->release_input(client_);
  }

  Answer apply(ClientCommand c, const Peer &peer) override;
  void forget(const std::vector<std::uint64_t> &terminals) override {
    for (const auto id : terminals)
      unsubscribe(id);
  }

private:
  // --- terminal_creation.cpp
  Answer serve(core::shared::command::Create c, const Peer &peer);
  Answer serve(core::shared::command::CreateTerminal c, const Peer &peer);
  Answer created(core::Result<core::shared::SessionInfo> info);
  // --- terminal_attachment.cpp
  Answer serve(core::shared::command::List c, const Peer &peer);
  Answer serve(core::shared::command::Attach c, const Peer &peer);
  Answer serve(core::shared::command::Resync c, const Peer &peer);
  Answer serve(core::shared::command::Detach c, const Peer &peer);
  Answer serve(core::shared::command::IdentifyView c, const Peer &peer);
  // --- terminal_typing.cpp
  Answer serve(core::shared::command::Input c, const Peer &peer);
  Answer serve(core::shared::command::Resize c, const Peer &peer);
  Answer serve(core::shared::command::ResizeView c, const Peer &peer);
  Answer serve(core::shared::command::Select c, const Peer &peer);
  // --- terminal_layout.cpp
  Answer serve(core::shared::command::Rename c, const Peer &peer);
  Answer serve(core::shared::command::RenameSession c, const Peer &peer);
  Answer serve(core::shared::command::SetFolder c, const Peer &peer);
  Answer serve(core::shared::command::SetDefaultFolder c, const Peer &peer);
  Answer serve(core::shared::command::SaveView c, const Peer &peer);
  Answer serve(core::shared::command::SaveLayout c, const Peer &peer);
  // --- manager_host.cpp: managed runs
  Answer serve(core::shared::command::SetExecutionControl c, const Peer &peer);
  Answer execution(ClientCommand c);

  bool subscribed(std::uint64_t id) const { return subscriptions_.contains(id); }
  core::Status subscribe(std::uint64_t id);
  void unsubscribe(std::uint64_t id);
  // Tells the registry which terminals this window shows, for view control.
  void report() { manager_.clients().set_blocks(client_, subscriptions_.ids()); }

  sessions::SessionManager manager_;
  const std::uint64_t client_;
};

} // namespace terminal_host::shared_server
