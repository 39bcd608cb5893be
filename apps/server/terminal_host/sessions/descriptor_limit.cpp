// Raising the open-file limit so that every terminal's descriptors fit.

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "apps/server/terminal_host/sessions/manager.h"

namespace terminal_host::sessions {

namespace {

// Caps only what this code raises the soft limit to; a soft limit already higher is left alone.
constexpr rlim_t kMostDescriptors = 24096;

std::mutex &limit_lock() {
  static std::mutex lock;
  return lock;
}

rlim_t saturating_add(rlim_t a, rlim_t b) {
  // Subtracting first cannot wrap, while a + b could wrap before it was compared.
  return a > std::numeric_limits<rlim_t>::max() - b ? std::numeric_limits<rlim_t>::max() : a + b;
}

// The descriptors open now (the listing's own included); none when they cannot be listed.
std::optional<rlim_t> open_descriptors() {
  DIR *dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  rlim_t count = 0;
  while (const dirent *entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

} // namespace

bool prepare_readiness_capacity(std::uint32_t terminal_limit) {
  // The limit belongs to the whole process: without the lock, a caller holding an older reading
  // could set a lower target over a higher one.
  std::lock_guard lock(limit_lock());
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const std::optional<rlim_t> open = open_descriptors();
  if (!open) return false;
  // With 20 descriptors open, 100 terminals want 20 + 200 + 64 = 284.
  const rlim_t wanted =
      saturating_add(saturating_add(*open, saturating_add(terminal_limit, terminal_limit)), 64);
  const rlim_t target = std::min({limit.rlim_max, wanted, kMostDescriptors});
  if (limit.rlim_cur < target) {
    // The hard limit goes back unchanged, since an unprivileged process cannot raise it again.
    rlimit raised{target, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = target;
  }
  // Measured against `wanted`, not `target`: wanting 284 under a hard limit of 256 raises to 256
  // and still gives false.
  return wanted <= limit.rlim_cur;
}

} // namespace terminal_host::sessions
