#pragma once
// The service manager's readiness protocol: a state text such as "READY=1" sent as one datagram
// to the Unix socket named by NOTIFY_SOCKET ("@" at its start names an abstract socket).

#include <optional>
#include <string>
#include <string_view>

namespace terminal_host::daemon {

// Sends nothing when NOTIFY_SOCKET is unset or empty. A failure is logged as a warning ("notify
// the service manager") and not returned: the daemon serves whether or not the manager heard.
void notify_service_manager(std::string_view state);

// Why a live upgrade must be refused: this process is the main process of a systemd service
// (SYSTEMD_EXEC_PID names it) that does not listen for notices (no NOTIFY_SOCKET), so systemd
// would end every shell once this process exits. None otherwise, and for anything unreadable.
std::optional<std::string> blocked_by_service_manager();

} // namespace terminal_host::daemon
