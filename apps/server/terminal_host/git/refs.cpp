/*
 * Reads a repository's branches, remote branches, tags and checked-out heads into one Refs value,
 * and finds the commits whose ref names contain a text. Both go through a single listing of all
 * refs, and Targets follows each target to its commit once. read_refs first names the refs, up to
 * a limit, then adds the heads of the main checkout and its linked worktrees, and sorts each
 * commit's labels last, when all are there. Single refs and worktrees that cannot be read are
 * passed over; a listing that cannot be opened fails the whole reading.
 */
#include "apps/server/terminal_host/git/refs.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "apps/server/terminal_host/repository/worktree_record.h"
#include "apps/server/terminal_host/repository/open.h"
#include "core/text/fit_text.h"
#include "core/text/lowercase.h"

namespace terminal_host::git::refresh {

namespace {

using core::history::CommitRef;
using core::history::RefKind;

struct Listing {
  std::string_view prefix;
  RefKind kind;
};
// The order matters: an entry's position picks its list of candidates in read_refs, and earlier
// kinds are named first when there are too many refs.
constexpr std::array<Listing, 3> kListings = {{{"refs/heads/", RefKind::Branch},
                                                {"refs/remotes/", RefKind::Remote},
                                                {"refs/tags/", RefKind::Tag}}};

using RefIterator = repository::Owned<git_reference_iterator, git_reference_iterator_free>;
using Worktree = repository::Owned<git_worktree, git_worktree_free>;
using Tag = repository::Owned<git_tag, git_tag_free>;

// Follows annotated tags to the object they lead to; a commit's id, or none (another kind of
// object, or one that cannot be read).
std::optional<ObjectId> commit_of(git_repository* repo, git_odb* odb, git_oid oid) {
  // A chain of tags longer than this is a loop or a trap, not a label.
  for (int depth = 0; depth < 64; ++depth) {
    std::size_t size = 0;
    git_object_t kind = GIT_OBJECT_INVALID;
    // Reads only the object's kind and size, so a large blob behind a tag is never parsed.
    if (git_odb_read_header(&size, &kind, odb, &oid) < 0) return std::nullopt;
    if (kind == GIT_OBJECT_COMMIT) return ObjectId::of(oid);
    if (kind != GIT_OBJECT_TAG) return std::nullopt;
    git_tag* raw = nullptr;
    if (git_tag_lookup(&raw, repo, &oid) < 0) return std::nullopt;
    const Tag tag(raw);
    // The id belongs to the tag object, so it is copied out before `tag` is freed at the end of
    // this turn.
    oid = *git_tag_target_id(tag.get());
  }
  return std::nullopt;
}

// Ref names and paths are plain bytes to git, so they are made valid UTF-8 before they are stored
// as text.
std::string text(std::string_view bytes) { return core::lossy_utf8(bytes); }

constexpr std::string_view kReadRefs = "read the repository's refs";

// Calls `each(listing, name, target)` for every direct branch, remote branch and tag of `repo`,
// in the library's order (loose refs, then packed ones). One listing of every ref: a listing
// per kind would read and copy the packed refs once for each. A ref the listing fails to read is
// passed over; fails only when the listing cannot be opened.
template <class Each> core::Status each_ref(git_repository* repo, Each&& each) {
  git_reference_iterator* raw = nullptr;
  if (const int rc = git_reference_iterator_new(&raw, repo); rc < 0) {
    return repository::library_error(rc).context(std::string(kReadRefs));
  }
  const RefIterator listing(raw);
  // A listing that keeps failing is given up rather than asked forever.
  for (int failures = 0; failures < 1000;) {
    git_reference* next = nullptr;
    const int rc = git_reference_next(&next, listing.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) {
      ++failures;
      continue;
    }
    const repository::Reference ref(next);
    // A symbolic ref such as refs/remotes/origin/HEAD only points at another ref, which is listed
    // in its own right.
    if (git_reference_type(ref.get()) != GIT_REFERENCE_DIRECT) continue;
    const std::string_view name = git_reference_name(ref.get());
    for (const Listing& kind : kListings) {
      if (name.starts_with(kind.prefix)) {
        // `name` points into `ref` and dies with it, so a callback has to copy what it keeps.
        each(kind, name, *git_reference_target(ref.get()));
        break;
      }
    }
  }
  return core::ok();
}

// Where each target leads, looked up once however many refs name it (a repository's refs often
// share a few commits).
class Targets {
public:
  explicit Targets(git_repository* repo) : repo_(repo) {}
  // Must succeed before the first call of commit, which reads through the object database opened
  // here.
  core::Status open() {
    git_odb* raw = nullptr;
    if (const int rc = git_repository_odb(&raw, repo_); rc < 0) {
      return repository::library_error(rc).context(std::string(kReadRefs));
    }
    odb_.reset(raw);
    return core::ok();
  }
  std::optional<ObjectId> commit(const git_oid& target) {
    // A new entry starts out empty and is filled only on first sight. Targets that lead to no
    // commit stay empty and are remembered too, so they are not followed again.
    auto [known, fresh] = followed_.try_emplace(ObjectId::of(target));
    if (fresh) known->second = commit_of(repo_, odb_.get(), target);
    return known->second;
  }

private:
  git_repository* repo_;
  repository::Odb odb_;
  std::unordered_map<ObjectId, std::optional<ObjectId>, ObjectIdHash> followed_;
};

} // namespace

// Sorted and without duplicates, which the comparison of two readings relies on for its equality
// test and its searches.
std::vector<ObjectId> Refs::tip_ids() const {
  std::vector<ObjectId> ids(unnamed_tips);
  ids.reserve(tips.size() + unnamed_tips.size());
  for (const auto& [key, id] : tips) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The two fields are independent: a branch without commits gives a name but no id, and a detached
// head gives an id but no name.
Head head(git_repository* repo) {
  Head out;
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, "HEAD") == 0) {
    const repository::Reference ref(raw);
    if (git_reference_type(ref.get()) == GIT_REFERENCE_SYMBOLIC) {
      const std::string_view target = git_reference_symbolic_target(ref.get());
      for (const Listing& listing : kListings) {
        if (target.starts_with(listing.prefix)) {
          out.branch = text(target.substr(listing.prefix.size()));
        }
      }
    }
  }
  git_oid oid;
  if (git_reference_name_to_id(&oid, repo, "HEAD") == 0) out.id = ObjectId::of(oid);
  return out;
}

// `scope` must be sorted, as it is searched by halves; an empty one means every ref.
core::Result<Refs> read_refs(git_repository* repo, std::span<const std::string> scope) {
  repository::use_library();
  Targets targets(repo);
  TRY(targets.open());
  Refs refs;
  const auto name = [&](const Listing& listing, std::string full, const ObjectId& commit) {
    // The scope narrows only the tips, from which history is walked. Labels and names are kept for
    // refs outside it too, so their commits still show them.
    if (scope.empty() || std::binary_search(scope.begin(), scope.end(), full)) {
      refs.tips[full] = commit;
    }
    refs.by_commit[commit].push_back(
        CommitRef{full.substr(listing.prefix.size()), listing.kind, std::nullopt});
    // Last, because the lines above still read `full`.
    refs.all[std::move(full)] = commit;
  };
  std::unordered_set<ObjectId, ObjectIdHash> unnamed;
  const auto leave_unnamed = [&](const ObjectId& commit) {
    ++refs.unnamed;
    // Under a scope, a ref that was left out is outside it and adds no tip; it is only counted.
    if (scope.empty()) unnamed.insert(commit);
  };
  // Branches are named first, then remote branches, then tags: each kind's first kMaxRefs are
  // kept until all are read. A scope's own refs are named whatever comes before them.
  struct Candidate {
    std::string full;
    ObjectId commit;
  };
  std::array<std::vector<Candidate>, kListings.size()> candidates;
  TRY(each_ref(repo, [&](const Listing& listing, std::string_view full, const git_oid& target) {
    const std::optional<ObjectId> commit = targets.commit(target);
    if (!commit) return;
    // Named at once and not counted towards kMaxRefs, so a crowd of other refs cannot push out
    // what the scope asks for.
    if (std::binary_search(scope.begin(), scope.end(), full)) return name(listing, text(full), *commit);
    // `listing` refers to an element of kListings itself, so its distance from the start is the
    // index of its kind.
    auto& kept = candidates[static_cast<std::size_t>(&listing - kListings.data())];
    if (kept.size() < kMaxRefs) return kept.push_back(Candidate{text(full), *commit});
    leave_unnamed(*commit);
  }));
  std::size_t named = 0;
  for (std::size_t i = 0; i < kListings.size(); ++i) {
    for (Candidate& candidate : candidates[i]) {
      // The limit is shared by all kinds. If it were 5, then 3 branches, 4 remote branches and 2
      // tags would name all the branches and 2 remote ones, leaving 4 refs unnamed.
      if (named < kMaxRefs) {
        ++named;
        name(kListings[i], std::move(candidate.full), candidate.commit);
      } else {
        leave_unnamed(candidate.commit);
      }
    }
  }
  // A commit that a named tip already holds needs no second entry among the unnamed ones.
  for (const auto& [full, commit] : refs.tips) unnamed.erase(commit);
  refs.unnamed_tips.assign(unnamed.begin(), unnamed.end());
  // The set gives its ids in no fixed order; sorting makes two readings of the same refs come out
  // alike.
  std::sort(refs.unnamed_tips.begin(), refs.unnamed_tips.end());

  // The main checkout first, then the linked worktrees in the listed order.
  repository::Repository main;
  if (git_repository_is_worktree(repo)) {
    git_repository* raw = nullptr;
    TRY(repository::check_repository_folder(git_repository_commondir(repo))
            .context("open the repository's own checkout"));
    if (const int rc = git_repository_open(&raw, git_repository_commondir(repo)); rc < 0) {
      return repository::library_error(rc).context("open the repository's own checkout");
    }
    main.reset(raw);
  }
  git_repository* const own = main ? main.get() : repo;
  std::vector<std::pair<std::filesystem::path, Head>> noted;
  // A bare repository has no checkout of its own, yet its linked worktrees are still read below.
  if (!git_repository_is_bare(own) && git_repository_workdir(own) != nullptr) {
    noted.emplace_back(repository::canonical(git_repository_workdir(own)), head(own));
  }
  git_strarray names{};
  if (const int rc = git_worktree_list(&names, own); rc < 0) {
    return repository::library_error(rc).context("read the repository's worktrees");
  }
  for (std::size_t i = 0; i < names.count; ++i) {
    if (!repository::plain_worktree_record(repository::worktree_record(own, names.strings[i])))
      continue;
    git_worktree* raw_worktree = nullptr;
    if (git_worktree_lookup(&raw_worktree, own, names.strings[i]) < 0) continue;
    const Worktree worktree(raw_worktree);
    const char* path = git_worktree_path(worktree.get());
    if (path == nullptr) continue;
    std::error_code ec;
    // A worktree's record can outlast its folder, so one whose folder is gone is skipped.
    if (!std::filesystem::is_directory(path, ec)) continue;
    git_repository* raw_repo = nullptr;
    const std::filesystem::path record =
        std::filesystem::path(git_repository_commondir(own)) / "worktrees" / names.strings[i];
    if (!repository::check_repository_folder(record).ok()) continue;
    if (git_repository_open_from_worktree(&raw_repo, worktree.get()) < 0) continue;
    const repository::Repository linked(raw_repo);
    noted.emplace_back(repository::canonical(path), head(linked.get()));
  }
  git_strarray_dispose(&names);

  for (auto& [folder, worktree_head] : noted) {
    if (worktree_head.id) {
      const std::string where = text(folder.native());
      // The "HEAD " key cannot collide with a ref's, as those start with "refs/". This tip keeps
      // the commits of a detached head in the history when no branch holds them.
      if (scope.empty()) refs.tips["HEAD " + where] = *worktree_head.id;
      refs.by_commit[*worktree_head.id].push_back(
          CommitRef{worktree_head.branch.value_or(""), RefKind::Head, where});
    }
    // Kept even without a commit, so a worktree on a branch that has none yet is still known.
    refs.heads[folder] = std::move(worktree_head);
  }

  for (auto& [commit, labels] : refs.by_commit) {
    // Labels arrive in listing order, which changes when loose refs are packed; sorting keeps that
    // from looking like a change of labels.
    std::stable_sort(labels.begin(), labels.end(), [](const CommitRef& a, const CommitRef& b) {
      return std::tie(a.kind, a.name, a.worktree) < std::tie(b.kind, b.name, b.worktree);
    });
  }
  return refs;
}

std::string_view find_name(std::string_view full) {
  for (const Listing& listing : kListings) {
    if (full.starts_with(listing.prefix)) return full.substr(listing.prefix.size());
  }
  return full;
}

// `text` must be lower-cased already, as only the name is lowered here. "login" finds
// refs/heads/Fix-Login, but "heads" does not, because the prefix is cut off first.
bool named_by(std::string_view full, std::string_view text) {
  return core::text::unicode_lowercase(find_name(full)).find(text) != std::string::npos;
}

core::Result<std::vector<ObjectId>> commits_named(git_repository* repo, std::string_view text) {
  repository::use_library();
  Targets targets(repo);
  TRY(targets.open());
  std::unordered_set<ObjectId, ObjectIdHash> named;
  TRY(each_ref(repo, [&](const Listing&, std::string_view name, const git_oid& target) {
    // The name is tested first, so only the targets of matching refs are followed.
    if (!named_by(refresh::text(name), text)) return;
    if (const std::optional<ObjectId> commit = targets.commit(target)) named.insert(*commit);
  }));
  // Several matching refs on one commit give it once, and sorting makes the answer independent of
  // the set's order.
  std::vector<ObjectId> out(named.begin(), named.end());
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace terminal_host::git::refresh
