#pragma once
// The whole texts of one file for a side-by-side comparison: as HEAD, the index and the disk
// have it in a worktree, or on both sides of a commit or branch diff; and the bytes of files as
// HEAD has them. A side over 1 MiB, or texts over 12 MiB once written as JSON, give the
// too-large mark; a NUL among a side's first 8000 bytes the binary mark. Blocking.

#include <git2.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/server/terminal_host/repository/commit.h"
#include "apps/server/terminal_host/repository/disk.h"
#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/error/result.h"
#include "core/events/worktree_events.h"
#include "core/worktrees/records.h"

namespace terminal_host::repository {

inline constexpr std::size_t kSideLimit = 1048576;
inline constexpr std::size_t kTextsJsonLimit = 12582912;

// The bytes a text takes inside a JSON string.
std::size_t json_size(std::string_view text);

// One worktree's files read against one index snapshot and one HEAD tree.
class Reader {
public:
  // Fails for a bare repository and with "read the worktree's index".
  static core::Result<Reader> of(repository::Repository repo);

  // `path` is relative to the top of the worktree and resolved beneath it without links.
  core::Result<core::worktrees::FileTexts> texts(std::string_view path);

private:
  Reader(repository::Repository repo, WorktreeFolder folder, repository::Index index,
         std::optional<git_oid> head_tree);

  repository::Repository repo_;
  WorktreeFolder folder_;
  repository::Index index_;
  std::optional<git_oid> head_tree_;
};

namespace commit {
// The two texts of a file of a commit or branch diff; the shown side stands as both the index
// and the disk side.
core::Result<core::worktrees::FileTexts> texts(git_repository *repo, const Trees &trees,
                                               std::string_view path);
} // namespace commit

namespace diff {
// One event per path, in order, until the asker's stop flag is seen; a failed read carries its
// error. Read in a repository worker: one that dies or stops making progress gives the paths it
// did not answer its error ("The repository could not be read: ...").
boost::asio::awaitable<std::vector<core::shared::event::WorktreeTexts>>
texts(std::uint32_t diff, std::filesystem::path worktree, std::vector<std::string> paths,
      worker::Asker asker);
boost::asio::awaitable<std::vector<core::shared::event::WorktreeTexts>>
commit_texts(std::uint32_t diff, std::filesystem::path worktree, commit::Trees trees,
             std::vector<std::string> paths, worker::Asker asker);
} // namespace diff

// The job that reads both kinds of texts, for the workers' table.
extern const worker::Job kTextsJob;

// The bytes of each path (relative to `folder`) as HEAD has it, in order; none when any of them
// is not a file at HEAD or anything fails.
std::optional<std::vector<std::pair<std::string, std::string>>>
head_bytes(const std::filesystem::path &folder, const std::vector<std::string> &paths);

} // namespace terminal_host::repository
