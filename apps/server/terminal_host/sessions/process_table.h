#pragma once
// Readers of the process table (/proc) that name the program in a terminal's foreground. They
// report no errors: whatever cannot be read or parsed is an absent result.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace terminal_host::sessions {

// The display name of a command line (arguments each ended by NUL, as /proc/<pid>/cmdline holds
// them): the program's file name, or for a shell or interpreter running a script the script's
// name without its extension; at most 64 characters.
std::optional<std::string> program_name(std::string_view command_line);

// program_name of /proc/<pid>/cmdline; none for an unreadable or empty command line.
std::optional<std::string> process_name(std::uint32_t pid);

// The real user id of a process (the first field of the "Uid:" line of /proc/<pid>/status);
// none when it cannot be read.
std::optional<std::uint32_t> process_owner(std::uint32_t pid);
std::optional<std::uint32_t> status_real_uid(std::string_view status);

// A process's arguments (/proc/<pid>/cmdline without its final NUL, split at every NUL, empty
// arguments kept); none when unreadable, empty, or when any argument is not UTF-8.
std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid);
std::optional<std::vector<std::string>> command_arguments(std::string_view command_line);

// The value of `key` in an environment block as /proc/<pid>/environ holds it: NUL-separated
// entries, the first with the key wins; entries that are not UTF-8 or hold no "=" are skipped.
std::optional<std::string> environment_value(std::string_view environ, std::string_view key);

// A process's working folder when it names an existing directory; none otherwise.
std::optional<std::filesystem::path> process_directory(std::uint32_t pid);

// Whether two paths name the same folder component by component: repeated separators, a
// trailing separator and "." components make no difference.
bool same_folder(const std::filesystem::path &a, const std::filesystem::path &b);

} // namespace terminal_host::sessions
