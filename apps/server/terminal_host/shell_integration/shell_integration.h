#pragma once
// The shell start files that make bash and zsh write OSC 133 command marks, and how a shell is
// pointed at them.
//
// zsh finds its entry file through ZDOTDIR, bash (started with --posix) its start file through
// ENV; the user's own value of that variable travels in a saved variable that the start file puts
// back before it reads the user's own start files as the shell would have.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/result.h"

namespace terminal_host::shell_integration {

// The folder the start files were installed into ("<state folder>/shell-integration").
struct ShellIntegration {
  std::filesystem::path folder;

  // Writes the three start files under `folder`, each only when its content differs from what is
  // on disk, through a sibling ".new" file and a rename. Blocking file I/O.
  static core::Result<ShellIntegration> install(const std::filesystem::path &folder);
};

// What the integration adds to one shell's start.
struct Launch {
  std::vector<std::string> args;                        // appended after the shell's path
  std::vector<std::pair<std::string, std::string>> env; // set in this order
};

// The start of a default login shell whose program file is named exactly "bash" or "zsh";
// nothing for any other shell. The user's own value of the variable the integration takes over
// (ENV for bash, ZDOTDIR for zsh) comes from `environment`, else from the daemon's environment.
std::optional<Launch> launch_for(const ShellIntegration &integration,
                                 const std::filesystem::path &shell,
                                 const std::map<std::string, std::string> &environment);

// One start file: its path below the integration folder and its fixed text.
struct StartFile {
  std::string_view path;
  std::string_view text;
};
// The three files in the order they are written.
extern const StartFile kStartFiles[3];

} // namespace terminal_host::shell_integration
