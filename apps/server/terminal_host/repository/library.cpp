#include "apps/server/terminal_host/repository/library.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "apps/server/terminal_host/repository/worker/worker.h"

namespace terminal_host::repository {

// One cache for every open repository of the process (the library has no cache of its own per
// repository): in a worker, one job at a time; in the host, the jobs run in its own threads.
constexpr ssize_t kObjectCacheBytes = 24 * 1024 * 1024;

void use_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    git_libgit2_opts(GIT_OPT_SET_CACHE_MAX_SIZE, kObjectCacheBytes);
  });
}

namespace {
std::atomic<std::uint64_t> OUT_OF_MEMORY{0};
} // namespace

core::Error library_error(int code) {
  const git_error *last = git_error_last();
  if (last != nullptr && last->klass == GIT_ERROR_NOMEMORY) {
    OUT_OF_MEMORY.fetch_add(1);
    return core::Error("the git library ran out of memory").context(worker::kTooLarge);
  }
  if (last != nullptr && last->message != nullptr && *last->message != '\0') {
    return core::Error(last->message);
  }
  return core::make_error("the git library failed with code {}", code);
}

std::uint64_t out_of_memory_count() { return OUT_OF_MEMORY.load(); }

core::Status check(int code) {
  if (code >= 0) return core::ok();
  return library_error(code);
}

std::string hex(const git_oid &id) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof text, &id);
  return text;
}

} // namespace terminal_host::repository
