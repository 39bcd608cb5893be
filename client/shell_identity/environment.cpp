// The environment a shell identity gives new shells, and the generated git configuration.

#include "client/shell_identity/shell_identity.h"
#include "client/storage/atomic_write.h"
#include "core/storage/file_io.h"
#include "core/log/log.h"
#include "core/text/fit_text.h"

namespace shell_identity {
namespace {

const core::log::Target kLog("shell_identity");

std::string text_of(const std::filesystem::path &path) { return core::lossy_utf8(path.native()); }

// The key path resolved against the home folder, in apostrophes for the shell.
std::string ssh_command(std::string_view ssh_key,
                        const std::optional<std::filesystem::path> &home) {
  std::string path(ssh_key);
  if (home && ssh_key.starts_with("~/")) path = text_of(*home / ssh_key.substr(2));
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return fmt::format("ssh -i {} -o IdentitiesOnly=yes", quoted);
}

// The user's own settings are included first so the identity's lines after them win.
std::string gitconfig_text(const ShellIdentity &identity,
                           const std::optional<std::filesystem::path> &home) {
  std::string text = "[include]\n\tpath = ~/.gitconfig\n\tpath = ~/.config/git/config\n";
  if (identity.ssh_key) {
    text += "[core]\n\tsshCommand = " + git_quote(ssh_command(*identity.ssh_key, home)) + "\n";
  }
  if (identity.git.name || identity.git.email) text += "[user]\n";
  if (identity.git.name) text += "\tname = " + git_quote(*identity.git.name) + "\n";
  if (identity.git.email) text += "\temail = " + git_quote(*identity.git.email) + "\n";
  return text;
}

} // namespace

std::string git_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

core::Result<Environment>
ShellIdentity::environment(const std::filesystem::path &state_dir,
                           const std::optional<std::filesystem::path> &home) const {
  Environment env{{"CALLOVERDINE_STATE_DIR", text_of(state_dir)}};
  if (own_gh_login) env.emplace_back("GH_CONFIG_DIR", text_of(state_dir / "gh"));
  if (own_claude_code_login) env.emplace_back("CLAUDE_CONFIG_DIR", text_of(state_dir / "claude"));
  if (!ssh_key && !git.name && !git.email) return env;

  const std::filesystem::path gitconfig = state_dir / "gitconfig";
  const std::string text = gitconfig_text(*this, home);
  // Any read failure only leads to a rewrite; an equal file is left alone (shells starting
  // together then all skip the write).
  const core::Result<std::string> current = storage::read_file(gitconfig);
  if (!current.ok() || *current != text) {
    const storage::WriteOutcome written = TRY(storage::atomic_write(gitconfig, text));
    if (written.folder_sync_warning) {
      kLog.warn("{}", written.folder_sync_warning->joined());
    }
  }
  env.emplace_back("GIT_CONFIG_GLOBAL", text_of(gitconfig));
  return env;
}

} // namespace shell_identity
