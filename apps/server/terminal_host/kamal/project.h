#pragma once
// Which folder is the Kamal project of a folder a person works in, and which program runs
// `kamal` for it. A project is a folder whose "config" holds a deploy file; the lookup climbs from
// the folder towards its repository's root, so a terminal anywhere in a deployable repository
// finds the project at the root. Blocking file work, no state; every file-system error only makes
// a folder count as not being a project.

#include <filesystem>
#include <optional>

namespace terminal_host::kamal {

// How many folders the climb tries at most: the folder and up to 31 ancestors.
inline constexpr int kProjectClimb = 32;

// The folder itself or an ancestor (trailing components dropped, no links resolved) whose config
// folder holds a deploy file; never above the repository root, and outside any repository only
// the folder itself. `folder` is absolute.
std::optional<std::filesystem::path> project(const std::filesystem::path &folder);

// The project's own bin/kamal when it is a regular file (links followed, execute bit not
// tested); otherwise none, and the program is `kamal` on the host's PATH.
std::optional<std::filesystem::path> project_program(const std::filesystem::path &project);

} // namespace terminal_host::kamal
