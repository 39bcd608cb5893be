#pragma once
// What the repository-worker tests share: workers from the built server program for one test,
// and the files that make the git library wait for ever (a FIFO where it reads).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/server_process.h"

namespace terminal_host::test {

// Workers from the built server program for one test; jobs run in the calling thread after it.
// `stall` is how long a worker may go without progress: short, so a stuck repository is given up
// quickly, or long, so that only something else can end it; it is never a bound on how fast a
// healthy repository must be read.
class Workers {
public:
  explicit Workers(std::chrono::milliseconds stall,
                   std::uint64_t memory = repository::worker::Settings{}.memory) {
    repository::worker::configure(repository::worker::Settings{
        .program = server_program(), .stall = stall, .memory = memory});
  }
  ~Workers() { repository::worker::configure({}); }
  Workers(const Workers &) = delete;
  Workers &operator=(const Workers &) = delete;
};

// A FIFO in place of whatever was at `path`.
inline void fifo_at(const std::filesystem::path &path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

inline void append(const std::filesystem::path &file, const std::string &text) {
  std::ofstream out(file, std::ios::app);
  out << text;
}

// The checkout at `at` with its objects packed and a FIFO in place of each pack's index.
inline void fifo_pack_indexes(host_test::GitFixture &git, const std::filesystem::path &at) {
  git.git("repack -adq", at);
  for (const auto &entry : std::filesystem::directory_iterator(at / ".git/objects/pack"))
    if (entry.path().extension() == ".idx") fifo_at(entry.path());
}

// A FIFO beside the checkout at `at`, named by its configuration under `section`.`key`
// ("include", "path" or "core", "excludesFile").
inline void fifo_in_config(const std::filesystem::path &at, const std::string &section,
                           const std::string &key) {
  const std::filesystem::path named = at.parent_path() / (at.filename().string() + "." + key);
  fifo_at(named);
  append(at / ".git/config", "[" + section + "]\n\t" + key + " = " + named.string() + "\n");
}

} // namespace terminal_host::test
