// Creating terminals: a new session of one terminal, or a new terminal in a session. The
// creating window is subscribed to it at once.

#include "apps/server/terminal_host/shared_server/command_checks.h"
#include "apps/server/terminal_host/shared_server/subscribed.h"
#include "apps/server/terminal_host/shared_server/validate.h"
#include "core/events/connection_events.h"

namespace terminal_host::shared_server {
namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;

} // namespace

// The size is always checked, the optional fields only when present. The first failure is returned
// and the later fields are not looked at.
core::Status check(const command::Create &create) {
  TRY(validate_size(create.size));
  if (create.name) TRY(validate_name(*create.name));
  if (create.cwd) TRY(validate_folder(*create.cwd));
  if (create.label) TRY(validate_name(*create.label));
  if (create.execution) TRY(sessions::validate_execution(create.execution->argv));
  return core::ok();
}

core::Status check(const command::CreateTerminal &create) {
  TRY(validate_size(create.size));
  if (create.name) TRY(validate_name(*create.name));
  if (create.cwd) TRY(validate_folder(*create.cwd));
  // A startup command and an argument list exclude each other; giving neither is accepted.
  if (create.command && create.execution) {
    return core::Error("provide either a startup command or command arguments");
  }
  if (create.execution) TRY(sessions::validate_execution(create.execution->argv));
  return core::ok();
}

// The common ending of both creation handlers. A failed creation passes its error through;
// otherwise the window is subscribed before Created is returned.
Subscribed::Answer Subscribed::created(core::Result<core::shared::SessionInfo> info) {
  if (!info) co_return std::move(info).error();
  // The creating window sees the new terminal at once; its writer lets the terminal's program
  // start once the window has the Created, the first frames and the workspace.
  if (auto attached = subscribe(info->id); !attached.ok()) {
    // The terminal already exists here, but with no subscription this window's writer will not let
    // its program start. It is started from here instead, and the client still gets the attach
    // error.
    manager_.start_command(info->id);
    co_return std::move(attached).error();
  }
  // The info is moved out only now, because the subscription above still needed its id.
  co_return std::vector<ServerEvent>{event::Created{std::move(*info)}};
}

Subscribed::Answer Subscribed::serve(command::Create c, const Peer &peer) {
  sessions::CreationOptions options;
  options.label = std::move(c.label);
  options.execution = std::move(c.execution);
  // The owner is taken from the peer's access, not from anything the command says.
  options.owner = peer.access.new_session_owner();
  options.shell_integration = c.shell_integration;
  auto info = co_await manager_.create_with_options(std::move(options), std::move(c.name),
                                                    std::move(c.cwd), c.size);
  co_return co_await created(std::move(info));
}

Subscribed::Answer Subscribed::serve(command::CreateTerminal c, const Peer &peer) {
  // Refused before anything is created, so a contradictory placement leaves no terminal behind.
  // Naming neither a split nor a tab is allowed.
  if (c.split && c.tab)
    co_return core::Error("a terminal is placed by a split or in a tab, not both");
  std::optional<std::string> folder = std::move(c.cwd);
  // An explicit cwd wins, and cwd_from is consulted only without one. If the terminal it names
  // yields no folder, no error is raised: the folder stays unset and creation goes on with none.
  if (!folder && c.cwd_from) {
    if (auto from = manager_.terminal_folder(*c.cwd_from)) folder = from->string();
  }
  sessions::CreationOptions options;
  options.tab = c.tab;
  options.split = c.split;
  options.execution = std::move(c.execution);
  options.owner = peer.access.new_session_owner();
  options.shell_integration = c.shell_integration;
  auto info = co_await manager_.create_terminal_with_options(std::move(options), std::move(c.name),
                                                             std::move(c.command),
                                                             std::move(folder), c.group_id, c.size);
  // The result is handed over whole, failed or not, since created() tells the two apart.
  co_return co_await created(std::move(info));
}

} // namespace terminal_host::shared_server
