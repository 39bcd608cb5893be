/*
 * Decides how the rows of a history index can follow a change of refs, by comparing the sorted tip
 * ids of two readings. Equal tips end the comparison at once. Otherwise the commits reachable from
 * the new tips but not from the old ones are walked and recorded, and every tip that vanished must
 * be shown to be still reachable, or its rows would have to go. Only then are the recorded commits
 * put in row order, children before parents. Doubt about an old tip leads to a rebuild, while a
 * failure to read new commits is an error.
 */
#include "apps/server/terminal_host/git/refresh.h"

#include <algorithm>
#include <queue>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace terminal_host::git::refresh {

namespace {

using Entry = graph_lanes::index::Commits<ObjectId>::Entry;

// The time is needed only to order the commits and is dropped with this wrapper once the entries
// are in order.
struct Recorded {
  Entry entry;
  std::int64_t time = 0;
};

constexpr char kReadAdded[] = "read the commits added since";

std::optional<std::int64_t> commit_time(git_repository* repo, const ObjectId& id) {
  git_commit* raw = nullptr;
  const git_oid oid = id.to_git();
  if (git_commit_lookup(&raw, repo, &oid) < 0) return std::nullopt;
  const repository::Commit commit(raw);
  return static_cast<std::int64_t>(git_commit_time(commit.get()));
}

// Whether `tip` is among the first `limit` commits of the newest-first walk from `from`, looking
// at no commit older than the tip itself. Any failure counts as not reached.
bool still_reached(git_repository* repo, const std::vector<ObjectId>& from, const ObjectId& tip,
                   std::size_t limit) {
  // The tip's own time bounds the walk, so a tip that cannot be read cannot be searched for and
  // counts as lost.
  const std::optional<std::int64_t> floor = commit_time(repo, tip);
  if (!floor) return false;
  git_revwalk* raw = nullptr;
  if (git_revwalk_new(&raw, repo) < 0) return false;
  const repository::RevWalk walk(raw);
  if (git_revwalk_sorting(walk.get(), GIT_SORT_TIME) < 0) return false;
  for (const ObjectId& id : from) {
    const git_oid oid = id.to_git();
    if (git_revwalk_push(walk.get(), &oid) < 0) return false;
  }
  const git_oid wanted = tip.to_git();
  git_oid oid;
  for (std::size_t seen = 0; seen < limit;) {
    const int code = git_revwalk_next(&oid, walk.get());
    if (code != 0) return false; // the end, or a commit that could not be read
    if (git_oid_equal(&oid, &wanted)) return true;
    const std::optional<std::int64_t> time = commit_time(repo, ObjectId::of(oid));
    if (!time) return false;
    // Newest first: once below the tip's time, the tip will not come.
    if (*time < *floor) return false;
    ++seen;
  }
  return false;
}

// Every recorded commit before its parents; among those free to come, the newest time first,
// then the one recorded later.
std::vector<Entry> children_first(std::vector<Recorded> recorded) {
  std::unordered_map<ObjectId, std::size_t, ObjectIdHash> number;
  number.reserve(recorded.size());
  for (std::size_t k = 0; k < recorded.size(); ++k) number.emplace(recorded[k].entry.id, k);
  // Visits each recorded parent of commit `k` once, even if the commit lists it twice, and skips
  // parents outside the recorded set. Counting and releasing both go through it, so every count
  // comes down to exactly zero.
  const auto distinct_parents = [&](std::size_t k, auto&& each) {
    const std::vector<ObjectId>& parents = recorded[k].entry.parents;
    for (std::size_t p = 0; p < parents.size(); ++p) {
      if (std::find(parents.begin(), parents.begin() + static_cast<std::ptrdiff_t>(p),
                    parents[p]) != parents.begin() + static_cast<std::ptrdiff_t>(p)) {
        continue;
      }
      if (const auto it = number.find(parents[p]); it != number.end()) each(it->second);
    }
  };
  std::vector<std::size_t> children(recorded.size(), 0);
  for (std::size_t k = 0; k < recorded.size(); ++k) {
    distinct_parents(k, [&](std::size_t parent) { ++children[parent]; });
  }
  using Key = std::pair<std::int64_t, std::size_t>;
  // The largest pair comes out first: the newest time and, at equal times, the higher number.
  // Commits 0 and 1 both at time 10 come out as 1, then 0.
  std::priority_queue<Key> ready;
  for (std::size_t k = 0; k < recorded.size(); ++k) {
    if (children[k] == 0) ready.emplace(recorded[k].time, k);
  }
  std::vector<Entry> ordered;
  ordered.reserve(recorded.size());
  while (!ready.empty()) {
    const std::size_t k = ready.top().second;
    ready.pop();
    // Must run before the entry is moved out below, because it reads that entry's parents.
    distinct_parents(k, [&](std::size_t parent) {
      if (--children[parent] == 0) ready.emplace(recorded[parent].time, parent);
    });
    ordered.push_back(std::move(recorded[k].entry));
  }
  return ordered;
}

} // namespace

core::Result<Change> compare(git_repository* repo, const Refs& old, const Refs& fresh,
                             const Limits& limits) {
  const std::vector<ObjectId> old_tips = old.tip_ids();
  const std::vector<ObjectId> new_tips = fresh.tip_ids();
  // The same tips reach the same commits, so no row can come or go and at most the labels differ.
  if (old_tips == new_tips) {
    if (old == fresh) return Change{Change::Unchanged{}};
    return Change{Change::Relabel{}};
  }

  std::vector<ObjectId> fresh_tips;
  // set_difference needs both lists sorted, which tip_ids promises.
  std::set_difference(new_tips.begin(), new_tips.end(), old_tips.begin(), old_tips.end(),
                      std::back_inserter(fresh_tips));
  std::vector<Recorded> recorded;
  if (!fresh_tips.empty()) {
    git_revwalk* raw = nullptr;
    TRY(repository::check(git_revwalk_new(&raw, repo)).context(kReadAdded));
    const repository::RevWalk walk(raw);
    for (const ObjectId& id : fresh_tips) {
      const git_oid oid = id.to_git();
      TRY(repository::check(git_revwalk_push(walk.get(), &oid)).context(kReadAdded));
    }
    for (const ObjectId& id : old_tips) {
      const git_oid oid = id.to_git();
      // An old tip whose commit is gone from the repository (collected after a reset) cannot
      // be hidden; its rows cannot be trusted either, so the index is rebuilt.
      if (git_revwalk_hide(walk.get(), &oid) < 0) return Change{Change::Rebuild{}};
    }
    git_oid oid;
    for (;;) {
      const int code = git_revwalk_next(&oid, walk.get());
      if (code == GIT_ITEROVER) break;
      TRY(repository::check(code).context(kReadAdded));
      if (recorded.size() == limits.added) return Change{Change::Rebuild{}};
      git_commit* commit_raw = nullptr;
      TRY(repository::check(git_commit_lookup(&commit_raw, repo, &oid)).context(kReadAdded));
      const repository::Commit commit(commit_raw);
      Recorded r;
      r.entry.id = ObjectId::of(oid);
      const unsigned parents = git_commit_parentcount(commit.get());
      r.entry.parents.reserve(parents);
      for (unsigned p = 0; p < parents; ++p) {
        r.entry.parents.push_back(ObjectId::of(*git_commit_parent_id(commit.get(), p)));
      }
      r.time = static_cast<std::int64_t>(git_commit_time(commit.get()));
      recorded.push_back(std::move(r));
    }
  }

  // `boundary` holds the parents just outside the new commits. With old tip A and a new commit B
  // on top of it, `ids` is {B} and `boundary` is {A}: A is plainly still reachable and needs no
  // walk of its own.
  std::unordered_set<ObjectId, ObjectIdHash> ids, boundary;
  for (const Recorded& r : recorded) ids.insert(r.entry.id);
  for (const Recorded& r : recorded) {
    for (const ObjectId& parent : r.entry.parents) {
      if (!ids.contains(parent)) boundary.insert(parent);
    }
  }
  for (const ObjectId& tip : old_tips) {
    if (std::binary_search(new_tips.begin(), new_tips.end(), tip) || boundary.contains(tip)) {
      continue;
    }
    if (!still_reached(repo, new_tips, tip, limits.reach)) return Change{Change::Rebuild{}};
  }
  // Tips went away but nothing was lost or added, as when a merged branch is deleted.
  if (recorded.empty()) return Change{Change::Relabel{}};
  return Change{Change::Add{children_first(std::move(recorded))}};
}

} // namespace terminal_host::git::refresh
