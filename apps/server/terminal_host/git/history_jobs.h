#pragma once
// A history's reads of its repository through the git library, each a job for a repository
// worker: the refs, a fresh reading of them compared with the one an index holds, a stretch of
// the walk, the texts of commits, and whether a text names a commit. A repository whose files
// make the library crash or wait for ever then costs that history an error ("The repository
// could not be read"). Each is awaited on the event loop, with the owner the history's jobs are
// counted against.
//
// A worker keeps nothing between jobs, so the walk goes in stretches: each job walks from the
// tips again, passes over the commits handed out before (the last of which must be the same
// commit again) and hands out the next ones a chunk to a line.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apps/server/terminal_host/git/history_row.h"
#include "apps/server/terminal_host/git/lazy_walk.h"
#include "apps/server/terminal_host/git/object_id.h"
#include "apps/server/terminal_host/git/refresh.h"
#include "apps/server/terminal_host/git/refs.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/error/result.h"
#include "graph-lanes/commits.h"

namespace terminal_host::git::jobs {

extern const repository::worker::Job kRefsJob;
extern const repository::worker::Job kRefsNamedJob;
extern const repository::worker::Job kCompareJob;
extern const repository::worker::Job kWalkJob;
extern const repository::worker::Job kTextsJob;
extern const repository::worker::Job kNamedJob;

// What a walk gave since its start failed: the walk's error, once the commits before it are
// handed out.
inline constexpr char kWalkChanged[] = "The history changed while it was walked.";

using repository::worker::Asker;

// The refs of the repository at `git_folder` for a history scoped to `scope` (refresh::read_refs).
boost::asio::awaitable<core::Result<refresh::Refs>>
read_refs(std::filesystem::path git_folder, std::vector<std::string> scope, Asker asker);

// A fresh reading of the refs and how it differs from `held` (refresh::compare).
boost::asio::awaitable<core::Result<std::pair<refresh::Refs, refresh::Change>>>
compare(std::filesystem::path git_folder, std::vector<std::string> scope, refresh::Refs held,
        refresh::Limits limits, Asker asker);

// One chunk of a walk: what one `HistoryWalker::next` call of at most 4096 gave.
using Chunk = graph_lanes::index::Commits<ObjectId>;

// How a stretch of a walk ended.
struct Stretch {
  bool ended = false;                // the walk is complete after the chunks handed out
  std::optional<std::string> failed; // the walk's error after them, for a person
};

// Walks from `tips`, passes over the first `skip` commits (the last of which is `after`), and
// hands the next chunks of `chunk` commits to `each` until `most` commits are handed out or the
// walk ends. A chunk that ended the walk or failed it is handed out even when empty. Fails when
// the job could not be done (the repository could not be read). `each` is called on the loop.
boost::asio::awaitable<core::Result<Stretch>>
walk(std::filesystem::path git_folder, std::vector<ObjectId> tips, std::uint64_t skip,
     std::optional<ObjectId> after, std::uint64_t chunk, std::uint64_t most,
     std::function<void(Chunk)> each, Asker asker);

// The texts of `ids` (blank for a commit that cannot be read).
boost::asio::awaitable<core::Result<std::unordered_map<ObjectId, index::Text, ObjectIdHash>>>
read_texts(std::filesystem::path git_folder, std::vector<ObjectId> ids, Asker asker);

// The commits of every branch, remote branch and tag whose name a find's `text` (trimmed and
// lower-cased) is part of (refresh::commits_named), distinct and sorted.
boost::asio::awaitable<core::Result<std::vector<ObjectId>>>
commits_named(std::filesystem::path git_folder, std::string text, Asker asker);

// Whether `text` names exactly one object of the repository, and it is a commit; false when that
// cannot be told.
boost::asio::awaitable<bool> names_a_commit(std::filesystem::path git_folder, std::string text,
                                            Asker asker);

} // namespace terminal_host::git::jobs
