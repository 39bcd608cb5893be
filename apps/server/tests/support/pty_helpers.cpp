/*
 * Drives a PTY from the test's own thread, without an event loop. read_until and read_to_end
 * repeat read_some, which writes queued input, waits briefly for output and appends what it reads,
 * while wait_exit and close_fully poll the process between short sleeps. These loops are bounded
 * by steady-clock deadlines, so a shell that hangs ends in a result or a failed assertion. The
 * descriptor and child lists are read from /proc.
 */
#include "apps/server/tests/support/pty_helpers.h"

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/server/terminal_host/process/proc.h"

namespace terminal_host::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "calloverdine-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  // Symbolic links are resolved, so the path compares equal to the working directory the kernel
  // reports for a process started here.
  path_ = fs::canonical(pattern);
}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// One read pass; false once the output has ended.
bool read_some(sessions::PtyProcess &pty, std::string &output, Clock::time_point deadline) {
  auto flushed = pty.flush_input();
  EXPECT_TRUE(flushed.ok()) << (flushed.ok() ? "" : flushed.error().report());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  struct pollfd p {
    pty.master(), POLLIN, 0
  };
  // The wait is cut to 50 ms so that queued input is flushed again even while the shell prints
  // nothing: with 3 s left it waits 50 ms, with 20 ms left 20, past the deadline 0. A timeout or
  // an interrupted poll returns true, since the output has not ended.
  if (::poll(&p, 1, static_cast<int>(std::clamp<long>(left.count(), 0, 50))) <= 0) return true;
  char buf[16384];
  const ssize_t n = ::read(pty.master(), buf, sizeof buf);
  if (n > 0) {
    output.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Any other failure counts as the end, as does a read of 0: Linux gives EIO on the master once
  // the last slave descriptor is closed.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  pty.set_output_ended();
  return false;
}

} // namespace

bool read_until(sessions::PtyProcess &pty, std::string &output, const std::string &needle,
                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The whole text is searched, so a needle split over two reads is found, and one left from an
  // earlier call matches at once.
  while (output.find(needle) == std::string::npos) {
    if (Clock::now() >= deadline || !read_some(pty, output, deadline)) {
      return output.find(needle) != std::string::npos;
    }
  }
  return true;
}

std::string read_to_end(sessions::PtyProcess &pty, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string output;
  while (Clock::now() < deadline && read_some(pty, output, deadline)) {
  }
  return output;
}

bool wait_exit(sessions::PtyProcess &pty, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto seen = pty.poll_exit();
    // A failed poll gives the same false as a timeout.
    if (!seen.ok()) return false;
    if (pty.exit()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void close_fully(sessions::PtyProcess &pty) {
  pty.begin_close();
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto done = pty.finish_close();
    ASSERT_TRUE(done.ok()) << done.error().report();
    if (*done) return;
    ASSERT_LT(Clock::now(), deadline) << "the close did not finish";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

sessions::SpawnOptions command_options(std::vector<std::string> argv) {
  sessions::SpawnOptions options;
  options.size = {24, 80, 0, 0};
  options.input_capacity = 1 << 16;
  options.startup_argv = std::move(argv);
  return options;
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR *dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  // The listing opens a descriptor of its own, which is left out of the result.
  const int own = ::dirfd(dir);
  while (const struct dirent *entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  std::error_code ec;
  // The kernel lists children under the thread that created them, so every thread's list is read.
  for (const auto &task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t pid;
    while (in >> pid)
      children.push_back(pid);
  }
  return children;
}

bool process_ended(pid_t pid) { return process::adopted_has_exited(pid, -1); }

} // namespace terminal_host::test
