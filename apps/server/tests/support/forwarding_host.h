/*
 * Holds a shared pointer to one host and relays calls to it, handing results back untouched. An
 * override in a derived host can call the version here to get the real answer and alter it. Calls
 * the wrapped host makes on itself do not pass through here, so an override changes only what
 * callers holding the wrapper see.
 */
#pragma once
// A host for tests that changes one or two of a real host's answers: every answer a host must
// give goes to the wrapped host; a test's host overrides what it changes.

#include <memory>
#include <utility>

#include "apps/server/terminal_host/shared_server/session_host.h"

namespace terminal_host::test {

class ForwardingHost : public shared_server::SessionHost {
public:
  // `inner` must not be null, as the forwards dereference it unchecked.
  explicit ForwardingHost(std::shared_ptr<shared_server::SessionHost> inner)
      : inner_(std::move(inner)) {}

  clients::Registry &registry() override { return inner_->registry(); }
  std::vector<core::shared::SessionInfo> list() override { return inner_->list(); }
  std::optional<std::filesystem::path> default_cwd() override { return inner_->default_cwd(); }
  std::optional<std::string> home() override { return inner_->home(); }
  std::uint32_t terminal_limit() override { return inner_->terminal_limit(); }
  std::unique_ptr<clients::Workspace> workspace() override { return inner_->workspace(); }
  listening::Shells shells() override { return inner_->shells(); }
  // Not a coroutine itself: it returns the wrapped host's awaitable, so `account` is moved on at
  // the call, not when the result is awaited.
  boost::asio::awaitable<core::Status> claim_unowned(std::string account) override {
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
  shared_server::Routed waits_on_terminals(core::shared::ClientCommand c,
                                           std::uint64_t window) override {
    return inner_->waits_on_terminals(std::move(c), window);
  }
  std::shared_ptr<shared_server::ConnectionSessions> open(std::uint64_t client) override {
    return inner_->open(client);
  }
  boost::asio::awaitable<core::Status> shutdown() override { return inner_->shutdown(); }

private:
  // Private, so derived hosts reach the wrapped host through the methods above.
  std::shared_ptr<shared_server::SessionHost> inner_;
};

} // namespace terminal_host::test
