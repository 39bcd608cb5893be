#pragma once
// The fixed limits every command must pass before the host queues or carries it out. The checks
// read only the command, never the host's state; a refusal's message names the rule broken.
//
// Each command's own check stands beside its handler, chosen by overload (command_checks.h);
// `validate_command` is the door that picks it, once, so the handler never repeats it. Here are
// the rules several commands share.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/commands/client_command.h"
#include "core/error/result.h"
#include "core/terminal/input.h"
#include "core/terminal/size.h"
#include "core/worktrees/line_splice.h"

namespace terminal_host::shared_server {

core::Status validate_command(const core::shared::ClientCommand &command);

inline constexpr std::size_t kMaxName = 128;
inline constexpr std::size_t kMaxPath = 4096;

// Rules several commands share.
core::Status validate_name(std::string_view name);
core::Status validate_size(const core::terminal::TerminalSize &size);
core::Status validate_input(const core::terminal::InputEvent &event);
core::Status validate_folder(std::string_view folder);
// A full path of 1 to 4096 printable bytes; the refusal begins with `phrase`.
core::Status validate_target(std::string_view path, std::string_view phrase);
// A command names its place by a folder text or by a terminal, never both; the refusal begins
// with `phrase`.
core::Status validate_place(const std::optional<std::uint64_t> &terminal, std::string_view folder,
                            std::string_view phrase);
// A folder or path search's query and page.
core::Status validate_paged_search(const core::shared::command::PagedSearch &search);
// A commit named in full, read in the worktree of a full path.
core::Status validate_commit(std::string_view worktree, std::string_view commit);
// A write of lines that replaces a bounded stretch.
core::Status validate_splice(const core::worktrees::LineSplice &splice);
// A folder inside a Files block's folder: its relative path, or empty for the block's own.
core::Status validate_inner_folder(std::string_view path);
// `refusal` unless `ok`.
core::Status refuse_unless(bool ok, std::string_view refusal);

// Texts without control characters.
bool printable(std::string_view text);
bool bounded_printable(std::string_view text, std::size_t low, std::size_t high);
// A full path of 1 to 4096 printable bytes.
bool full_path(std::string_view path);
// A path beneath a folder: neither absolute nor climbing out.
bool relative_path(std::string_view path);
// An object id in full.
bool full_commit(std::string_view id);

} // namespace terminal_host::shared_server
