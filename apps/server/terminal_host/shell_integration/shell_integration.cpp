/*
 * Puts the shell start files on disk and works out how a bash or zsh is started so that it reads
 * them. Installing goes through the fixed file table, compares before it replaces, and hands back
 * the folder as a ShellIntegration. The launch step needs that value, since it builds the start
 * path below the same folder; the user's own setting of the variable it takes over is passed along
 * under a second name.
 */
#include "apps/server/terminal_host/shell_integration/shell_integration.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/text/fit_text.h"

namespace terminal_host::shell_integration {

namespace fs = std::filesystem;

namespace {

// Reads a whole file; nullopt when it cannot be read (the caller rewrites it then).
std::optional<std::string> read_whole(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Loops because one write may take fewer bytes than asked; a write of zero bytes is turned into
// EIO so the loop cannot spin forever.
core::Status write_whole(const fs::path &path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::Error::from_errno(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error number is taken before close, which may overwrite errno.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return core::Error::from_errno(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return core::Error::from_errno(errno);
  return core::ok();
}

core::Status install_file(const fs::path &folder, const StartFile &file) {
  const fs::path target = folder / file.path;
  if (!target.has_parent_path()) return core::Error("script has a folder");
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec)
    return core::Error::from_error_code(ec).context(fmt::format("create {}", parent.string()));

  // A file that is unreadable, not UTF-8 or different is replaced; an equal one is left alone,
  // so a daemon start writes nothing in the common case.
  if (std::optional<std::string> current = read_whole(target);
      current && core::is_valid_utf8(*current) && *current == file.text) {
    return core::ok();
  }
  // The sibling sits in the target's folder, so the rename stays on one file system:
  // calloverdine.zsh is written as calloverdine.new, and .zshenv, whose leading dot starts no
  // extension, as .zshenv.new.
  fs::path sibling = target;
  sibling.replace_extension("new");
  TRY(write_whole(sibling, file.text).context(fmt::format("write {}", sibling.string())));
  // The rename makes a shell starting meanwhile read either the whole old or the whole new file.
  if (::rename(sibling.c_str(), target.c_str()) != 0) {
    return core::Error::from_errno(errno).context(fmt::format("replace {}", target.string()));
  }
  return core::ok();
}

} // namespace

core::Result<ShellIntegration> ShellIntegration::install(const fs::path &folder) {
  for (const StartFile &file : kStartFiles)
    TRY(install_file(folder, file));
  return ShellIntegration{folder};
}

std::optional<Launch> launch_for(const ShellIntegration &integration, const fs::path &shell,
                                 const std::map<std::string, std::string> &environment) {
  const std::string name = shell.filename().string();
  if (!core::is_valid_utf8(name)) return std::nullopt;
  Launch launch;
  std::string variable, saved;
  fs::path start;
  if (name == "bash") {
    // --login keeps login_shell on, which the bash start file tests to choose the profile files
    // over ~/.bashrc.
    launch.args = {"--login", "--posix"};
    variable = "ENV";
    saved = "CALLOVERDINE_BASH_ENV";
    start = integration.folder / "bash" / "calloverdine.bash";
  } else if (name == "zsh") {
    variable = "ZDOTDIR";
    saved = "CALLOVERDINE_ZSH_ZDOTDIR";
    start = integration.folder / "zsh";
  } else {
    return std::nullopt;
  }
  // An empty value is passed on too, because the start files test whether the saved variable is
  // set, not whether it has text. With neither source set, nothing is saved and they unset the
  // variable.
  if (auto it = environment.find(variable); it != environment.end()) {
    launch.env.emplace_back(saved, it->second);
  } else if (const char *mine = std::getenv(variable.c_str())) {
    launch.env.emplace_back(saved, mine);
  }
  launch.env.emplace_back(variable, start.string());
  return launch;
}

} // namespace terminal_host::shell_integration
