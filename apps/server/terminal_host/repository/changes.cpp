/*
 * Finds what a worktree has changed by running two library diffs, HEAD's tree against the index
 * and the index against the disk, whose callbacks fold each path into one sorted map.
 * changed_paths returns that map; file_changes walks it, reading each path's HEAD and disk
 * versions for its status, ids and line counts. The callbacks share a Walk, whose ended mark tells
 * a deliberate abort from a library failure. If the second diff fails on deep nesting, it is
 * repeated with untracked folders entered separately. to_row and totals turn the result into
 * records.
 */
#include "apps/server/terminal_host/repository/changes.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/repository/disk.h"
#include "apps/server/terminal_host/repository/line_counts.h"
#include "apps/server/terminal_host/repository/sides.h"
#include "core/text/fit_text.h"

namespace terminal_host::repository::changes {

namespace {

using Clock = std::chrono::steady_clock;
// What a diff callback answers to end the walk (a positive answer is unsafe in the library).
constexpr int kAbort = -1;

// The callbacks reach this through their void payload. `ended` is set wherever a callback aborts,
// so callers test it before the return code: when true, the paths gathered so far stand as a
// partial result; when false, a failure is the library's own.
struct Walk {
  ChangedPaths *out;
  const std::atomic<bool> *stop;
  std::size_t limit;
  bool ended = false;

  // Folds one path in; false once the walk must end.
  bool fold(const char *path, PathState change) {
    // Relaxed order is enough: the flag only asks the walk to end, and no other data is read on
    // the strength of it.
    if (stop->load(std::memory_order_relaxed)) {
      ended = out->partial = true;
      return false;
    }
    auto it = out->paths.find(path);
    if (it == out->paths.end()) {
      // The limit is tested only for a path not yet held. With a limit of 2 and paths a and b
      // held, a further flag for b is still merged, while c ends the walk and marks the result
      // partial.
      if (out->paths.size() >= limit) {
        ended = out->partial = true;
        return false;
      }
      it = out->paths.emplace(path, PathState{}).first;
    }
    // Flags are only added, so a file staged and then edited again ends with both staged and
    // unstaged set, whichever diff reports it first.
    it->second.staged |= change.staged;
    it->second.unstaged |= change.unstaged;
    it->second.untracked |= change.untracked;
    it->second.too_deep |= change.too_deep;
    return true;
  }
};

// With recursion on, an untracked entry that still arrives as a folder has no content to compare,
// so only regular files and links pass.
bool listable_untracked(std::uint32_t mode) {
  return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE ||
         mode == GIT_FILEMODE_LINK;
}

int staged_delta(const git_diff *, const git_diff_delta *delta, const char *, void *payload) {
  auto *walk = static_cast<Walk *>(payload);
  switch (delta->status) {
  case GIT_DELTA_ADDED:
  case GIT_DELTA_DELETED:
  case GIT_DELTA_MODIFIED:
  case GIT_DELTA_RENAMED:
  case GIT_DELTA_COPIED:
  case GIT_DELTA_TYPECHANGE:
    // The library fills new_file.path for a deletion too, so one field serves each of these cases.
    return walk->fold(delta->new_file.path, {.staged = true}) ? 0 : kAbort;
  // A conflicted path has no single staged version, so it counts as unstaged work.
  case GIT_DELTA_CONFLICTED:
    return walk->fold(delta->new_file.path, {.unstaged = true}) ? 0 : kAbort;
  default:
    return 0;
  }
}

int unstaged_delta(const git_diff *, const git_diff_delta *delta, const char *, void *payload) {
  auto *walk = static_cast<Walk *>(payload);
  switch (delta->status) {
  case GIT_DELTA_MODIFIED:
  case GIT_DELTA_DELETED:
  case GIT_DELTA_TYPECHANGE:
  case GIT_DELTA_CONFLICTED:
  case GIT_DELTA_ADDED:
    return walk->fold(delta->new_file.path, {.unstaged = true}) ? 0 : kAbort;
  case GIT_DELTA_UNTRACKED:
    if (!listable_untracked(delta->new_file.mode)) return 0;
    return walk->fold(delta->new_file.path, {.untracked = true}) ? 0 : kAbort;
  default:
    return 0;
  }
}

// The library calls this before each file it compares, so a stop request is noticed even through a
// long run of unchanged files, where no delta callback fires.
int progress(const git_diff *, const char *, const char *, void *payload) {
  auto *walk = static_cast<Walk *>(payload);
  if (!walk->stop->load(std::memory_order_relaxed)) return 0;
  walk->ended = walk->out->partial = true;
  return kAbort;
}

// An untracked folder seen by a walk that does not enter them: gathered, to be entered one by
// one.
struct Untracked {
  Walk *walk;
  std::vector<std::string> folders;
};

// Takes untracked folders out of the stream and hands every other delta to unstaged_delta. The
// path is copied because the delta belongs to a diff that is freed before the folders are entered.
int untracked_folders_delta(const git_diff *diff, const git_diff_delta *delta, const char *spec,
                            void *payload) {
  auto *untracked = static_cast<Untracked *>(payload);
  if (delta->status == GIT_DELTA_UNTRACKED && delta->new_file.mode == GIT_FILEMODE_TREE) {
    untracked->folders.emplace_back(delta->new_file.path);
    return 0;
  }
  return unstaged_delta(diff, delta, spec, untracked->walk);
}

// The payload here is an Untracked, not a Walk; passing it straight to progress would read it as
// the wrong type.
int untracked_progress(const git_diff *diff, const char *old_path, const char *new_path,
                       void *payload) {
  return progress(diff, old_path, new_path, static_cast<Untracked *>(payload)->walk);
}

// Whether the library's last failure was a folder nested deeper than its walks go.
bool nested_too_deep() {
  // Must run before git_error_clear or another library call replaces the message. The match rests
  // on the library's wording; if that differs, walk_status returns the failure instead of walking
  // again.
  const git_error *last = git_error_last();
  return last != nullptr && last->message != nullptr &&
         std::string_view(last->message).find("nesting too deep") != std::string_view::npos;
}

// Whether untracked files are listed, as status.showUntrackedFiles says.
core::Result<bool> list_untracked(git_repository *repo) {
  git_config *raw = nullptr;
  TRY(repository::check(git_repository_config_snapshot(&raw, repo)));
  repository::Config config(raw);
  const char *value = nullptr;
  // The library hands out a string pointer only from a snapshot, and the string lives as long as
  // the snapshot, so `config` must outlive `setting`.
  const int rc = git_config_get_string(&value, config.get(), "status.showUntrackedFiles");
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return true;
  }
  TRY(repository::check(rc));
  const std::string_view setting(value);
  if (setting == "no") return false;
  // Both values list the files inside untracked folders; "normal" is not shortened to folder names
  // here.
  if (setting == "normal" || setting == "all") return true;
  return core::make_error("status.showUntrackedFiles is “{}”, which is not no, normal or all",
                          core::fit_text(setting, 64));
}

// HEAD's tree; none only while HEAD names no commit yet. A commit HEAD names that cannot be read
// (a damaged pack, a missing object) is an error: taken for no tree, every file would show as
// added.
core::Result<repository::Tree> head_tree(git_repository *repo) {
  git_oid head;
  // This follows HEAD through its branch, so before the first commit it is the branch that is not
  // found. The empty Tree then makes the first diff compare the index with nothing.
  const int named = git_reference_name_to_id(&head, repo, "HEAD");
  if (named == GIT_ENOTFOUND || named == GIT_EUNBORNBRANCH) {
    git_error_clear();
    return repository::Tree();
  }
  TRY(repository::check(named).context("read HEAD"));
  git_commit *commit_raw = nullptr;
  TRY(repository::check(git_commit_lookup(&commit_raw, repo, &head))
          .context(fmt::format("read HEAD's commit {}", repository::hex(head))));
  const repository::Commit commit(commit_raw);
  git_tree *raw = nullptr;
  TRY(repository::check(git_commit_tree(&raw, commit.get()))
          .context(fmt::format("read the tree of HEAD's commit {}", repository::hex(head))));
  return repository::Tree(raw);
}

core::Result<repository::Index> fresh_index(git_repository *repo) {
  git_index *raw = nullptr;
  TRY(repository::check(git_repository_index(&raw, repo)));
  repository::Index index(raw);
  // The repository keeps its index object between calls. Reading with force 0 reloads it only when
  // the file on disk has changed, so a `git add` by another process is picked up.
  TRY(repository::check(git_index_read(index.get(), 0)));
  return index;
}

// The worktree against the index once more, entering the untracked folders one at a time: a
// folder the library cannot list because folders in it are nested too deep is a path of its own,
// and every other change is listed as usual.
core::Status walk_untracked_apart(git_repository *repo, git_index *index, git_diff_options options,
                                  Walk &walk) {
  // The failed walk has already folded some paths into this Walk. Folding them again sets flags
  // that are already set and takes up no more of the limit.
  Untracked untracked{&walk, {}};
  // An untracked folder is named without being looked into, even for whether it holds anything.
  options.flags &= ~static_cast<std::uint32_t>(GIT_DIFF_RECURSE_UNTRACKED_DIRS);
  options.flags |= GIT_DIFF_ENABLE_FAST_UNTRACKED_DIRS;
  options.notify_cb = untracked_folders_delta;
  options.progress_cb = untracked_progress;
  options.payload = &untracked;
  git_diff *raw = nullptr;
  const int rc = git_diff_index_to_workdir(&raw, repo, index, &options);
  { repository::Diff shallow(raw); }
  if (walk.ended) {
    git_error_clear();
    return core::ok();
  }
  TRY(repository::check(rc));

  options.flags &= ~static_cast<std::uint32_t>(GIT_DIFF_ENABLE_FAST_UNTRACKED_DIRS);
  // A folder's name is data, not a pattern: with matching left on, "a[b]/" would be read as a glob
  // and select "ab/" instead.
  options.flags |= GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  options.notify_cb = unstaged_delta;
  options.progress_cb = progress;
  options.payload = &walk;
  for (const std::string &folder : untracked.folders) {
    // The library's string array wants mutable pointers. Both `spec` and `folder` must live until
    // the call below returns.
    char *spec[] = {const_cast<char *>(folder.c_str())};
    options.pathspec = {spec, 1};
    // `raw` still points at a diff that has been freed; without the reset, a call failing before
    // it writes the pointer would have the wrapper free that diff twice.
    raw = nullptr;
    const int entered = git_diff_index_to_workdir(&raw, repo, index, &options);
    { repository::Diff inside(raw); }
    if (walk.ended) {
      git_error_clear();
      return core::ok();
    }
    // Only the nesting failure becomes a path of its own; other errors end the listing. Files of
    // this folder folded before the failure stay in the map beside it.
    if (entered < 0 && nested_too_deep()) {
      git_error_clear();
      walk.out->partial = true;
      if (!walk.fold(folder.c_str(), {.untracked = true, .too_deep = true})) return core::ok();
      continue;
    }
    TRY(repository::check(entered));
  }
  return core::ok();
}

core::Status walk_status(git_repository *repo, Walk &walk) {
  const bool untracked = TRY(list_untracked(repo));
  repository::Tree tree = TRY(head_tree(repo));
  repository::Index index = TRY(fresh_index(repo));

  git_diff_options options;
  git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
  // Contents are read later by file_changes, so the library need not look for binary files. A file
  // that became a link arrives as one typechange rather than a deletion and an addition.
  options.flags = GIT_DIFF_SKIP_BINARY_CHECK | GIT_DIFF_INCLUDE_TYPECHANGE;
  options.notify_cb = staged_delta;
  options.progress_cb = progress;
  options.payload = &walk;
  git_diff *raw = nullptr;
  int rc = git_diff_tree_to_index(&raw, repo, tree.get(), index.get(), &options);
  repository::Diff staged(raw);
  // An abort comes back as a failed code, so `ended` is asked first and the paths found so far are
  // returned as a success, with partial already set.
  if (walk.ended) {
    git_error_clear();
    return core::ok();
  }
  TRY(repository::check(rc));

  options.notify_cb = unstaged_delta;
  // Without the recurse flag an untracked folder would arrive as a single folder entry, which
  // listable_untracked drops along with its files.
  if (untracked) options.flags |= GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
  raw = nullptr;
  rc = git_diff_index_to_workdir(&raw, repo, index.get(), &options);
  repository::Diff unstaged(raw);
  if (walk.ended) {
    git_error_clear();
    return core::ok();
  }
  // The staged paths are already in the map, so only the comparison with the disk is repeated,
  // with the flags set so far.
  if (rc < 0 && untracked && nested_too_deep()) {
    git_error_clear();
    return walk_untracked_apart(repo, index.get(), options, walk);
  }
  return repository::check(rc);
}

struct Head {
  Kind kind = Kind::absent;
  git_oid id{};
};

// Absence is an answer, not an error: no tree and a path not found both give Kind::absent, while
// any other failure is passed on.
core::Result<Head> head_entry(git_tree *tree, const std::string &path) {
  if (tree == nullptr) return Head{};
  git_tree_entry *raw = nullptr;
  const int rc = git_tree_entry_bypath(&raw, tree, path.c_str());
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return Head{};
  }
  TRY(repository::check(rc));
  repository::TreeEntry entry(raw);
  return Head{kind_of_mode(git_tree_entry_filemode_raw(entry.get())), *git_tree_entry_id(entry.get())};
}

// Caps instead of wrapping: 4294967296 gives 4294967295, where a plain cast would give 0.
std::uint32_t held(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace

core::Result<ChangedPaths> changed_paths(git_repository *repo, const std::atomic<bool> &stop,
                                         std::size_t limit) {
  repository::use_library();
  ChangedPaths out;
  Walk walk{&out, &stop, limit};
  TRY(walk_status(repo, walk).context("read the worktree's status"));
  return out;
}

core::Result<FileChanges> file_changes(git_repository *repo, const std::atomic<bool> &stop,
                                       const ChangeLimits &limits) {
  repository::use_library();
  const auto started = Clock::now();
  const char *workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return core::Error("a bare repository has no files to compare");
  auto folder = WorktreeFolder::open(workdir);
  if (!folder) return core::Error("a bare repository has no files to compare");

  const ChangedPaths changed = TRY(changed_paths(repo, stop, limits.files));
  FileChanges out;
  out.partial = changed.partial;
  const repository::Tree tree = TRY(head_tree(repo));
  const repository::Index index = TRY(fresh_index(repo).context("read the worktree's index"));
  git_odb *raw_odb = nullptr;
  TRY(repository::check(git_repository_odb(&raw_odb, repo)).context("prepare to compare files"));
  const repository::Odb odb(raw_odb);

  // Both sides are reused from row to row, so each must be loaded or cleared before a comparison,
  // or the previous file's bytes would be counted.
  Side old_side, new_side;
  std::uint64_t bytes_read = 0;
  for (const auto &[path, state] : changed.paths) {
    if (stop.load(std::memory_order_relaxed)) {
      out.partial = true;
      break;
    }
    FileChange row;
    row.path = path;
    if (state.too_deep) {
      // Named, not read: its files lie deeper than the library goes.
      row.status = "untracked";
      row.uncounted = true;
      out.files.push_back(std::move(row));
      continue;
    }
    const Head head = TRY(head_entry(tree.get(), path).context("read HEAD's tree"));
    const DiskEntry disk = folder->look(path);
    row.status = change_status(head.kind, disk.kind, state.untracked);
    // Empty when the index matches HEAD, "partial" when the disk has moved on from what was
    // staged, "all" when it has not.
    row.staged = !state.staged ? "" : state.unstaged ? "partial" : "all";
    if (head.kind != Kind::absent) row.head_id = head.id;
    // Stage 0 is the ordinary entry. A path in conflict holds only stages 1 to 3, so its row gets
    // no index_id.
    if (const git_index_entry *entry = git_index_get_bypath(index.get(), path.c_str(), 0)) {
      row.index_id = entry->id;
    }
    // A submodule has no blob to size or compare, so its row must leave before the object header
    // is read.
    if (row.status == "submodule") {
      out.files.push_back(std::move(row));
      continue;
    }
    // Past the time or byte budget (a long status walk, a huge file read), every path the walk
    // found is still listed, without counts: the list stays whole and says what it left uncounted.
    if (Clock::now() - started > limits.time || bytes_read > limits.total_bytes) {
      row.uncounted = true;
      out.files.push_back(std::move(row));
      continue;
    }

    std::size_t head_size = 0;
    if (head.kind != Kind::absent) {
      git_object_t type = GIT_OBJECT_INVALID;
      // Only the header is read, so the size is known before any content is loaded.
      TRY(repository::check(git_odb_read_header(&head_size, &type, odb.get(), &head.id))
              .context("read a file's size at HEAD"));
    }
    // The larger side decides: 10 bytes at HEAD and 2000000 on disk pass the default 1048576, and
    // neither side is loaded.
    if (std::max<std::uint64_t>(head_size, disk.size) > limits.file_bytes) {
      row.too_large = true;
      out.files.push_back(std::move(row));
      continue;
    }
    if (head.kind != Kind::absent) {
      TRY(old_side.load_object(repo, head.id).context("read a file as HEAD has it"));
    } else {
      old_side.clear();
    }
    // A file that cannot be read as it stands (a FIFO or device, no permission, gone since the
    // status) keeps its row, without counts.
    bool readable = !disk.special;
    // A special file is not loaded and leaves new_side with the previous row's bytes, so the exit
    // for unreadable files must come before new_side is used.
    if (disk.kind == Kind::absent) {
      new_side.clear();
    } else if (readable && !new_side.load_disk(repo, *folder, path, disk.kind, limits.file_bytes).ok()) {
      git_error_clear();
      readable = false;
    }
    // The budget is tested before a file, not during it, so the total can pass limits.total_bytes
    // by the two versions of one file, at most 2097152 bytes with the default limits.
    bytes_read += head_size + disk.size;
    if (!readable) {
      row.uncounted = true;
      out.files.push_back(std::move(row));
      continue;
    }

    const bool disk_binary = new_side.present() && diff::is_binary(new_side.bytes());
    if (new_side.present() && !disk_binary) {
      // Failing to compute the id costs the row only its id, not its place in the list.
      if (auto id = blob_id(new_side.bytes()); id.ok()) row.folder_id = *id;
    }
    if (disk_binary || diff::is_binary(old_side.bytes()) || marked_binary(repo, path)) {
      row.binary = true;
      out.files.push_back(std::move(row));
      continue;
    }
    const LineCounts counts = count_lines(old_side.bytes(), new_side.bytes());
    row.added = counts.added;
    row.removed = counts.removed;
    // A change the comparison does not see (undone on disk, or removed by conversion) is no
    // change, unless the index holds one.
    const bool same_kind = (head.kind == Kind::absent && disk.kind == Kind::absent) || head.kind == disk.kind;
    // An empty untracked file has counts of 0 and 0 but is absent at HEAD, so the kinds differ and
    // it stays. The same holds for a file that only became executable. A file rewritten with the
    // same content is dropped.
    if (counts == LineCounts{} && same_kind && !state.staged) continue;
    out.files.push_back(std::move(row));
  }
  return out;
}

core::worktrees::WorktreeFile to_row(const FileChange &change) {
  core::worktrees::WorktreeFile row;
  // A git path is bytes and need not be UTF-8, so only the row gets the text form; FileChange
  // keeps the exact bytes.
  row.path = core::lossy_utf8(change.path);
  row.status = change.status;
  row.staged = change.staged;
  row.added = change.added;
  row.removed = change.removed;
  row.binary = change.binary;
  row.too_large = change.too_large;
  row.uncounted = change.uncounted;
  if (change.head_id) row.head_id = repository::hex(*change.head_id);
  if (change.index_id) row.index_id = repository::hex(*change.index_id);
  if (change.folder_id) row.folder_id = repository::hex(*change.folder_id);
  return row;
}

core::worktrees::WorktreeChanges totals(const FileChanges &changes) {
  core::worktrees::WorktreeChanges out;
  // Sums are kept in 64 bits and capped only at the end: two files of 4000000000 added lines make
  // 8000000000, held at 4294967295.
  std::uint64_t added = 0, removed = 0;
  out.partial = changes.partial;
  for (const FileChange &change : changes.files) {
    added += change.added;
    removed += change.removed;
    out.partial |= change.too_large || change.uncounted;
  }
  out.files = held(changes.files.size());
  out.added = held(added);
  out.removed = held(removed);
  return out;
}

// The caller's `partial` is the starting value; rows can set it but not clear it. Binary rows add
// 0 lines and leave it alone.
core::worktrees::WorktreeChanges totals(const std::vector<core::worktrees::WorktreeFile> &rows,
                                        bool partial) {
  core::worktrees::WorktreeChanges out;
  std::uint64_t added = 0, removed = 0;
  out.partial = partial;
  for (const auto &row : rows) {
    added += row.added;
    removed += row.removed;
    out.partial |= row.too_large || row.uncounted;
  }
  out.files = held(rows.size());
  out.added = held(added);
  out.removed = held(removed);
  return out;
}

} // namespace terminal_host::repository::changes
