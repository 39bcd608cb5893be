#pragma once
// Helpers for tests of the host's watcher: a kernel stand-in around a real inotify instance that
// can refuse watches or reads on demand, and made-up event buffers.

#include <sys/inotify.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/server/terminal_host/repository/watch/inotify/kernel.h"
#include "apps/server/tests/support/git_fixture.h"

namespace host_test {

class FakeKernel final : public terminal_host::repository::watch::inotify::Kernel {
public:
  FakeKernel();
  int fd() const override { return real_->fd(); }
  int add_watch(const std::filesystem::path &folder) override;
  void remove_watch(int wd) override;
  ssize_t read(std::span<std::byte> into) override;

  // From the n-th add on (counting from 1), adds fail with ENOSPC; 0 never.
  std::atomic<int> no_space_from{0};
  // Reads fail with EIO.
  std::atomic<bool> fail_reads{false};
  std::atomic<int> adds{0};
  std::atomic<int> removes{0};

private:
  std::unique_ptr<terminal_host::repository::watch::inotify::Kernel> real_;
};

// One inotify event record as the kernel lays it out.
std::vector<std::byte> event(int wd, std::uint32_t mask, const std::string &name = "");
std::vector<std::byte> operator+(std::vector<std::byte> a, const std::vector<std::byte> &b);

// A folder with a git folder that the watcher's git-file rules read: HEAD naming `branch`.
void make_git_folder(const std::filesystem::path &worktree, const std::string &branch = "main");

// A repository "r" in the fixture's folder with src/a.txt committed on main; its canonical path.
std::filesystem::path committed_repo(GitFixture &fixture);

// Whether an inotify instance of this process has a kernel watch on the folder (from
// /proc/self/fdinfo), so a test can wait until a watch is really in place.
bool kernel_watches(const std::filesystem::path &folder);
// Polls `done` until it holds or a minute passes (a hang guard, not a measure).
bool eventually(const std::function<bool()> &done);

} // namespace host_test
