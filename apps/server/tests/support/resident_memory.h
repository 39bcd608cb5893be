#pragma once
// What the memory tests need of the build and of a process: whether the allocator is the C
// library's (arenas and trims) or AddressSanitizer's own, which has neither, and how much memory
// a process holds.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CALLOVERDINE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CALLOVERDINE_ASAN 1
#endif

namespace terminal_host::test {

// The resident memory of process `pid` (this one when 0), in bytes; 0 when it cannot be read.
// It allocates nothing, so that reading it leaves the heap as it was.
inline long resident_bytes(pid_t pid = 0) {
  char path[64];
  if (pid == 0) {
    std::snprintf(path, sizeof path, "/proc/self/statm");
  } else {
    std::snprintf(path, sizeof path, "/proc/%ld/statm", static_cast<long>(pid));
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  long pages = 0, resident = 0;
  if (std::sscanf(text, "%ld %ld", &pages, &resident) != 2) return 0;
  return resident * ::sysconf(_SC_PAGESIZE);
}

} // namespace terminal_host::test
