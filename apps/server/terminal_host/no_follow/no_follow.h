#pragma once
// Opening paths that a client or a run names without ever following a symbolic link: every
// component is opened by itself, relative to the folder before it, with O_NOFOLLOW, so a link
// anywhere on the way fails (ELOOP) instead of leading elsewhere, and a special file is never
// waited on (O_NONBLOCK) or made the controlling terminal (O_NOCTTY). Descriptors are
// close-on-exec and none is left open on any path through these calls.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"
#include "core/storage/unique_fd.h"

namespace terminal_host::no_follow {

// Opens `name` (one component, no "/") relative to the folder `dir` (borrowed) read-only; with
// `directory` only a folder opens. The operating system's error comes back unchanged (ELOOP for
// a link, ENOTDIR for a non-folder where a folder is required); a name holding a zero byte fails
// with an invalid-argument error "a name holds a zero byte".
core::Result<storage::UniqueFd> open_at(int dir, std::string_view name, bool directory);

// Opens `components` one after another from the folder `dir` (taken over and closed in every
// case), every component but the last as a folder; `last_directory` asks the same of the last.
// The first failure comes back unchanged. No components gives back `dir` itself.
core::Result<storage::UniqueFd> open_within(storage::UniqueFd dir,
                                            const std::vector<std::string>& components,
                                            bool last_directory);

// Opens the folder that holds the last component of `relative` ("a/b/c" opens "a/b", "c" a copy
// of `dir`) from the folder `dir` (borrowed), every folder on the way as `open_within` does, and
// puts the last component in `name`. A path with an empty, "." or ".." component fails with an
// invalid-argument error "a path must name a file beneath its folder", so whatever opens lies
// beneath `dir`.
core::Result<storage::UniqueFd> open_parent(int dir, std::string_view relative, std::string& name);

// The whole text of the regular file `path`, its last component opened as `open_at` opens one (a
// link there fails with ELOOP, a FIFO is never waited on). Anything but a regular file fails with
// "not a regular file", a file of more than `limit` bytes with "the file is larger than <limit>
// bytes": a repository's small files (HEAD, a worktree's "gitdir" or "locked") are read this way
// wherever the host meets them, so a hostile one costs one bounded read.
core::Result<std::string> read_small(const std::filesystem::path &path, std::size_t limit);

} // namespace terminal_host::no_follow
