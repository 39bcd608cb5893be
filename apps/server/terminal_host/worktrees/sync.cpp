/*
 * Finds what a branch should be compared with and counts the commits that separate the two. Names
 * are turned into commits by tip_of, base picks the default branch, and branch_upstream runs
 * only_in once in each direction. In branches, against falls back from the default branch to the
 * upstream, and tree gives the tree of a commit. The functions returning a Result mostly report a
 * missing ref as an empty answer and a library failure as an error.
 */
#include "apps/server/terminal_host/worktrees/sync.h"

#include <algorithm>

#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/repository/remotes.h"
#include "core/forge/remote.h"
#include "core/shared/catalog.h"
#include "core/text/fit_text.h"

namespace terminal_host::worktrees {

namespace {

using RevWalk = repository::Owned<git_revwalk, git_revwalk_free>;

constexpr std::string_view kHeads = "refs/heads/";
constexpr std::string_view kRemotes = "refs/remotes/";

// A configured remote that names a remote rather than a URL or a path.
bool names_a_remote(std::string_view remote) {
  // Git also accepts "." (this same repository), a path such as "../copy" or a URL as a branch's
  // remote. None of these has a folder of its own under refs/remotes/ for base to search.
  return !remote.empty() && remote != "." && remote.find('/') == std::string_view::npos &&
         remote.find(':') == std::string_view::npos;
}

} // namespace

namespace sync {

// Takes a new snapshot on each call, so an edited setting is seen the next time. A missing key and
// an unreadable configuration both give none.
std::optional<std::string> config_string(git_repository *repo, const std::string &key) {
  git_config *raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) < 0) return std::nullopt;
  repository::Config config(raw);
  repository::Buffer value;
  if (git_config_get_string_buf(&value.buf, config.get(), key.c_str()) < 0) return std::nullopt;
  return std::string(value.buf.ptr, value.buf.size);
}

// The name must be the full one, such as refs/heads/main. A ref that is missing, badly named or
// does not lead to a commit gives an empty answer; other lookup failures are errors.
core::Result<std::optional<git_oid>> tip_of(git_repository *repo, std::string_view name) {
  git_reference *raw = nullptr;
  const int rc = git_reference_lookup(&raw, repo, std::string(name).c_str());
  if (rc == GIT_ENOTFOUND || rc == GIT_EINVALIDSPEC) return std::optional<git_oid>();
  if (rc < 0) return repository::library_error(rc).context("read a branch");
  repository::Reference ref(raw);
  git_object *peeled = nullptr;
  if (git_reference_peel(&peeled, ref.get(), GIT_OBJECT_COMMIT) < 0) {
    return std::optional<git_oid>();
  }
  repository::Object object(peeled);
  return std::optional<git_oid>(*git_object_id(object.get()));
}

// Counts the commits reachable from tip but from none of hidden. If main is A-B-C and the branch
// is A-B-D-E, the tip E with C hidden gives 2. With hidden empty, the whole history is counted up
// to the limit.
core::Result<std::uint32_t> only_in(git_repository *repo, const git_oid &tip,
                                    const std::vector<git_oid> &hidden,
                                    const std::atomic<bool> &stop) {
  git_revwalk *raw = nullptr;
  if (const int rc = git_revwalk_new(&raw, repo); rc < 0) {
    return repository::library_error(rc).context("walk the branch's commits");
  }
  RevWalk walk(raw);
  if (const int rc = git_revwalk_push(walk.get(), &tip); rc < 0) {
    return repository::library_error(rc).context("walk the branch's commits");
  }
  for (const git_oid &id : hidden) {
    if (const int rc = git_revwalk_hide(walk.get(), &id); rc < 0) {
      return repository::library_error(rc).context("walk the branch's commits");
    }
  }
  std::uint32_t count = 0;
  git_oid next;
  for (;;) {
    const int rc = git_revwalk_next(&next, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) return repository::library_error(rc).context("read a commit");
    // Tested before counting, so the result never passes kCountLimit; a result equal to it means
    // that many or more.
    if (count == kCountLimit) break;
    // The flag is read at 0, 256, 512 and so on, to keep the loop cheap. Stopping is no error: the
    // count so far is returned, 0 if the flag was already set, so a caller must look at the flag
    // to tell a partial count.
    if (count % 256 == 0 && stop.load()) break;
    ++count;
  }
  return count;
}

// Derived from the configuration without looking the upstream up: refs/heads/topic may give
// refs/remotes/origin/topic although that ref no longer exists. That is how branch_upstream can
// tell a vanished upstream from none.
std::optional<std::string> upstream_ref(git_repository *repo, std::string_view branch_ref) {
  repository::Buffer name;
  if (git_branch_upstream_name(&name.buf, repo, std::string(branch_ref).c_str()) < 0) {
    return std::nullopt;
  }
  return std::string(name.buf.ptr, name.buf.size);
}

core::Result<std::optional<core::worktrees::WorktreeUpstream>>
branch_upstream(git_repository *repo, std::string_view branch_ref, const git_oid &tip,
                const std::atomic<bool> &stop) {
  using Answer = std::optional<core::worktrees::WorktreeUpstream>;
  const auto full = upstream_ref(repo, branch_ref);
  if (!full) return Answer();
  std::string_view short_name = *full;
  // An upstream that is a local branch lies outside refs/remotes/ and keeps its full name.
  if (short_name.starts_with(kRemotes)) short_name.remove_prefix(kRemotes.size());
  const std::string name = core::lossy_utf8(short_name);
  if (!core::shared::valid_git_name(name)) return Answer();
  git_reference *raw = nullptr;
  const int rc = git_reference_lookup(&raw, repo, full->c_str());
  // The upstream is configured but its ref is gone: the name is still reported, with zero counts
  // and the last field true.
  if (rc == GIT_ENOTFOUND) return Answer(core::worktrees::WorktreeUpstream{name, 0, 0, true});
  if (rc < 0) return repository::library_error(rc).context("read the upstream branch");
  repository::Reference ref(raw);
  git_object *peeled = nullptr;
  if (const int peel = git_reference_peel(&peeled, ref.get(), GIT_OBJECT_COMMIT); peel < 0) {
    return repository::library_error(peel).context("read the upstream branch's commit");
  }
  repository::Object object(peeled);
  const git_oid upstream = *git_object_id(object.get());
  // The same walk with the ends swapped: two commits only here and three only on the upstream give
  // 2 ahead and 3 behind.
  const auto ahead = TRY(only_in(repo, tip, {upstream}, stop));
  const auto behind = TRY(only_in(repo, upstream, {tip}, stop));
  return Answer(core::worktrees::WorktreeUpstream{name, ahead, behind, false});
}

// Tries the branch's own remote, then origin, then the other remotes, and local branches last.
// Both returns put at least one commit in tips, the remote's first when there is one; against
// relies on this when it calls front().
std::optional<Base> base(git_repository *repo, std::string_view branch) {
  std::vector<std::string> candidates;
  const auto add = [&](const std::string &name) {
    if (core::forge::valid_remote_name(name) &&
        std::find(candidates.begin(), candidates.end(), name) == candidates.end()) {
      candidates.push_back(name);
    }
  };
  if (auto preferred = config_string(repo, "branch." + std::string(branch) + ".remote");
      preferred && names_a_remote(*preferred)) {
    add(*preferred);
  }
  auto names = repository::remote_names(repo);
  std::stable_sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    // False sorts before true, so origin comes first; the stable sort keeps the others in the
    // order they were given.
    return (a != "origin") < (b != "origin");
  });
  for (const auto &name : names) add(name);

  const auto commit_of = [&](const std::string &ref) -> std::optional<git_oid> {
    // Turns a failed lookup into none, so one unreadable ref moves the search on instead of ending
    // it.
    auto tip = tip_of(repo, ref);
    return tip ? *tip : std::nullopt;
  };
  for (const auto &remote : candidates) {
    const std::string prefix = std::string(kRemotes) + remote + "/";
    std::vector<std::string> tries;
    git_reference *raw = nullptr;
    // The remote's HEAD names its default branch: if refs/remotes/origin/HEAD points to
    // refs/remotes/origin/develop, develop is tried before main and master. If that target has no
    // commit, the loop below goes on to those two.
    if (git_reference_lookup(&raw, repo, (prefix + "HEAD").c_str()) == 0) {
      repository::Reference head(raw);
      if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
        const std::string_view target = git_reference_symbolic_target(head.get());
        if (target.starts_with(prefix)) tries.emplace_back(target.substr(prefix.size()));
      }
    }
    tries.emplace_back("main");
    tries.emplace_back("master");
    for (const auto &name : tries) {
      const auto remote_tip = commit_of(prefix + name);
      if (!remote_tip) continue;
      Base out{name, {*remote_tip}};
      // The local branch of the same name may hold merges not yet pushed, so its tip is added for
      // callers that hide both.
      if (const auto local = commit_of(std::string(kHeads) + name)) out.tips.push_back(*local);
      return out;
    }
  }
  for (const char *name : {"main", "master"}) {
    if (const auto local = commit_of(std::string(kHeads) + name)) return Base{name, {*local}};
  }
  return std::nullopt;
}

} // namespace sync

namespace branches {

// The id is returned by value, as libgit2's pointer is valid just while the commit is held.
core::Result<git_oid> tree(git_repository *repo, const git_oid &commit) {
  git_commit *raw = nullptr;
  if (const int rc = git_commit_lookup(&raw, repo, &commit); rc < 0) {
    return repository::library_error(rc).context("read a commit");
  }
  repository::Commit owned(raw);
  const git_oid *id = git_commit_tree_id(owned.get());
  if (id == nullptr) return core::Error("the commit names no tree").context("read a commit's tree");
  return *id;
}

core::Result<std::optional<std::pair<std::string, git_oid>>> against(git_repository *repo,
                                                                      std::string_view branch) {
  using Answer = std::optional<std::pair<std::string, git_oid>>;
  // For main itself the name matches and the code goes on to its upstream, so main is compared
  // with origin/main, for example.
  if (auto found = sync::base(repo, branch); found && found->name != branch) {
    return Answer(std::pair(found->name, found->tips.front()));
  }
  const std::string full = std::string(kHeads) + std::string(branch);
  int valid = 0;
  // Checked here because upstream_ref would turn a malformed name into none, which reads as a
  // branch without an upstream.
  if (git_reference_name_is_valid(&valid, full.c_str()) < 0 || !valid) {
    return core::Error("“" + std::string(branch) + "” is not a branch's name")
        .context("read the branch's name");
  }
  const auto upstream = sync::upstream_ref(repo, full);
  if (!upstream) return Answer();
  std::string_view short_name = *upstream;
  if (short_name.starts_with(kRemotes)) short_name.remove_prefix(kRemotes.size());
  const std::string name = core::lossy_utf8(short_name);
  if (!core::shared::valid_git_name(name)) return Answer();
  const auto tip = TRY(sync::tip_of(repo, *upstream));
  // The upstream is configured but has no commit to compare with, so the answer is empty, as it is
  // without an upstream.
  if (!tip) return Answer();
  return Answer(std::pair(name, *tip));
}

} // namespace branches

} // namespace terminal_host::worktrees
