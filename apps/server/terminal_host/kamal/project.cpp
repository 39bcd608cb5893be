#include "apps/server/terminal_host/kamal/project.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string_view>

#include "apps/server/terminal_host/repository/place.h"
#include "core/kamal/rules.h"
#include "core/text/fit_text.h"

namespace terminal_host::kamal {
namespace {

namespace fs = std::filesystem;

bool regular_file(const fs::path &path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISREG(st.st_mode);
}

// The candidate's config folder holds config/deploy.yml (a link to a file counts), or another
// deploy file that is itself a regular file (a link does not).
bool holds_config(const fs::path &candidate) {
  const fs::path config = candidate / "config";
  if (regular_file(config / "deploy.yml", true)) return true;
  DIR *dir = ::opendir(config.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent *entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (!core::is_valid_utf8(name) || !core::kamal::is_config_file(name)) continue;
    if (entry->d_type != DT_UNKNOWN) {
      found = entry->d_type == DT_REG;
    } else {
      found = regular_file(config / name, false);
    }
  }
  ::closedir(dir);
  return found;
}

} // namespace

std::optional<fs::path> project(const fs::path &given) {
  // "/srv/app/" and "/srv/app" are one folder: its parent is "/srv".
  const fs::path folder = given.has_filename() || !given.has_relative_path() ? given : given.parent_path();
  const auto root = repository::holding_folder(folder);
  fs::path candidate = folder;
  for (int tried = 0;;) {
    if (holds_config(candidate)) return candidate;
    if (!root || candidate == *root || !candidate.has_relative_path()) return std::nullopt;
    candidate = candidate.parent_path();
    if (++tried == kProjectClimb) return std::nullopt;
  }
}

std::optional<fs::path> project_program(const fs::path &project) {
  fs::path program = project / "bin/kamal";
  if (regular_file(program, true)) return program;
  return std::nullopt;
}

} // namespace terminal_host::kamal
