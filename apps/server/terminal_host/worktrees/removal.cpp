/*
 * Weighs what deleting a linked worktree or a local branch would lose, and tests again whether a
 * deletion or a new tag may go ahead. The check and before_ functions open the repository anew
 * from a folder and keep nothing between calls; a later branch deletion is tied to an earlier look
 * by the tip the caller hands back. A worktree path goes through linked, which matches it against
 * git's records and opens the one that fits. Its branch then comes from head_branch, and standing
 * measures that branch with the counting functions in sync.
 */
#include "apps/server/terminal_host/worktrees/removal.h"

#include <fmt/format.h>

#include <algorithm>

#include "apps/server/terminal_host/repository/worktree_record.h"
#include "apps/server/terminal_host/repository/changes.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/worktrees/sync.h"
#include "core/forge/remote.h"
#include "core/host/unicode_space.h"
#include "core/shared/catalog.h"
#include "core/text/fit_text.h"
#include "core/worktrees/checks.h"

namespace terminal_host::worktrees::removal {

namespace fs = std::filesystem;

namespace {

using OwnedWorktree = repository::Owned<git_worktree, git_worktree_free>;

constexpr std::string_view kRemovalHeads = "refs/heads/";

// Frees the strings libgit2 allocates when the scope ends, so the early returns in linked, those
// inside TRY included, release them too.
struct RemovalStrArray {
  git_strarray array{};
  ~RemovalStrArray() { git_strarray_dispose(&array); }
};

// Paths compared component by component: repeated and trailing slashes do not matter.
std::vector<std::string> components(const fs::path &path) {
  std::vector<std::string> out;
  for (const auto &part : path) {
    const std::string text = part.string();
    // Iterating a path yields "/" for the root and an empty part for a trailing slash; dropping
    // both turns "/srv//app/" into srv, app. As the root is lost, "srv/app" gives the same list,
    // so compare full paths with full paths. A ".." is kept as it stands.
    if (!text.empty() && text != "/" && text != ".") out.push_back(text);
  }
  return out;
}

// Compares text and never looks at the disk. In linked, git's side goes through
// repository::canonical first, while the caller's path is taken as given.
bool same_folder(const fs::path &a, const fs::path &b) { return components(a) == components(b); }

// For messages: "/srv/app//" gives "app", a text without a slash is kept whole, and "/" gives an
// empty string because the loop leaves a lone slash for the prefix cut.
std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return core::lossy_utf8(path);
}

// The repository passed in may itself be a linked worktree, whose working folder is not the main
// one. Opening the common folder leads to the main checkout from either.
core::Result<repository::Repository> main_repository(git_repository *repo) {
  return repository::open(common_folder(repo)).context("open the repository's own checkout");
}

// Shortened for display; comparisons of commits use the full id.
std::string short_id(const git_oid &id) { return repository::hex(id).substr(0, 7); }

// Every remote-tracking branch's commit, symbolic refs (a remote's HEAD) left out.
core::Result<std::vector<git_oid>> remote_tips(git_repository *repo) {
  git_reference_iterator *raw = nullptr;
  if (const int rc = git_reference_iterator_glob_new(&raw, repo, "refs/remotes/*"); rc < 0) {
    return repository::library_error(rc).context("read the remote-tracking branches");
  }
  // Owns the iterator from here on, so leaving the loop or the function frees it.
  std::unique_ptr<git_reference_iterator, void (*)(git_reference_iterator *)> it(
      raw, git_reference_iterator_free);
  std::vector<git_oid> out;
  git_reference *ref = nullptr;
  for (;;) {
    const int rc = git_reference_next(&ref, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) break;
    // git_reference_next hands over a new reference each time, so it is wrapped before the type
    // test; otherwise the skipped symbolic ones would leak.
    repository::Reference owned(ref);
    if (git_reference_type(owned.get()) != GIT_REFERENCE_DIRECT) continue;
    if (const git_oid *id = git_reference_target(owned.get())) out.push_back(*id);
  }
  return out;
}

// Where git's configuration says the branch is pushed and pulled: a remote "origin" with the merge
// ref "refs/heads/feature/x" gives origin and feature/x. A missing setting, a merge ref outside
// refs/heads/ or a name that fails validation gives none.
std::optional<core::worktrees::RemoteBranch> tracks(git_repository *repo, std::string_view branch) {
  const auto remote_name =
      sync::config_string(repo, "branch." + std::string(branch) + ".remote");
  if (!remote_name || !core::forge::valid_remote_name(*remote_name)) return std::nullopt;
  repository::Buffer merge;
  const std::string full = std::string(kRemovalHeads) + std::string(branch);
  if (git_branch_upstream_merge(&merge.buf, repo, full.c_str()) < 0) return std::nullopt;
  // Only a view into the buffer of merge, so the name is copied into the result before that buffer
  // is freed.
  std::string_view merged(merge.buf.ptr, merge.buf.size);
  if (!merged.starts_with(kRemovalHeads)) return std::nullopt;
  merged.remove_prefix(kRemovalHeads.size());
  if (!core::is_valid_utf8(merged) || !core::shared::valid_git_name(merged)) return std::nullopt;
  return core::worktrees::RemoteBranch{*remote_name, std::string(merged)};
}

} // namespace

// Falls back to the repository's own git folder when libgit2 reports no common one. The path holds
// its own copy of the text and may outlive repo.
fs::path common_folder(git_repository *repo) {
  const char *common = git_repository_commondir(repo);
  return fs::path(common != nullptr ? common : git_repository_path(repo));
}

core::Result<repository::Repository> open_linked(git_repository *repo, git_worktree *worktree) {
  git_repository *opened = nullptr;
  const fs::path record = common_folder(repo) / "worktrees" / git_worktree_name(worktree);
  // Comes before both ways of opening, so a record that fails this check is opened by neither.
  TRY(repository::check_repository_folder(record).context("read the worktree's HEAD"));
  if (git_repository_open_from_worktree(&opened, worktree) == 0)
    return repository::Repository(opened);
  // Reached when the normal opening fails, as it does once the worktree's folder is gone. The
  // record is then opened as a bare repository, which needs no working folder; NO_SEARCH keeps
  // libgit2 from climbing to a parent folder and opening another repository instead.
  const int rc = git_repository_open_ext(&opened, record.c_str(),
                                         GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE,
                                         nullptr);
  if (rc < 0) return repository::library_error(rc).context("read the worktree's HEAD");
  return repository::Repository(opened);
}

// Accepts any checkout of the repository as repo. The main checkout is ruled out first, so naming
// it gets its own message rather than the general one that no worktree is there.
core::Result<LinkedWorktree> linked(git_repository *repo, std::string_view path) {
  if (path.empty() || !path.starts_with('/')) {
    return core::Error("A worktree is named by its full path.");
  }
  auto main = TRY(main_repository(repo));
  // A bare main repository has no working folder, which leaves nothing to rule out here.
  if (const char *workdir = git_repository_workdir(main.get())) {
    if (same_folder(repository::canonical(fs::path(workdir)), fs::path(path))) {
      return core::make_error(
          "{} is the repository's own checkout; only its linked worktrees are deleted.",
          last_component(path));
    }
  }
  RemovalStrArray names;
  if (const int rc = git_worktree_list(&names.array, repo); rc < 0) {
    return repository::library_error(rc).context("read the repository's worktrees");
  }
  for (std::size_t i = 0; i < names.array.count; ++i) {
    const fs::path record = repository::worktree_record(repo, names.array.strings[i]);
    // Records that are not plain, or that libgit2 cannot look up, are passed over so that one of
    // them does not hide the worktrees listed after it.
    if (!repository::plain_worktree_record(record)) continue;
    git_worktree *raw = nullptr;
    if (git_worktree_lookup(&raw, repo, names.array.strings[i]) < 0) continue;
    OwnedWorktree worktree(raw);
    const char *folder = git_worktree_path(worktree.get());
    if (folder == nullptr || !same_folder(repository::canonical(fs::path(folder)), fs::path(path)))
      continue;
    // Past this point the worktree is the one asked for, so a failure to open it is returned
    // instead of moving on to the next record.
    auto opened = TRY(open_linked(repo, worktree.get()));
    LinkedWorktree out{fs::path(folder), std::nullopt, std::move(opened)};
    // A lock without a reason leaves an empty string in locked; only a missing value means
    // unlocked. Callers must test the optional, not the text.
    if (const auto reason = repository::worktree_lock(record)) {
      out.locked = core::fit_text(core::host::trim_unicode_space(*reason), 512);
    }
    return out;
  }
  return core::make_error("There is no worktree of this repository at {}.", path);
}

// Reads HEAD without following it, so a branch that has no commits yet is still named. A detached
// HEAD holds a commit directly and fails the symbolic test.
std::optional<std::string> head_branch(git_repository *repo) {
  git_reference *raw = nullptr;
  if (git_reference_lookup(&raw, repo, "HEAD") < 0) return std::nullopt;
  repository::Reference head(raw);
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return std::nullopt;
  std::string_view target = git_reference_symbolic_target(head.get());
  if (target.starts_with(kRemovalHeads)) target.remove_prefix(kRemovalHeads.size());
  std::string name = core::lossy_utf8(target);
  if (!core::worktrees::valid_branch_name(name)) return std::nullopt;
  return name;
}

// With /srv/app as the folder, terminals in /srv/app and /srv/app/src match but one in /srv/app2
// does not, as whole components are compared. For "/" the component list is empty and every
// terminal matches.
std::vector<std::uint64_t> terminals_in(const TerminalFolders &terminals, const fs::path &folder) {
  const auto inside = components(folder);
  std::vector<std::uint64_t> out;
  for (const auto &[id, path] : terminals) {
    const auto parts = components(path);
    // The size test must come first: std::equal reads as many parts as inside has and would run
    // past the end of a shorter path.
    if (parts.size() >= inside.size() && std::equal(inside.begin(), inside.end(), parts.begin())) {
      out.push_back(id);
    }
  }
  return out;
}

core::Result<std::optional<core::worktrees::BranchStanding>>
standing(git_repository *repo, std::string_view branch, const std::atomic<bool> &stop) {
  using Answer = std::optional<core::worktrees::BranchStanding>;
  const std::string full = std::string(kRemovalHeads) + std::string(branch);
  git_reference *raw = nullptr;
  const int rc = git_reference_lookup(&raw, repo, full.c_str());
  // A name git does not allow cannot be an existing branch, so it gets the same empty answer as a
  // missing one; other failures are errors.
  if (rc == GIT_ENOTFOUND || rc == GIT_EINVALIDSPEC) return Answer();
  if (rc < 0) return repository::library_error(rc).context("read the branch");
  repository::Reference ref(raw);
  git_object *peeled = nullptr;
  if (const int peel = git_reference_peel(&peeled, ref.get(), GIT_OBJECT_COMMIT); peel < 0) {
    return repository::library_error(peel).context("read the branch's commit");
  }
  repository::Object object(peeled);
  const git_oid tip = *git_object_id(object.get());
  core::worktrees::BranchStanding out;
  out.name = std::string(branch);
  out.tip = repository::hex(tip);
  // The default branch is not measured against itself; base and unmerged then keep their initial
  // values.
  if (auto base = sync::base(repo, branch); base && base->name != branch) {
    out.base = base->name;
    // Hides both the remote's and the local tip of the default branch when both exist, so a commit
    // merged into either is not counted as unmerged.
    out.unmerged = TRY(sync::only_in(repo, tip, base->tips, stop));
  }
  const auto remotes = TRY(remote_tips(repo));
  // With nothing to hide, the walk would count the branch's whole history as unpushed, so without
  // remote-tracking branches the count is skipped.
  if (!remotes.empty()) {
    out.remotes = true;
    out.unpushed = TRY(sync::only_in(repo, tip, remotes, stop));
  }
  out.upstream = TRY(sync::branch_upstream(repo, full, tip, stop));
  out.tracks = tracks(repo, branch);
  return Answer(std::move(out));
}

// A non-empty path decides: branch is then ignored and the worktree's own HEAD names the branch to
// weigh. Without a path, a branch is required and must exist.
core::Result<core::worktrees::RemovalCheck> check(const fs::path &from, std::string_view path,
                                                  const std::optional<std::string> &branch,
                                                  const TerminalFolders &terminals) {
  // Nothing sets this flag, so the counts here run to their end or to their limit.
  const std::atomic<bool> never{false};
  auto repo = TRY(repository::open(from));
  core::worktrees::RemovalCheck out;
  if (!path.empty()) {
    auto worktree = TRY(linked(repo.get(), path));
    std::error_code ec;
    // When the folder is gone, the changes keep their initial value while the branch is still read
    // through git's record. The error_code form makes an unreadable path count as absent instead
    // of throwing.
    if (fs::is_directory(fs::path(path), ec)) {
      auto there = TRY(repository::open(fs::path(path)));
      const auto files = TRY(repository::changes::file_changes(there.get(), never));
      out.changes = repository::changes::totals(files);
    }
    if (const auto name = head_branch(worktree.repo.get())) {
      // Asks the repository opened from from; local branches are shared by all its worktrees, so
      // the answer is the same.
      out.branch = TRY(standing(repo.get(), *name, never));
    }
    out.terminals = static_cast<std::uint32_t>(terminals_in(terminals, fs::path(path)).size());
    return out;
  }
  if (!branch) return core::Error("Name a worktree or a branch to delete.");
  out.branch = TRY(standing(repo.get(), *branch, never));
  if (!out.branch) return core::make_error("There is no branch {} in this repository.", *branch);
  return out;
}

core::Result<std::pair<fs::path, std::vector<std::uint64_t>>>
before_remove(const fs::path &from, std::string_view path, const TerminalFolders &terminals) {
  auto repo = TRY(repository::open(from));
  auto worktree = TRY(linked(repo.get(), path));
  if (worktree.locked) {
    // An empty reason gives "It is locked.", and "on a USB disk" gives "It is locked (on a USB
    // disk)."
    const std::string reason = worktree.locked->empty() ? "" : " (" + *worktree.locked + ")";
    return core::make_error("It is locked{}. Unlock it with `git worktree unlock` to delete it.",
                            reason);
  }
  // Terminals inside the worktree do not refuse the removal; their ids are returned for the caller
  // to act on.
  return std::pair(common_folder(repo.get()), terminals_in(terminals, fs::path(path)));
}

core::Result<fs::path> before_delete(const fs::path &from,
                                     const core::worktrees::BranchTip &branch) {
  auto repo = TRY(repository::open(from));
  const std::string full = std::string(kRemovalHeads) + branch.name;
  const auto tip = TRY(sync::tip_of(repo.get(), full));
  if (!tip) return core::make_error("There is no branch {} any more.", branch.name);
  git_oid seen;
  // A tip that does not parse is treated like a moved branch, and the short circuit keeps seen
  // from being compared before it is filled. If the window saw commit A and someone has since
  // committed B, the ids differ and B is not lost unseen.
  if (git_oid_fromstr(&seen, branch.tip.c_str()) < 0 || git_oid_cmp(&seen, &*tip) != 0) {
    return core::make_error("{} moved since it was checked: it ends at {} now. Look again before "
                            "deleting it.",
                            branch.name, short_id(*tip));
  }
  // Deleting a checked-out branch would leave that worktree on a branch without commits.
  git_reference *raw = nullptr;
  // Looked up again because tip_of returns just the commit, while git_branch_is_checked_out needs
  // the reference itself.
  if (git_reference_lookup(&raw, repo.get(), full.c_str()) == 0) {
    repository::Reference ref(raw);
    if (git_branch_is_checked_out(ref.get()) == 1) {
      return core::make_error("{} is checked out in a worktree; switch that worktree to another "
                              "branch first.",
                              branch.name);
    }
  }
  return common_folder(repo.get());
}

core::Result<fs::path> before_tag(const fs::path &from, std::string_view name,
                                  std::string_view commit) {
  auto repo = TRY(repository::open(from));
  if (TRY(sync::tip_of(repo.get(), "refs/tags/" + std::string(name)))) {
    return core::make_error("There is a tag {} already.", name);
  }
  git_oid id;
  git_commit *raw = nullptr;
  // The length is passed because a string_view need not end in a null byte. An abbreviated id is
  // padded with zeros and then looked up as a full one, so callers must give the whole id.
  if (git_oid_fromstrn(&id, commit.data(), commit.size()) < 0 ||
      git_commit_lookup(&raw, repo.get(), &id) < 0) {
    return core::make_error("There is no commit {} in this repository.", commit.substr(0, 7));
  }
  // Held just to free the commit; the lookup itself was the test that it exists.
  repository::Commit owned(raw);
  return common_folder(repo.get());
}

} // namespace terminal_host::worktrees::removal
