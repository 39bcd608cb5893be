#pragma once
// Readers of the process table (/proc) that name the program in a terminal's foreground. They
// report no errors: whatever cannot be read or parsed is an absent result.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace terminal_host::sessions {

// The display name of a command line (arguments each ended by NUL, as /proc/<pid>/cmdline holds
// them): the program's file name, or for a shell or interpreter running a script the script's
// name without its extension; at most 64 characters.
std::optional<std::string> program_name(std::string_view command_line);

// program_name of /proc/<pid>/cmdline; none for an unreadable or empty command line.
std::optional<std::string> process_name(std::uint32_t pid);

// Reads a whole /proc file; nullopt when it cannot be read.
std::optional<std::string> read_proc_file(const std::string &path);

// The text of /proc/<pid>/stat after the command name (after its last ")"): the state first,
// then the other fields. None when unreadable.
std::optional<std::string> proc_stat_tail(pid_t pid);

// The user id that owns a process; none when it cannot be read.
std::optional<std::uint32_t> process_owner(std::uint32_t pid);

// A process's working folder when it names an existing directory; none otherwise.
std::optional<std::filesystem::path> process_directory(std::uint32_t pid);

} // namespace terminal_host::sessions
