#include "apps/server/terminal_host/repository/library.h"

#include <fmt/format.h>

#include <mutex>

namespace terminal_host::repository {

// One cache for every open repository of the process (the library has no cache of its own per
// repository): four repository jobs and two history jobs run at once, each allowed about 4 MiB of
// parsed objects.
constexpr ssize_t kObjectCacheBytes = 24 * 1024 * 1024;

void use_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    git_libgit2_opts(GIT_OPT_SET_CACHE_MAX_SIZE, kObjectCacheBytes);
  });
}

core::Error library_error(int code) {
  const git_error *last = git_error_last();
  if (last != nullptr && last->message != nullptr && *last->message != '\0') {
    return core::Error(last->message);
  }
  return core::make_error("the git library failed with code {}", code);
}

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
