#pragma once
// What the kernel tells of a process that may not be this daemon's child: its /proc files, and
// whether it has ended. Nothing here waits or reports errors: whatever cannot be read is absent.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace terminal_host::process {

// Reads a whole /proc file; nullopt when it cannot be read.
std::optional<std::string> read_proc_file(const std::string &path);

// The text of /proc/<pid>/stat after the command name (after its last ")"): the state first,
// then the other fields. None when unreadable.
std::optional<std::string> proc_stat_tail(pid_t pid);

// The whitespace-separated fields of a text, such as a stat tail.
std::vector<std::string_view> fields(std::string_view text);

// Whether a descriptor is readable now (a process descriptor: its process has ended).
bool poll_readable(int fd);

// Whether an adopted process (not this daemon's child) has ended: its process descriptor is
// readable, or without one the pid is gone or a zombie.
bool adopted_has_exited(pid_t pid, int pidfd);

} // namespace terminal_host::process
