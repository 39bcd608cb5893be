#pragma once
// The files a fuzz target of a repository or project reader writes its input into: a folder made
// once per run, and whole files. A run that cannot set up its input has nothing to say, so any
// failure here ends it.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz_scratch {

// A new empty folder under /tmp whose name starts with `prefix`.
inline std::filesystem::path make_folder(std::string_view prefix) {
  std::string name = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) std::abort();
  return name;
}

// `path` holds exactly `bytes`.
inline void put(const std::filesystem::path &path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    std::abort();
  ::close(fd);
}

} // namespace fuzz_scratch
