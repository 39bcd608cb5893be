#pragma once
// The two sides of one file prepared for comparison, as git stores them: an object's bytes as
// they are, a file on disk passed through the repository's conversion rules (line endings and
// the like; configured filter programs are hidden when the repository is opened), a link as its
// target. One pair serves a whole listing and keeps its memory between files. Blocking.

#include <git2.h>

#include <string>
#include <string_view>

#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/repository/disk.h"
#include "core/error/result.h"

namespace terminal_host::repository {

namespace diff {
// Bytes within this many from the start are looked at for a NUL.
inline constexpr std::size_t kBinaryProbe = 8000;
// True when a NUL byte stands among the first 8000 bytes.
bool is_binary(std::string_view bytes);
} // namespace diff

class Side {
public:
  // An object of the repository; a failure is the library's.
  core::Status load_object(git_repository *repo, const git_oid &id);
  // A file on disk at `path` beneath the worktree, no larger than `limit`, in its stored form.
  core::Status load_disk(git_repository *repo, const WorktreeFolder &folder, std::string_view path,
                         Kind kind, std::size_t limit);
  void clear();

  bool present() const { return present_; }
  std::string_view bytes() const;

private:
  repository::Blob blob_;
  std::string owned_;
  bool present_ = false;
};

// Whether the repository's attributes mark the path as not compared line by line ("-diff",
// "binary").
bool marked_binary(git_repository *repo, std::string_view path);

// The id git gives a blob of these bytes.
core::Result<git_oid> blob_id(std::string_view bytes);

} // namespace terminal_host::repository
