#include "apps/server/terminal_host/kamal/config_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "apps/server/terminal_host/no_follow/no_follow.h"
#include "core/kamal/rules.h"
#include "core/text/fit_text.h"

namespace terminal_host::kamal {

std::vector<core::kamal::KamalFile> read_config_files(DIR *listing) {
  std::vector<std::string> names;
  while (const dirent *entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (core::is_valid_utf8(name) && core::kamal::is_config_file(name)) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxConfigFiles) names.resize(kMaxConfigFiles);

  std::vector<core::kamal::KamalFile> files;
  std::size_t total = 0;
  for (const auto &name : names) {
    // Opened in the very folder listed, whatever its path leads to by now.
    auto opened = no_follow::open_at(::dirfd(listing), name, false);
    if (!opened.ok()) continue;
    const int fd = opened->get();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string text;
    char buffer[16384];
    bool failed = false;
    while (text.size() <= kConfigFileLimit) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    if (failed || text.size() > kConfigFileLimit || !core::is_valid_utf8(text)) continue;
    total += text.size();
    if (total > kConfigTotalLimit) break;
    files.push_back({"config/" + name, std::move(text)});
  }
  return files;
}

} // namespace terminal_host::kamal
