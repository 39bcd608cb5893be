#pragma once
// The manager's terminals as the runner of managed runs uses them for its terminal-mode runs.

#include <memory>

#include "apps/server/terminal_host/executions/run_terminals.h"
#include "apps/server/terminal_host/sessions/manager.h"

namespace terminal_host::sessions {

// Holds the manager (a shared handle) for as long as a run's supervisor keeps it.
std::shared_ptr<executions::RunTerminals> run_terminals(SessionManager manager);

} // namespace terminal_host::sessions
