#pragma once
// Reading a Kamal project's deploy files for a window: every file of the project's config folder
// whose name is a deploy file's, read through no link, only when it is a regular file of UTF-8
// text within the limits. The files are the project's own, so outside input. Blocking.

#include <dirent.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/kamal/records.h"

namespace terminal_host::kamal {

inline constexpr std::size_t kMaxConfigFiles = 64;
inline constexpr std::size_t kConfigFileLimit = 256 * 1024;
inline constexpr std::size_t kConfigTotalLimit = 2 * 1024 * 1024;

struct ConfigFiles {
  // In byte order of their paths.
  std::vector<core::kamal::KamalFile> files;
  // What was left out and why, one sentence each.
  std::vector<std::string> diagnostics;
};

// The deploy files of the open config folder `listing`, as "config/<name>" with their texts. The
// main deploy file ("deploy.yml", then "deploy.yaml") is read first, then the others in byte order
// of their names: at most kMaxConfigFiles names in all; a file that is a link or no regular file,
// unreadable, larger than kConfigFileLimit or not UTF-8 is left out; reading stops at the file
// that would bring the texts past kConfigTotalLimit. Every file left out is said in a diagnostic.
ConfigFiles read_config_files(DIR *listing);

} // namespace terminal_host::kamal
