/*
 * Builds session managers for tests, wraps one as a host for the native service, and offers two
 * request-and-answer exchanges for a connected client. Settings come in layers: the defaults, then
 * the test's shell, home and prompt, then the caller's `adjust`, which has the last word. Set-up
 * failures throw; a failed exchange shows in the returned value.
 */
#include "apps/server/tests/support/manager_host.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/shared_server/manager_host.h"
#include "core/events/connection_events.h"

namespace terminal_host::test {

sessions::SessionManager
test_manager(const TempFolder &home, std::optional<std::filesystem::path> workspace_file,
             const std::function<void(sessions::ManagerConfig &)> &adjust) {
  auto store = workspace::WorkspaceStore::open(workspace_file);
  if (!store) throw std::runtime_error(store.error().report());
  auto config = sessions::ManagerConfig::defaults();
  config.workspace_path = workspace_file;
  config.terminal.shell = "/bin/sh";
  config.terminal.home = home.path();
  config.terminal.cwd = home.path();
  // Assigned whole, so it replaces whatever environment the defaults held.
  config.environment = {{"HOME", home.path().string()}, {"PS1", "$ "}};
  if (adjust) adjust(config);
  auto manager = sessions::SessionManager::with_store(std::move(config), *store);
  if (!manager) throw std::runtime_error(manager.error().report());
  return std::move(*manager);
}

std::shared_ptr<shared_server::SessionHost>
manager_host(const TempFolder &home, std::optional<std::filesystem::path> workspace_file) {
  return shared_server::host_over(test_manager(home, std::move(workspace_file)), 64);
}

asio::awaitable<std::uint64_t> create_session(NativeClient &client) {
  core::shared::command::Create create;
  create.size = core::terminal::TerminalSize{80, 24, 8, 16};
  const ClientCommand creating(create);
  EXPECT_TRUE(co_await client.commands.send(creating));
  // Catalog, Workspace and Replica events that arrive before the answer are skipped by
  // next_answer.
  auto created = co_await next_answer(client.commands);
  // Null both for a failed read and for an event of another type; the message below tells them
  // apart by the error's text or the event's name.
  const auto *info =
      created ? std::get_if<core::shared::event::Created>(&created->value) : nullptr;
  EXPECT_TRUE(info != nullptr) << (created ? created->name() : created.error().message());
  co_return info ? info->session.id : 0;
}

asio::awaitable<bool> watch_lifecycle(NativeClient &client) {
  const ClientCommand watch(core::shared::command::WatchLifecycle{});
  EXPECT_TRUE(co_await client.commands.send(watch));
  auto ready = co_await next_answer(client.commands);
  const auto *lifecycle =
      ready ? std::get_if<core::shared::event::TerminalLifecycle>(&ready->value) : nullptr;
  co_return lifecycle && std::holds_alternative<core::terminal::LifecycleReady>(lifecycle->value);
}

} // namespace terminal_host::test
