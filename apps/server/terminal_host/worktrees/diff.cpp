/*
 * Splits each repository question between a worker job, which opens the repository and answers in
 * JSON, and a coroutine, which packs the request, awaits the answer and rebuilds the typed result.
 * find pairs with find_job and list_compared with compare_job; a field added to a struct they
 * exchange also needs its read_json, its write_json and both ends changed. Object ids cross as hex
 * text. files and no_files open no repository: they build events from a live value and the one
 * sent before it.
 */
#include "apps/server/terminal_host/worktrees/diff.h"

#include <map>

#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/repository/place.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/terminal_host/worktrees/sync.h"
#include "core/text/fit_text.h"
#include "core/worktrees/checks.h"

namespace terminal_host::worktrees::diff {

namespace fs = std::filesystem;
namespace event = core::shared::event;
using core::worktrees::WorktreeFile;

namespace {

// Opens exactly the folder that holding_folder gave. Finding no holder is a normal result,
// NoRepository, while a repository without a work folder is the error kBare; find_job passes the
// two on differently.
core::Result<Found> find_here(const fs::path &folder) {
  const auto holder = repository::holding_folder(folder);
  if (!holder) return Found(NoRepository{folder});
  const repository::Repository repo = TRY(repository::open(*holder));
  const fs::path work = repository::work_folder(repo.get());
  if (work.empty()) return core::Error(std::string(kBare));
  return Found(InWorktree{repository::canonical(work)});
}

// The worktree found; none when no repository holds the folder.
struct FoundWorktree {
  std::optional<repository::worker::Bytes> worktree;
};

bool read_json(core::json::Reader &r, FoundWorktree &out) {
  return r.read_struct("FoundWorktree", {core::json::field("worktree", out.worktree)});
}

void write_json(core::json::Writer &w, const FoundWorktree &v) {
  w.begin_object();
  w.field_if_some("worktree", v.worktree);
  w.end_object();
}

// Answers "no repository" as a success with the worktree left out and uses send_failed only for
// errors, which is how find tells the two apart.
void find_job(std::string_view request, const std::atomic<bool> &, const repository::worker::Send &send) {
  const auto folder = repository::worker::request_of<repository::worker::Bytes>(request, send);
  if (!folder) return;
  auto found = find_here(fs::path(folder->value));
  if (!found) return repository::worker::send_failed(send, found.error());
  FoundWorktree out;
  if (const auto *in = std::get_if<InWorktree>(&*found))
    out.worktree = repository::worker::Bytes{in->worktree.string()};
  repository::worker::send_done(send, out);
}

} // namespace

const repository::worker::Job kFindJob{"worktree-find", find_job};

boost::asio::awaitable<core::Result<Found>> find(fs::path folder, repository::worker::Asker asker) {
  auto finding = repository::worker::call<FoundWorktree>(
      kFindJob, repository::worker::Bytes{folder.string()}, asker);
  CO_TRY_AWAIT(auto found, std::move(finding));
  // The request was built from a string copy, so folder is still intact here and can be handed
  // back; the answer itself does not carry it.
  if (!found.worktree) co_return Found(NoRepository{std::move(folder)});
  co_return Found(InWorktree{fs::path(std::move(found.worktree->value))});
}

event::WorktreeFiles no_files(std::uint32_t diff, const fs::path &worktree, const fs::path &folder,
                              std::optional<std::string> error) {
  event::WorktreeFiles out;
  out.diff = diff;
  out.worktree = core::lossy_utf8(worktree.native());
  out.folder = core::lossy_utf8(folder.native());
  out.error = std::move(error);
  return out;
}

// Branch, commit and partial go out in full with every listing; only the rows are reduced to a
// difference. If the last listing had a, b, c and the current one has b (changed), c and d, then
// files holds b and d, and removed holds a.
event::WorktreeFiles files(std::uint32_t diff, const fs::path &worktree,
                           const repository::live::Published &current,
                           const repository::live::Published *last) {
  if (const auto *error = std::get_if<std::string>(&current)) {
    return no_files(diff, worktree, {}, *error);
  }
  const auto &listing = std::get<repository::live::Listed>(current);
  event::WorktreeFiles out;
  out.diff = diff;
  out.worktree = core::lossy_utf8(worktree.native());
  out.branch = listing.branch;
  out.commit = listing.commit;
  out.partial = listing.partial;
  // An error sent last counts like nothing sent: there are no rows an update could build on, so
  // the whole list goes out and update is not set.
  const auto *before = last != nullptr ? std::get_if<repository::live::Listed>(last) : nullptr;
  if (before == nullptr) {
    out.files = listing.files;
    return out;
  }
  out.update = true;
  // Both maps key on views into the listings' own paths, which must stay alive and unchanged until
  // the return. Should a path occur twice, emplace keeps its first row.
  std::map<std::string_view, const WorktreeFile *> previous;
  for (const auto &row : before->files) previous.emplace(row.path, &row);
  std::map<std::string_view, bool> now;
  for (const auto &row : listing.files) {
    now.emplace(row.path, true);
    const auto it = previous.find(row.path);
    if (it == previous.end() || !(*it->second == row)) out.files.push_back(row);
  }
  for (const auto &row : before->files) {
    if (!now.contains(row.path)) out.removed.push_back(row.path);
  }
  return out;
}

namespace {

// The length is checked before parsing because git_oid_fromstrn also takes a shorter text and
// fills the rest with zeros. A 7-digit abbreviation is thus refused here instead of being looked
// up as a different, padded id.
core::Result<git_oid> parse_full_id(std::string_view text) {
  git_oid id{};
  if (!core::worktrees::full_object_id(text) || text.size() != GIT_OID_HEXSZ ||
      git_oid_fromstrn(&id, text.data(), text.size()) < 0) {
    git_error_clear();
    return core::Error("name a commit in full");
  }
  return id;
}

core::Result<ComparedTrees> commit_trees(git_repository *repo, const std::string &text) {
  const git_oid id = TRY(parse_full_id(text));
  git_commit *raw = nullptr;
  if (git_commit_lookup(&raw, repo, &id) < 0) {
    git_error_clear();
    return core::Error("That commit is not in this repository.");
  }
  // Owns the commit from here on, so every later return frees it. The tree and parent ids that
  // libgit2 returns point into the commit, so they are used or copied while it lives.
  const repository::Commit commit(raw);
  const git_oid *tree = git_commit_tree_id(commit.get());
  if (tree == nullptr) return core::Error("read the commit's tree");
  ComparedTrees out;
  out.trees.tree = *tree;
  out.commit = text;
  // A merge of p1 and p2 is compared with p1 alone, so what p2 brought in shows as changes. A root
  // commit has a count of 0 and leaves parent_tree unset.
  if (git_commit_parentcount(commit.get()) > 0) {
    const git_oid *parent = git_commit_parent_id(commit.get(), 0);
    if (parent != nullptr) {
      out.trees.parent_tree =
          TRY(branches::tree(repo, *parent).context("read the commit's parent"));
    }
  }
  return out;
}

// Starting from the merge base keeps commits made only on the other side out of the diff. With
// A-B-C on the default branch and A-B-D on this one, the base is B: parent_tree is B's tree, tree
// is D's, and C plays no part.
core::Result<ComparedTrees> branch_trees(git_repository *repo, const std::string &branch) {
  const auto tip = TRY(sync::tip_of(repo, "refs/heads/" + branch));
  if (!tip) return core::Error("That branch has no commit.");
  const auto against = TRY(branches::against(repo, branch));
  if (!against) return core::Error("There is no default branch to compare this branch with.");
  git_oid base{};
  if (git_merge_base(&base, repo, &*tip, &against->second) < 0) {
    git_error_clear();
    return core::Error("This branch shares no commit with " + against->first + ".");
  }
  ComparedTrees out;
  out.trees.parent_tree = TRY(branches::tree(repo, base));
  out.trees.tree = TRY(branches::tree(repo, *tip));
  out.branch = branch;
  out.commit = repository::hex(*tip);
  return out;
}

} // namespace

core::Result<ComparedTrees> trees(git_repository *repo, const Compared &compared) {
  if (const auto *commit = std::get_if<CommitOf>(&compared)) return commit_trees(repo, commit->id);
  return branch_trees(repo, std::get<BranchOf>(compared).name);
}

namespace {

core::Result<ComparedFiles> list_here(const fs::path &folder, const Compared &compared) {
  const repository::Repository repo = TRY(repository::open(folder));
  ComparedTrees found = TRY(trees(repo.get(), compared));
  // The listing reads found.trees, so found may be moved into the result only after this call.
  repository::commit::Files listed =
      TRY(repository::commit::files(repo.get(), found.trees, repository::commit::kDiffBudget));
  return ComparedFiles{std::move(found), std::move(listed)};
}

// A commit or branch diff's listing as a worker is asked for it (one of `commit` and `branch`)
// and answers it (trees by their ids in hex).
struct CompareRequest {
  repository::worker::Bytes folder;
  std::optional<std::string> commit;
  std::optional<std::string> branch;
};

bool read_json(core::json::Reader &r, CompareRequest &out) {
  return r.read_struct("CompareRequest", {core::json::field("folder", out.folder),
                                          core::json::field("commit", out.commit),
                                          core::json::field("branch", out.branch)});
}

void write_json(core::json::Writer &w, const CompareRequest &v) {
  w.begin_object();
  w.field("folder", v.folder);
  w.field_if_some("commit", v.commit);
  w.field_if_some("branch", v.branch);
  w.end_object();
}

// Carries ComparedFiles as plain JSON values. An absent parent_tree means a comparison with the
// empty tree, as for a root commit.
struct CompareAnswer {
  std::string tree;
  std::optional<std::string> parent_tree;
  std::optional<std::string> branch;
  std::string commit;
  std::vector<WorktreeFile> files;
  bool partial = false;
};

bool read_json(core::json::Reader &r, CompareAnswer &out) {
  // partial is written only when true, so it is read with a default: a missing key means false.
  return r.read_struct("CompareAnswer", {core::json::field("tree", out.tree),
                                         core::json::field("parent_tree", out.parent_tree),
                                         core::json::field("branch", out.branch),
                                         core::json::field("commit", out.commit),
                                         core::json::field("files", out.files),
                                         core::json::field("partial", out.partial).defaulted()});
}

void write_json(core::json::Writer &w, const CompareAnswer &v) {
  w.begin_object();
  w.field("tree", v.tree);
  w.field_if_some("parent_tree", v.parent_tree);
  w.field_if_some("branch", v.branch);
  w.field("commit", v.commit);
  w.field("files", v.files);
  w.field_if_true("partial", v.partial);
  w.end_object();
}

void compare_job(std::string_view request, const std::atomic<bool> &,
                 const repository::worker::Send &send) {
  const auto asked = repository::worker::request_of<CompareRequest>(request, send);
  if (!asked) return;
  // The branch is looked at first, so a request holding both would run as a branch diff;
  // list_compared sets exactly one.
  Compared compared = asked->branch ? Compared(BranchOf{*asked->branch})
                                    : Compared(CommitOf{asked->commit.value_or("")});
  auto listed = list_here(fs::path(asked->folder.value), compared);
  if (!listed) return repository::worker::send_failed(send, listed.error());
  CompareAnswer out;
  out.tree = repository::hex(listed->compared.trees.tree);
  if (listed->compared.trees.parent_tree)
    out.parent_tree = repository::hex(*listed->compared.trees.parent_tree);
  out.branch = std::move(listed->compared.branch);
  out.commit = std::move(listed->compared.commit);
  out.files = std::move(listed->files.rows);
  out.partial = listed->files.partial;
  repository::worker::send_done(send, out);
}

} // namespace

const repository::worker::Job kCompareJob{"commit-diff-files", compare_job};

boost::asio::awaitable<core::Result<ComparedFiles>>
list_compared(fs::path folder, Compared compared, repository::worker::Asker asker) {
  CompareRequest asked{{folder.string()}, std::nullopt, std::nullopt};
  if (const auto *commit = std::get_if<CommitOf>(&compared))
    asked.commit = commit->id;
  else
    asked.branch = std::get<BranchOf>(compared).name;
  auto comparing = repository::worker::call<CompareAnswer>(kCompareJob, std::move(asked), asker);
  CO_TRY_AWAIT(auto answer, std::move(comparing));
  ComparedFiles out;
  // An id that does not parse ends the coroutine with its error, so no partly filled result is
  // returned.
  out.compared.trees.tree = CO_TRY(repository::commit::tree_id(answer.tree));
  if (answer.parent_tree)
    out.compared.trees.parent_tree = CO_TRY(repository::commit::tree_id(*answer.parent_tree));
  out.compared.branch = std::move(answer.branch);
  out.compared.commit = std::move(answer.commit);
  out.files.rows = std::move(answer.files);
  out.files.partial = answer.partial;
  co_return out;
}

} // namespace terminal_host::worktrees::diff
