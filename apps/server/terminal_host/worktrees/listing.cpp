/*
 * Lists a repository's checkouts and branches for a window, then counts changes and commits for
 * each. `run` works in the host: it starts the listing job in a repository worker and passes the
 * job's events on to the sink. In the worker, list_here sends one event that names the checkouts
 * and branches, and after it come the summaries, checkouts before branches, each stage shared by
 * at most two threads. That order matters, because `run` remembers the checkouts named in the
 * first event and answers those still waiting if the worker fails. A sink that returns false, or
 * the stop flag, ends the work early.
 */
#include "apps/server/terminal_host/worktrees/listing.h"

#include <utf8proc.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "apps/server/terminal_host/repository/changes.h"
#include "apps/server/terminal_host/repository/commit.h"
#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/place.h"
#include "apps/server/terminal_host/repository/remotes.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/terminal_host/repository/worktree_record.h"
#include "apps/server/terminal_host/worktrees/removal.h"
#include "apps/server/terminal_host/worktrees/sync.h"
#include "core/host/unicode_space.h"
#include "core/shared/catalog.h"
#include "core/text/fit_text.h"

namespace terminal_host::worktrees {

namespace fs = std::filesystem;
namespace event = core::shared::event;
using core::worktrees::WorktreeRow;

namespace {

using Worktree = repository::Owned<git_worktree, git_worktree_free>;

// Stripped from reference names for display and put back in front of a branch name to look up its
// tip.
constexpr std::string_view kListingHeads = "refs/heads/";
constexpr std::size_t kLockLimit = 512;

struct ListingStrArray {
  // Starts zeroed, so the destructor has nothing to free when the listing call failed.
  git_strarray array{};
  ~ListingStrArray() { git_strarray_dispose(&array); }
};

// Items of one stage taken by two threads in turn until the list ends, the stop flag is set or
// a send was refused.
template <class Item, class Work>
void two_threads(const std::vector<Item> &items, const std::atomic<bool> &stop, Work work) {
  // `work` supplies begin(), which makes a state for one thread, and one(), which handles an item
  // with that state and returns false once a send was refused. Returns when both threads are
  // finished, so the next stage cannot overlap this one.
  if (items.empty()) return;
  std::atomic<std::size_t> next{0};
  // Cleared by whichever thread has a send refused; the other sees it before its next item, not in
  // the middle of one.
  std::atomic<bool> sending{true};
  const auto turn = [&] {
    // Made inside the thread, so a state such as an open repository is not shared between the two.
    auto state = work.begin();
    for (;;) {
      // The atomic step gives every index to one thread only. With three items one thread may take
      // 0 and 2 while the other takes 1; both then draw an index past the end and return.
      const std::size_t i = next.fetch_add(1);
      if (i >= items.size() || stop.load() || !sending.load()) return;
      if (!work.one(state, items[i])) sending.store(false);
    }
  };
  // Declared after the counters and `turn`, so the joining in the destructor happens while the
  // things the thread refers to still exist.
  std::vector<std::jthread> threads;
  // The calling thread is the second one: a single item starts no extra thread, two or more start
  // one.
  for (std::size_t t = 1; t < std::min<std::size_t>(items.size(), 2); ++t) threads.emplace_back(turn);
  turn();
}

// Gives the key that checkouts are sorted by, the last component of a path in lower case:
// "/work/Foo/" becomes "foo". The path "/" gives an empty key.
std::string lower_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::size_t at = 0; at < path.size();) {
    char32_t c = 0;
    const std::size_t n = core::decode_utf8(path, at, c);
    // A byte that does not decode is copied as it is, and moving on by one keeps the loop from
    // standing still.
    if (n == 0) {
      out.push_back(path[at++]);
      continue;
    }
    // Maps one code point to one code point without regard to the locale, so the order is the same
    // on every host.
    core::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    at += n;
  }
  return out;
}

// The repository's own checkout for an opened one (a linked worktree's main checkout).
core::Result<repository::Repository> main_of(git_repository *repo) {
  // Both cases open a second handle and leave the given one alone. For a linked worktree the
  // common folder is the main checkout's .git folder, where its own git folder is only a record
  // inside that one.
  if (!git_repository_is_worktree(repo)) {
    return repository::open(fs::path(git_repository_path(repo)));
  }
  return repository::open(fs::path(git_repository_commondir(repo)));
}

// The lock reason of a linked worktree, fitted; none when it is not locked.
std::optional<std::string> lock_reason(const fs::path &record) {
  // A worktree locked without a reason still gives a value, an empty text, so that it can be told
  // from one that is not locked.
  const auto text = repository::worktree_lock(record);
  if (!text) return std::nullopt;
  return core::fit_text(core::host::trim_unicode_space(*text), kLockLimit);
}

struct Linked {
  fs::path folder;
  std::optional<std::string> locked;
  // Opened once here and reused for the row, so the checkout need not be looked up again.
  repository::Repository repo;
};

// Fails only if the names themselves cannot be read. A worktree whose record is not plain, cannot
// be looked up or does not open is left out, so one broken record does not cost the others.
core::Result<std::vector<Linked>> linked_worktrees(git_repository *repo) {
  ListingStrArray names;
  if (const int rc = git_worktree_list(&names.array, repo); rc < 0) {
    return repository::library_error(rc).context("read the repository's worktrees");
  }
  std::vector<Linked> out;
  for (std::size_t i = 0; i < names.array.count; ++i) {
    // A record with a FIFO or a link where git keeps a small file is not listed: the library's
    // reads of it would wait for ever, or read elsewhere.
    const fs::path record = repository::worktree_record(repo, names.array.strings[i]);
    if (!repository::plain_worktree_record(record)) continue;
    git_worktree *raw = nullptr;
    if (git_worktree_lookup(&raw, repo, names.array.strings[i]) < 0) continue;
    Worktree worktree(raw);
    // The string belongs to `worktree`, which is freed at the end of this turn; the path built
    // from it below is a copy.
    const char *path = git_worktree_path(worktree.get());
    if (path == nullptr) continue;
    auto opened = removal::open_linked(repo, worktree.get());
    if (!opened) continue;
    out.push_back(Linked{fs::path(path), lock_reason(record), std::move(*opened)});
  }
  return out;
}

// Compares the texts only and resolves no links, so both paths should already be canonical.
// "/a/./b" and "/a/b" count as the same.
bool same_path(const fs::path &a, const fs::path &b) {
  return a.lexically_normal() == b.lexically_normal();
}

std::string for_event(const core::Error &error) { return repository::for_a_person(error); }

// Holds references to the flag and the sink, which must outlive the stage. Its state is an unused
// number, as `summary` opens the checkout's repository itself.
struct WorktreeStage {
  std::uint32_t request;
  const std::atomic<bool> &stop;
  const Sink &sink;
  int begin() const { return 0; }
  bool one(int, const WorktreeRow &row) const {
    auto e = summary(row, request, stop);
    // A summary made while stopping may be cut short, so it is dropped. Returning true is enough,
    // since the loop looks at the flag before the next item.
    if (stop.load()) return true;
    return sink(std::move(e));
  }
};

// Gives none when the tip or the branch to compare with is missing, or when any part cannot be
// read, so that half-filled counts are not sent.
std::optional<core::worktrees::BranchSummary> branch_summary(git_repository *repo,
                                                             const std::string &name,
                                                             const std::atomic<bool> &stop) {
  auto tip = sync::tip_of(repo, std::string(kListingHeads) + name);
  // Two checks in one: the reading may have failed, or it may have worked and found no such
  // reference. The same holds for `against` below.
  if (!tip || !*tip) return std::nullopt;
  auto against = branches::against(repo, name);
  if (!against || !*against) return std::nullopt;
  const auto &[base_name, base_tip] = **against;
  core::worktrees::BranchSummary out{name, base_name, 0, 0, std::nullopt};
  git_oid merge_base;
  // Changes are taken from the merge base to the tip, so work added to the base branch after the
  // fork does not appear as this branch's. Without a merge base, as with unrelated histories,
  // `changes` stays none and the commits are still counted.
  if (git_merge_base(&merge_base, repo, &**tip, &base_tip) == 0) {
    auto base_tree = branches::tree(repo, merge_base);
    auto tip_tree = branches::tree(repo, **tip);
    if (!base_tree || !tip_tree) return std::nullopt;
    auto files = repository::commit::files(repo, repository::commit::Trees{*tip_tree, *base_tree},
                                           repository::commit::kSummaryBudget);
    if (!files) return std::nullopt;
    // `partial` is passed along so that totals of a reading that did not cover everything are
    // marked as such.
    out.changes = repository::changes::totals(files->rows, files->partial);
  }
  // The two counts are the same question with the tips swapped. If both share commit A, the base
  // adds B, and the branch adds C and D, the branch is 2 ahead and 1 behind.
  auto ahead = sync::only_in(repo, **tip, {base_tip}, stop);
  auto behind = sync::only_in(repo, base_tip, {**tip}, stop);
  if (!ahead || !behind) return std::nullopt;
  out.ahead = *ahead;
  out.behind = *behind;
  return out;
}

struct BranchStage {
  fs::path folder;
  std::uint32_t request;
  const std::atomic<bool> &stop;
  const Sink &sink;
  // Each thread opens its own handle, because one repository object of the library is not to be
  // used by two threads at once without a lock.
  std::optional<repository::Repository> begin() const {
    auto repo = repository::open(folder);
    if (!repo) return std::nullopt;
    return std::move(*repo);
  }
  bool one(std::optional<repository::Repository> &repo, const std::string &name) const {
    // Where the repository did not open, the items this thread takes pass without a summary and
    // the stage goes on.
    if (!repo) return true;
    std::optional<core::worktrees::BranchSummary> summary;
    // An exception that left the helper thread would end the whole process, so it is caught at
    // each branch.
    try {
      summary = branch_summary(repo->get(), name, stop);
    } catch (...) {
      // A fault in one branch's reading costs only that branch's summary.
    }
    if (!summary || stop.load()) return true;
    return sink(event::BranchSummary{request, std::move(*summary)});
  }
};

} // namespace

namespace list {

// Describes one checkout by its path, its branch and its commit. A path that is not UTF-8 or a row
// that fails its own validity check gives none; an unreadable branch or commit only leaves that
// field empty.
std::optional<WorktreeRow> row(git_repository *repo, const fs::path &folder, bool primary,
                               std::optional<std::string> locked) {
  const std::string path = repository::canonical(folder).string();
  if (!core::is_valid_utf8(path)) return std::nullopt;
  WorktreeRow out;
  out.path = path;
  out.primary = primary;
  if (!primary) out.locked = std::move(locked);
  git_reference *raw = nullptr;
  const int head_rc = git_repository_head(&raw, repo);
  // Takes over `raw` whatever the result was, and is empty when HEAD did not resolve.
  repository::Reference head(raw);
  if (head_rc == 0 || head_rc == GIT_EUNBORNBRANCH) {
    // A detached HEAD names a commit and no branch, so the branch stays empty and only the commit
    // is filled in.
    if (!git_repository_head_detached(repo)) {
      git_reference *symbolic = nullptr;
      // Reads HEAD itself and not what it resolves to. In a repository without commits the branch
      // does not exist yet, but HEAD still holds "refs/heads/main", from which "main" is taken.
      if (git_reference_lookup(&symbolic, repo, "HEAD") == 0) {
        repository::Reference owned(symbolic);
        if (git_reference_type(owned.get()) == GIT_REFERENCE_SYMBOLIC) {
          std::string_view target = git_reference_symbolic_target(owned.get());
          if (target.starts_with(kListingHeads)) target.remove_prefix(kListingHeads.size());
          std::string branch = core::lossy_utf8(target);
          // A name that is not valid leaves the branch empty instead of dropping the checkout from
          // the list.
          if (core::shared::valid_git_name(branch)) out.branch = std::move(branch);
        }
      }
    }
  }
  // An unborn branch has no commit, so only a HEAD that resolved gets here.
  if (head_rc == 0 && head) {
    git_object *peeled = nullptr;
    if (git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT) == 0) {
      repository::Object commit(peeled);
      out.commit = repository::hex(*git_object_id(commit.get()));
      const git_time_t time = git_commit_time(reinterpret_cast<git_commit *>(commit.get()));
      out.commit_time = static_cast<std::int64_t>(time);
    }
  }
  if (!out.is_valid()) return std::nullopt;
  return out;
}

std::vector<std::string> branches(git_repository *repo) {
  std::vector<std::string> out;
  git_reference_iterator *raw = nullptr;
  // When the iterator cannot be made the result is an empty list, which the caller cannot tell
  // from a repository without branches.
  if (git_reference_iterator_glob_new(&raw, repo, "refs/heads/*") < 0) return out;
  std::unique_ptr<git_reference_iterator, void (*)(git_reference_iterator *)> it(
      raw, git_reference_iterator_free);
  const char *name = nullptr;
  // The limit counts accepted names and applies before the sort, so which branches remain in a
  // larger repository depends on the iterator's order and not on the alphabet.
  while (out.size() < kMaxBranches) {
    const int rc = git_reference_next_name(&name, it.get());
    if (rc == GIT_ITEROVER) break;
    // An error midway ends the loop and keeps the names gathered so far.
    if (rc < 0) break;
    std::string_view full = name;
    if (!full.starts_with(kListingHeads)) continue;
    full.remove_prefix(kListingHeads.size());
    std::string short_name = core::lossy_utf8(full);
    if (core::shared::valid_git_name(short_name)) out.push_back(std::move(short_name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace list

// Counts one checkout's changed files and reads its upstream. Failures and exceptions become the
// event's error text, so the caller gets an event for the row in each case.
event::WorktreeSummary summary(const WorktreeRow &row, std::uint32_t request,
                               const std::atomic<bool> &stop) {
  event::WorktreeSummary out;
  out.request = request;
  out.path = row.path;
  // The folder is gone, so there is nothing to open; the event carries only the request and the
  // path.
  if (row.missing) return out;
  const auto compute = [&]() -> core::Status {
    auto repo = TRY(repository::open(fs::path(row.path)));
    git_reference *raw = nullptr;
    const int rc = git_repository_head(&raw, repo.get());
    repository::Reference head(raw);
    // A branch without commits and a HEAD that points to nothing are normal states: files are
    // still counted, only without an upstream.
    if (rc < 0 && rc != GIT_EUNBORNBRANCH && rc != GIT_ENOTFOUND) {
      return repository::library_error(rc).context("read HEAD");
    }
    std::optional<core::worktrees::WorktreeUpstream> upstream;
    // A detached HEAD is no branch and therefore has no upstream to compare with.
    if (rc == 0 && git_reference_is_branch(head.get())) {
      if (const git_oid *tip = git_reference_target(head.get())) {
        upstream = TRY(sync::branch_upstream(repo.get(), git_reference_name(head.get()), *tip, stop));
      }
    }
    const auto files = TRY(repository::changes::file_changes(repo.get(), stop));
    // The results are stored after everything that can return early, so an error return leaves
    // `out` without half of them.
    out.changes = repository::changes::totals(files);
    out.upstream = std::move(upstream);
    return core::ok();
  };
  try {
    if (auto done = compute(); !done.ok()) {
      out.changes.reset();
      out.upstream.reset();
      out.error = for_event(done.error());
    }
  } catch (...) {
    // `totals` or a later step may have filled these before the exception, and an error is not
    // sent together with counts.
    out.changes.reset();
    out.upstream.reset();
    out.error = kCountingFailed;
  }
  return out;
}

namespace {

// Sends the first event with everything that is cheap to read, then the counts, which may take
// long. Errors before that event go into it; after it they belong to single summaries.
void list_here(std::uint32_t request, const std::optional<fs::path> &folder, bool want_branches,
               const std::atomic<bool> &stop, const Sink &sink) {
  event::Worktrees first;
  first.request = request;
  if (!folder) {
    first.error = kNoFolder;
    sink(std::move(first));
    return;
  }
  first.folder = core::lossy_utf8(folder->string());
  const auto holder = repository::holding_folder(*folder);
  // A folder outside any repository is no error: the event goes out with the folder and without a
  // repository.
  if (!holder) {
    sink(std::move(first));
    return;
  }
  // Moves `first` away, so each use has to be followed by a return.
  auto fail = [&](const core::Error &error) {
    first.error = for_event(error);
    sink(std::move(first));
  };
  auto opened = repository::open(*holder);
  if (!opened) return fail(opened.error());
  auto main = main_of(opened->get());
  if (!main) return fail(std::move(main).error().context("open the repository's own checkout"));

  std::vector<WorktreeRow> rows;
  // A bare repository has no checkout of its own, so its list holds linked worktrees only.
  if (!git_repository_is_bare(main->get())) {
    if (const char *workdir = git_repository_workdir(main->get())) {
      if (auto r = list::row(main->get(), fs::path(workdir), true, std::nullopt)) {
        rows.push_back(std::move(*r));
      }
    }
  }
  auto linked = linked_worktrees(opened->get());
  if (!linked) return fail(linked.error());
  for (auto &worktree : *linked) {
    auto r = list::row(worktree.repo.get(), worktree.folder, false, std::move(worktree.locked));
    if (!r) continue;
    std::error_code ec;
    // With `ec` the check does not throw, and a folder that cannot be examined counts as missing.
    r->missing = !fs::is_directory(worktree.folder, ec);
    rows.push_back(std::move(*r));
  }
  {
    struct Keyed {
      // False sorts before true, so the repository's own checkout leads. The rest go by lower-case
      // name, then by full path: /w/b/Zed and /w/c/alpha end up as alpha, Zed.
      bool linked;
      std::string name;
      WorktreeRow row;
    };
    std::vector<Keyed> keyed;
    for (auto &r : rows) keyed.push_back({!r.primary, lower_name(r.path), std::move(r)});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
      return std::tie(a.linked, a.name, a.row.path) < std::tie(b.linked, b.name, b.row.path);
    });
    rows.clear();
    for (auto &k : keyed) rows.push_back(std::move(k.row));
  }
  core::worktrees::WorktreeList list;
  // Taken before the cut, as the size no longer tells afterwards. The list is sorted by now, so
  // the repository's own checkout survives the cut.
  list.truncated = rows.size() > kMaxRows;
  if (list.truncated) rows.resize(kMaxRows);
  if (const char *workdir = git_repository_workdir(opened->get())) {
    // Made canonical in the same way as the rows' paths, without which a folder reached through a
    // link would match none of them. `current` stays empty if its row was cut off above.
    const fs::path here = repository::canonical(fs::path(workdir));
    for (const auto &r : rows) {
      if (same_path(fs::path(r.path), here)) {
        list.current = r.path;
        break;
      }
    }
  }
  list.branches = list::branches(opened->get());
  list.forges = repository::forges(opened->get());

  // Checked-out branches come first, then the rest, each name once. Rows on main and fix with the
  // branches dev, fix and main give main, fix, dev.
  std::vector<std::string> to_summarize;
  if (want_branches) {
    for (const auto &r : rows) {
      if (r.branch && std::find(to_summarize.begin(), to_summarize.end(), *r.branch) ==
                          to_summarize.end()) {
        to_summarize.push_back(*r.branch);
      }
    }
    for (const auto &b : list.branches) {
      if (std::find(to_summarize.begin(), to_summarize.end(), b) == to_summarize.end()) {
        to_summarize.push_back(b);
      }
    }
  }
  // A copy with the current checkout moved to the front, so its counts are started first. The
  // stable sort keeps the others in list order, and the list that is sent is not affected.
  std::vector<WorktreeRow> counting = rows;
  if (list.current) {
    std::stable_sort(counting.begin(), counting.end(), [&](const auto &a, const auto &b) {
      return (a.path != *list.current) < (b.path != *list.current);
    });
  }
  list.worktrees = std::move(rows);
  first.repository = std::move(list);
  // Has to go out before any summary, as `run` learns from it which checkouts are still to be
  // answered.
  if (!sink(std::move(first)) || stop.load()) return;

  two_threads(counting, stop, WorktreeStage{request, stop, sink});
  if (stop.load()) return;
  // Starts after both threads of the checkout stage have ended. The list is empty when no branches
  // were asked for, and the call then returns at once.
  two_threads(to_summarize, stop, BranchStage{*holder, request, stop, sink});
}

struct ListingRequest {
  std::uint32_t request = 0;
  std::optional<repository::worker::Bytes> folder;
  bool branches = false;
};

bool read_json(core::json::Reader &r, ListingRequest &out) {
  // The writer leaves out a false `branches` and a missing folder, so the default here must match.
  return r.read_struct("ListingRequest", {core::json::field("request", out.request),
                                          core::json::field("folder", out.folder),
                                          core::json::field("branches", out.branches).defaulted()});
}

void write_json(core::json::Writer &w, const ListingRequest &v) {
  w.begin_object();
  w.field("request", v.request);
  w.field_if_some("folder", v.folder);
  w.field_if_true("branches", v.branches);
  w.end_object();
}

// The worker's side of `run`: reads the request, sends events while list_here works and closes
// with Ended. A listing that failed inside also ends this way, since its error has already
// travelled in an event.
void listing_job(std::string_view text, const std::atomic<bool> &stop,
                 const repository::worker::Send &send) {
  const auto asked = repository::worker::request_of<ListingRequest>(text, send);
  if (!asked) return;
  std::optional<fs::path> folder;
  if (asked->folder) folder = fs::path(asked->folder->value);
  // The two threads of a stage send in turn.
  std::mutex sending;
  list_here(asked->request, folder, asked->branches, stop, [&](core::shared::ServerEvent e) {
    // Held for the whole send, so that events from the two threads do not mix on the way out.
    std::lock_guard lock(sending);
    return repository::worker::send_more(send, e);
  });
  repository::worker::send_done(send, repository::worker::Ended{});
}

// What the window has been sent of one listing, so that a listing cut short still answers every
// checkout it named.
struct Sent {
  // Tells the two ways of answering a failure apart: without a first event the whole listing gets
  // the error, with it each checkout still open does.
  bool first = false;
  std::vector<std::string> unsummed; // checkouts named but not yet summarised
};

} // namespace

const repository::worker::Job kListingJob{"worktrees-listing", listing_job};

// Starts the job and relays its events, keeping count of what the window still waits for. If the
// worker fails, it makes the missing answers itself, so no named checkout is left waiting.
boost::asio::awaitable<void> run(std::uint32_t request, std::optional<fs::path> folder,
                                 bool want_branches, repository::worker::Asker asker, Sink sink) {
  ListingRequest asked{request, std::nullopt, want_branches};
  if (folder) asked.folder = repository::worker::Bytes{folder->string()};
  // `sent` and `open` live in this coroutine's frame, and the callback below refers to them; both
  // last until the awaited call is over.
  Sent sent;
  bool open = true; // the window still takes events
  std::function<bool(core::shared::ServerEvent)> more = [&sent, &open,
                                                         &sink](core::shared::ServerEvent e) {
    // The event is noted before it is passed on, because the sink call moves it away.
    if (auto *first = std::get_if<event::Worktrees>(&e.value)) {
      sent.first = true;
      if (first->repository)
        for (const auto &row : first->repository->worktrees)
          sent.unsummed.push_back(row.path);
    } else if (auto *one = std::get_if<event::WorktreeSummary>(&e.value)) {
      std::erase(sent.unsummed, one->path);
    }
    // Stores the sink's answer and returns it as well, so the sender learns of a refusal and the
    // code after the await knows not to send more.
    return open = sink(std::move(e));
  };
  auto listing = repository::worker::call<repository::worker::Ended, core::shared::ServerEvent>(
      kListingJob, std::move(asked), asker, more);
  auto ended = co_await std::move(listing);
  // Nothing is left to say after a normal end, after a refused event or when the caller asked to
  // stop. Past this line `ended` holds an error.
  if (ended || !open || (asker.stop != nullptr && asker.stop->load())) co_return;
  const std::string why = for_event(ended.error());
  if (!sent.first) {
    event::Worktrees first;
    first.request = request;
    if (folder) first.folder = core::lossy_utf8(folder->string());
    first.error = why;
    sink(std::move(first));
    co_return;
  }
  // For three checkouts of which one was summarised, two events with the error follow. Branches
  // without a summary get no such event.
  for (auto &path : sent.unsummed) {
    event::WorktreeSummary summary;
    summary.request = request;
    summary.path = std::move(path);
    summary.error = why;
    if (!sink(std::move(summary))) co_return;
  }
}

} // namespace terminal_host::worktrees
