/*
 * Wraps the inotify system calls and works out how many watches the host may use. Failures come
 * back as negative errno values, which lets one return value carry either a result or the reason.
 * The budget is read from the kernel's limit file and falls back to a fixed number when the text
 * cannot be used.
 */
#include "apps/server/terminal_host/repository/watch/inotify/kernel.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace terminal_host::repository::watch::inotify {

namespace {

// Owns the descriptor and closes it, which also drops the kernel's watches on it.
class Inotify final : public Kernel {
public:
  explicit Inotify(int fd) : fd_(fd) {}
  ~Inotify() override { ::close(fd_); }
  int fd() const override { return fd_; }
  int add_watch(const std::filesystem::path &folder) override {
    const std::string &text = folder.native();
    // `c_str()` would end at the NUL and a different, shorter path would be watched.
    if (text.find('\0') != std::string::npos) return -EINVAL;
    const int wd = ::inotify_add_watch(fd_, text.c_str(), kMask);
    return wd < 0 ? -errno : wd;
  }
  void remove_watch(int wd) override { ::inotify_rm_watch(fd_, wd); }
  ssize_t read(std::span<std::byte> into) override {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    return n < 0 ? -errno : n;
  }

private:
  int fd_;
};

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

} // namespace

core::Result<std::unique_ptr<Kernel>> open_inotify() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return core::Error::from_errno(errno).context("make an inotify instance");
  return std::unique_ptr<Kernel>(new Inotify(fd));
}

std::uint64_t budget_from(std::optional<std::string_view> limit_text) {
  constexpr std::uint64_t kFallback = 2048;
  if (!limit_text) return kFallback;
  std::string_view text = *limit_text;
  while (!text.empty() && white(text.front())) text.remove_prefix(1);
  while (!text.empty() && white(text.back())) text.remove_suffix(1);
  // `std::from_chars` does not accept a leading plus, so it is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return kFallback;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches numbers too large for 64 bits and text after the digits, such as "12 34".
  if (ec != std::errc() || end != text.data() + text.size()) return kFallback;
  // "8192" gives 2048, "399999" gives 99999 and "524288" is capped at 100000.
  return value >= 400000 ? 100000 : value / 4;
}

std::uint64_t host_budget() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  if (!in) return budget_from(std::nullopt);
  std::ostringstream text;
  // An empty file leaves the text empty, which gives the fallback.
  text << in.rdbuf();
  if (in.bad()) return budget_from(std::nullopt);
  return budget_from(text.str());
}

} // namespace terminal_host::repository::watch::inotify
