#pragma once
// The native service's host over a real session manager whose terminals run /bin/sh in `home`.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/shared_server/session_host.h"
#include "apps/server/tests/support/native_service.h"
#include "apps/server/tests/support/pty_helpers.h"

namespace terminal_host::test {

// The session manager `manager_host` serves, its settings first given to `adjust`.
sessions::SessionManager
test_manager(const TempFolder &home, std::optional<std::filesystem::path> workspace_file = std::nullopt,
             const std::function<void(sessions::ManagerConfig &)> &adjust = {});

// With `workspace_file` the workspace is saved there; else it lives in memory only.
std::shared_ptr<shared_server::SessionHost>
manager_host(const TempFolder &home,
             std::optional<std::filesystem::path> workspace_file = std::nullopt);

// Creates a session of one 80×24 terminal from `client`: the terminal's id, or 0 (the failure is
// reported to the test).
asio::awaitable<std::uint64_t> create_session(NativeClient &client);

// Sends WatchLifecycle: whether the Ready answer came.
asio::awaitable<bool> watch_lifecycle(NativeClient &client);

} // namespace terminal_host::test
