/*
 * Reads the deploy files of an already open folder, turning each refusal into a sentence for the
 * user instead of failing as a whole. `names_to_read` picks the names and their reading order, and
 * `read_config_files` opens each one relative to the folder's descriptor, checks what was opened
 * and reads it within the limits. The reading order decides which files survive those limits; the
 * result is sorted by path afterwards. `listing` is read from its current position and is not
 * closed here.
 */
#include "apps/server/terminal_host/kamal/config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "apps/server/terminal_host/no_follow/no_follow.h"
#include "core/kamal/rules.h"
#include "core/text/fit_text.h"

namespace terminal_host::kamal {
namespace {

// The main deploy files, read before any other: the file the project is found by is never the one
// a bound leaves out.
bool main_file(std::string_view name) { return name == "deploy.yml" || name == "deploy.yaml"; }

// The deploy file names of the listing to read, main files first, then the others in byte order;
// `more` counts the names past kMaxConfigFiles. Only that many names are ever held, however many
// the folder lists.
std::vector<std::string> names_to_read(DIR *listing, std::size_t &more) {
  std::vector<std::string> mains;
  std::priority_queue<std::string> others; // the smallest names, the largest of them on top
  std::size_t seen = 0;
  while (const dirent *entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // Names skipped here are not counted in `seen`, so they show up neither in `more` nor in a
    // diagnostic.
    if (!core::is_valid_utf8(name) || !core::kamal::is_config_file(name)) continue;
    ++seen;
    if (main_file(name)) {
      mains.emplace_back(name);
      continue;
    }
    if (others.size() < kMaxConfigFiles) {
      // Once the heap is full, a smaller name pushes out the largest one held. With room for two,
      // "b" and "c" become "a" and "b" when "a" arrives.
      others.emplace(name);
    } else if (name < others.top()) {
      others.pop();
      others.emplace(name);
    }
  }
  // Plain byte order would put "deploy.yaml" first, because "a" sorts before "m".
  std::sort(mains.begin(), mains.end(), [](const std::string &a, const std::string &b) {
    return a == "deploy.yml" && b != "deploy.yml";
  });
  std::vector<std::string> rest;
  while (!others.empty()) {
    rest.push_back(others.top());
    others.pop();
  }
  // The heap gives up its largest name first, so the list is turned round to ascending order.
  std::reverse(rest.begin(), rest.end());
  std::vector<std::string> names = std::move(mains);
  for (auto &name : rest) {
    if (names.size() == kMaxConfigFiles) break;
    names.push_back(std::move(name));
  }
  // With one main file and 70 others, `seen` is 71 and 64 names are kept, which leaves 7.
  more = seen - names.size();
  return names;
}

} // namespace

ConfigFiles read_config_files(DIR *listing) {
  std::size_t more = 0;
  const std::vector<std::string> names = names_to_read(listing, more);

  ConfigFiles out;
  const auto left_out = [&out](const std::string &name, std::string_view why) {
    out.diagnostics.push_back(fmt::format("config/{} is left out: {}.", name, why));
  };
  std::size_t total = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string &name = names[i];
    // Opened in the very folder listed, whatever its path leads to by now.
    auto opened = no_follow::open_at(::dirfd(listing), name, false);
    if (!opened.ok()) {
      // The file is already refused; this second look only chooses the wording of the reason.
      struct stat link {};
      const bool is_link = ::fstatat(::dirfd(listing), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISLNK(link.st_mode);
      left_out(name, is_link ? std::string("it is a symbolic link, and links are not followed")
                             : fmt::format("it could not be opened ({})", opened.error().joined(": ")));
      continue;
    }
    const int fd = opened->get();
    struct stat st {};
    // Asked of the open descriptor, not the name, so the file checked is the very file read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      left_out(name, "it is not a regular file");
      continue;
    }
    std::string text;
    char buffer[16384];
    int failed = 0;
    // Reading goes on until the limit is passed, which tells a file of exactly 256 KiB from a
    // larger one. At most one buffer beyond the limit is held, even if the file grows meanwhile.
    while (text.size() <= kConfigFileLimit) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = errno;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    if (failed != 0) {
      left_out(name, fmt::format("it could not be read ({})", std::strerror(failed)));
      continue;
    }
    if (text.size() > kConfigFileLimit) {
      left_out(name, fmt::format("it is larger than {} KiB", kConfigFileLimit / 1024));
      continue;
    }
    if (!core::is_valid_utf8(text)) {
      left_out(name, "it is not UTF-8 text");
      continue;
    }
    // Only files that passed the checks above count towards the total.
    total += text.size();
    if (total > kConfigTotalLimit) {
      out.diagnostics.push_back(fmt::format(
          "config/{} and every deploy file after it ({} in all) are left out: together the "
          "deploy files pass {} MiB.",
          name, names.size() - i, kConfigTotalLimit / (1024 * 1024)));
      break;
    }
    out.files.push_back({"config/" + name, std::move(text)});
  }
  if (more > 0) {
    out.diagnostics.push_back(fmt::format(
        "Only {} deploy files are read: {} more in config are left out.", kMaxConfigFiles, more));
  }
  // Reading order differs from path order: "config/deploy.production.yml" sorts before
  // "config/deploy.yml", though the latter is read first.
  std::sort(out.files.begin(), out.files.end(),
            [](const core::kamal::KamalFile &a, const core::kamal::KamalFile &b) {
              return a.path < b.path;
            });
  return out;
}

} // namespace terminal_host::kamal
