#pragma once
// The kernel calls of the host's watcher behind a seam: the real inotify instance, or a stand-in
// that tests wrap around it to inject ENOSPC, read errors and made-up event buffers. And the watch
// budget, a quarter of the kernel's per-user limit.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/error/result.h"

namespace terminal_host::repository::watch::inotify {

// IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
// IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK.
inline constexpr std::uint32_t kMask = 0x05000FCE;

class Kernel {
public:
  virtual ~Kernel() = default;
  // The descriptor to wait on for readable events.
  virtual int fd() const = 0;
  // A watch descriptor, or minus the errno.
  virtual int add_watch(const std::filesystem::path &folder) = 0;
  virtual void remove_watch(int wd) = 0;
  // Bytes read (0 or more), or minus the errno.
  virtual ssize_t read(std::span<std::byte> into) = 0;
};

// A fresh inotify instance (non-blocking, closed on exec).
core::Result<std::unique_ptr<Kernel>> open_inotify();

// The budget from the text of "/proc/sys/fs/inotify/max_user_watches" (none when unreadable):
// a quarter of the limit, at most 100000; 2048 when the text is not a number.
std::uint64_t budget_from(std::optional<std::string_view> limit_text);
// The budget of this host.
std::uint64_t host_budget();

} // namespace terminal_host::repository::watch::inotify
