#pragma once
// The per-host shell identity: the SSH key git uses in the host's shells, whether the GitHub
// command-line tool and Claude Code keep a login of their own for this host, and git's name and
// e-mail address. Read afresh from "shell-identity.yaml" in the state folder for every new shell
// (the daemon never writes that file) and turned into the shell's environment and a generated
// git configuration.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/result.h"

namespace shell_identity {

// Every present text of a loaded identity is non-empty, has no white space at either end and
// holds no control character.
struct GitIdentity {
  std::optional<std::string> name;
  std::optional<std::string> email;

  bool operator==(const GitIdentity &) const = default;
};

// Variables for a new shell, in order, each name once.
using Environment = std::vector<std::pair<std::string, std::string>>;

struct ShellIdentity {
  std::optional<std::string> ssh_key; // may begin with "~/"
  bool own_gh_login = false;
  bool own_claude_code_login = false;
  GitIdentity git;

  bool operator==(const ShellIdentity &) const = default;

  // Reads "shell-identity.yaml" in `folder`. A missing, blank or null file is the empty
  // identity. Errors: "read {path}" over the system's or the YAML reader's error (bad YAML,
  // unknown keys, "duplicate field `x`", wrong kinds, several documents); "{label} must be one
  // line of text" for "ssh_key", "git.name" or "git.email". Creates, writes and locks nothing.
  static core::Result<ShellIdentity> load(const std::filesystem::path &folder);

  // The variables a new shell gets: `CALLOVERDINE_STATE_DIR` first, then `GH_CONFIG_DIR` and
  // `CLAUDE_CONFIG_DIR` for the own logins, then `GIT_CONFIG_GLOBAL` when an SSH key, a name or
  // an e-mail address is given; "gitconfig" in the state folder is rewritten when its text
  // differs. `home` resolves a key path that begins with "~/". Fails only when the rewrite
  // fails.
  core::Result<Environment> environment(const std::filesystem::path &state_dir,
                                        const std::optional<std::filesystem::path> &home) const;
};

// `text` as a double-quoted git configuration value (backslashes and double quotes escaped).
std::string git_quote(std::string_view text);

} // namespace shell_identity
