#pragma once
// The fixed limits every command must pass before the host queues or carries it out. The checks
// read only the command, never the host's state; a refusal's message names the rule broken.

#include <string_view>

#include "core/commands/client_command.h"
#include "core/error/result.h"
#include "core/terminal/input.h"
#include "core/terminal/size.h"

namespace terminal_host::shared_server {

core::Status validate_command(const core::shared::ClientCommand &command);

// Rules several commands share.
core::Status validate_name(std::string_view name);
core::Status validate_size(const core::terminal::TerminalSize &size);
core::Status validate_input(const core::terminal::InputEvent &event);
core::Status validate_folder(std::string_view folder);
// A full path of 1 to 4096 printable bytes; the refusal begins with `phrase`.
core::Status validate_target(std::string_view path, std::string_view phrase);

} // namespace terminal_host::shared_server
