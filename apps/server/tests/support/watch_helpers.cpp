/*
 * Gives watcher tests real inotify behaviour with failures they can switch on, plus event bytes,
 * repositories and waiting. FakeKernel passes calls on to a real instance unless a switch refuses
 * them, so its descriptor and watches are genuine. That is why kernel_watches() can find them in
 * /proc, usually polled through eventually().
 */
#include "apps/server/tests/support/watch_helpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace host_test {

FakeKernel::FakeKernel() {
  auto real = terminal_host::repository::watch::inotify::open_inotify();
  EXPECT_TRUE(real.ok());
  real_ = std::move(*real);
}

int FakeKernel::add_watch(const std::filesystem::path &folder) {
  const int n = ++adds;
  // Refused adds are counted too and never reach the kernel: with no_space_from at 3, adds 1 and 2
  // pass and all later ones fail.
  if (no_space_from > 0 && n >= no_space_from) return -ENOSPC;
  return real_->add_watch(folder);
}

void FakeKernel::remove_watch(int wd) {
  ++removes;
  real_->remove_watch(wd);
}

ssize_t FakeKernel::read(std::span<std::byte> into) {
  if (fail_reads) return -EIO;
  return real_->read(into);
}

std::vector<std::byte> event(int wd, std::uint32_t mask, const std::string &name) {
  // The name is padded with zero bytes to a multiple of 16, with at least one as terminator: 5
  // characters take 16 bytes, 16 take 32.
  const std::size_t len = name.empty() ? 0 : (name.size() / 16 + 1) * 16;
  inotify_event header{};
  header.wd = wd;
  header.mask = mask;
  header.len = static_cast<std::uint32_t>(len);
  std::vector<std::byte> out(sizeof header + len);
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + sizeof header, name.data(), name.size());
  return out;
}

std::vector<std::byte> operator+(std::vector<std::byte> a, const std::vector<std::byte> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void make_git_folder(const std::filesystem::path &worktree, const std::string &branch) {
  std::filesystem::create_directories(worktree / ".git" / "refs" / "heads");
  std::ofstream(worktree / ".git" / "HEAD") << "ref: refs/heads/" << branch << "\n";
}

std::filesystem::path committed_repo(GitFixture &fixture) {
  fixture.git("init -q r");
  fixture.write("r/src/a.txt", "a\n");
  fixture.git("add -A", "r");
  fixture.git("commit -q -m first", "r");
  return std::filesystem::canonical(fixture.folder() / "r");
}

bool kernel_watches(const std::filesystem::path &folder) {
  namespace fs = std::filesystem;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  std::ostringstream wanted;
  // fdinfo prints inodes in hex; the trailing space keeps 1a from matching 1ab.
  wanted << "ino:" << std::hex << st.st_ino << " ";
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_error;
    // A descriptor closed meanwhile yields an empty path and is skipped.
    if (fs::read_symlink(it->path(), link_error).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + it->path().filename().string());
    for (std::string line; std::getline(info, line);)
      if (line.find(wanted.str()) != std::string::npos) return true;
  }
  return false;
}

bool eventually(const std::function<bool()> &done) {
  // The steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

} // namespace host_test
