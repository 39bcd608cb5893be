/*
 * Walks a folder tree into a shared list on a detached thread, while searches rank what has been
 * listed so far. The walk appends one folder's entries at a time under `entries_mutex`, then
 * publishes the new count; `state_mutex` and `changed` carry growth and the end to waiting
 * readers. A search answers, waits for growth and answers again until the walk finishes. Dropping
 * the session sets `stopped`, which the walk and the readers check between steps.
 */
#include "apps/server/terminal_host/folders/file_list.h"

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <system_error>
#include <thread>

#include "apps/server/terminal_host/folders/scan.h"
#include "apps/server/terminal_host/repository/place.h"
#include "core/fuzzy/path_scorer.h"
#include "core/text/controls.h"
#include "core/text/fit_text.h"

namespace terminal_host::folders {

namespace fs = std::filesystem;
namespace event = core::shared::event;
using core::shared::PathRow;
using ListClock = std::chrono::steady_clock;

namespace {

constexpr auto kListWake = std::chrono::milliseconds(100);

// An entry that passed the filters: `folder` is also true for a link to a folder, `walk` only for
// a real folder that will be entered.
struct Kept {
  std::string name;
  bool folder;
  bool walk;
};

void finish_list(FileList &list, bool cut) {
  {
    std::lock_guard lock(list.state_mutex);
    list.finished = true;
    list.cut = cut;
  }
  list.changed.notify_all();
}

void walk_list(const std::shared_ptr<FileList> &shared, const fs::path &root,
               const std::optional<fs::path> &home) {
  FileList &list = *shared;
  struct stat st{};
  // A root that cannot be examined ends as a finished, empty list, so readers still get their end.
  if (::lstat(root.c_str(), &st) != 0) return finish_list(list, false);
  std::deque<Pending> queue;
  queue.push_back(Pending{root, st.st_dev, rules_above(root, home), {}});
  auto woken = ListClock::now();
  while (true) {
    if (list.stopped.load()) return; // never marked done: nobody waits for it any more
    if (queue.empty()) return finish_list(list, false);
    Pending folder = std::move(queue.front());
    queue.pop_front();
    auto scanned = scan(folder, home);
    // A folder that gives no scan is passed over and the walk goes on with the rest.
    if (!scanned) continue;

    // Filtering may touch the disk for links, so it is done before `entries_mutex` is taken and
    // readers are not held up by it.
    std::vector<Kept> kept;
    for (auto &entry : scanned->entries) {
      // A folder of many entries under many rules takes a while: the list's end is heard here.
      if (list.stopped.load(std::memory_order_relaxed)) return;
      const fs::path full = folder.path / entry.name;
      const bool is_folder =
          entry.type == S_IFDIR || (entry.type == S_IFLNK && leads_to_folder(full));
      if (entry.name == ".git" || core::has_control(entry.name)) continue;
      if (is_folder && (entry.name == "node_modules" || entry.name == "__pycache__")) continue;
      if (scanned->rules && scanned->rules->ignores(full, is_folder)) continue;
      // Links are listed but not entered, so a link to a parent cannot make the walk loop.
      const bool walk = entry.type == S_IFDIR && (scanned->rules || !entry.name.starts_with('.'));
      kept.push_back({std::move(entry.name), is_folder, walk});
    }

    {
      std::unique_lock lock(list.entries_mutex);
      for (auto &entry : kept) {
        // Tested before each kept entry, so a list that fills exactly is not cut: with a capacity
        // of 3, the fourth entry ends the walk. A folder counts as that entry even when
        // `files_only` would leave it out.
        if (list.entries.size() >= list.capacity) {
          list.count.store(list.entries.size());
          lock.unlock();
          return finish_list(list, true);
        }
        std::string relative = folder.prefix + entry.name;
        // Queued before `relative` is moved into the list, and also when `files_only` leaves the
        // folder itself out.
        if (entry.walk) {
          queue.push_back(Pending{folder.path / entry.name, folder.device, scanned->rules,
                                  relative + "/"});
        }
        if (!(entry.folder && list.files_only)) {
          list.entries.push_back(Entry{std::move(relative), !entry.folder});
        }
      }
      list.count.store(list.entries.size());
    }
    if (ListClock::now() - woken >= kListWake) {
      { std::lock_guard lock(list.state_mutex); }
      // Passing through `state_mutex` first means a reader that has just checked the count is
      // already waiting, so it cannot miss this wake.
      list.changed.notify_all();
      woken = ListClock::now();
    }
  }
}

// Looks on disk for a repository, so callers run it on copied entries, after releasing
// `entries_mutex`.
PathRow row_of(const FileList &list, const Entry &entry) {
  const bool project =
      !entry.file && repository::holds_repository(fs::path(list.root) / entry.path);
  return PathRow{entry.path, entry.file, project};
}

std::size_t scoring_threads() {
  static const std::size_t threads = [] {
    // `hardware_concurrency` may give 0 when the number is unknown.
    const unsigned n = std::thread::hardware_concurrency();
    return std::min<std::size_t>(n == 0 ? 1 : n, kScoringThreadsMost);
  }();
  return threads;
}

// Scores the candidates (all entries, or the narrowing's positions) over up to 4 threads, one per
// 20,000 candidates; the matches in candidate order. The caller holds the read lock.
std::vector<core::fuzzy::Match> score(const FileList &list, const std::string &query,
                                      const std::vector<std::uint32_t> *subset, std::size_t total) {
  const auto path_at = [&list](std::uint32_t i) -> std::string_view { return list.entries[i].path; };
  // Rounded up: 45,000 candidates ask for 3 workers, each taking a chunk of 15,000, if the machine
  // has that many threads.
  const std::size_t workers =
      std::min(scoring_threads(), (total + kCandidatesPerThread - 1) / kCandidatesPerThread);
  if (workers < 2) return core::fuzzy::matching(query, path_at, subset, 0, total);
  const std::size_t chunk = (total + workers - 1) / workers;
  std::vector<std::vector<core::fuzzy::Match>> parts(workers);
  {
    // The threads join when this block ends, so `parts` is complete before it is read. Each writes
    // only its own slot and needs no lock.
    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
      const std::size_t begin = w * chunk, end = std::min(total, begin + chunk);
      threads.emplace_back([&, w, begin, end] {
        parts[w] = core::fuzzy::matching(query, path_at, subset, begin, end);
      });
    }
  }
  std::vector<core::fuzzy::Match> all;
  for (auto &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

} // namespace

void FileList::stop() {
  stopped.store(true);
  { std::lock_guard lock(state_mutex); }
  changed.notify_all();
}

std::optional<FileSession> FileSession::start(const fs::path &root, const std::optional<fs::path> &home,
                                              bool files_only, std::size_t capacity, Emit shared) {
  if (!core::is_valid_utf8(root.native())) return std::nullopt;
  auto list = std::make_shared<FileList>(root.native(), capacity, files_only);
  try {
    // The thread holds its own reference to the list, so the list outlives a session dropped in
    // the middle of the walk.
    std::thread([list, root, home, shared = std::move(shared)] {
      ::pthread_setname_np(::pthread_self(), "insert-path-walk");
      walk_list(list, root, home);
      if (shared) share(list, shared);
    }).detach();
  } catch (const std::system_error &) {
    return std::nullopt;
  }
  return FileSession(std::move(list));
}

FileSession::~FileSession() {
  // A session that was moved from holds no list.
  if (list_) list_->stop();
}

void share(const std::shared_ptr<FileList> &list, const Emit &emit) {
  {
    std::unique_lock lock(list->state_mutex);
    while (!list->finished && !list->stopped.load()) list->changed.wait_for(lock, kListWake);
    if (list->stopped.load() || list->cut) return;
  }
  std::vector<Entry> copy;
  {
    std::shared_lock lock(list->entries_mutex);
    // Checked before copying; the copy then lets the rows be built and sent without the lock.
    if (list->entries.size() > kSharedListMost) return;
    copy = list->entries;
  }
  for (std::size_t at = 0;; at += kPathListRows) {
    if (list->stopped.load()) return;
    const std::size_t end = std::min(copy.size(), at + kPathListRows);
    event::PathList chunk;
    for (std::size_t i = at; i < end; ++i) chunk.rows.push_back(row_of(*list, copy[i]));
    // A full chunk is never the last: 10,000 entries go out as two chunks of 5,000 and an empty
    // one that is `done`.
    chunk.done = chunk.rows.size() < kPathListRows;
    const bool done = chunk.done;
    if (!emit(std::move(chunk)) || done) return;
  }
}

void answer(const std::shared_ptr<FileList> &list, const SearchRequest &request,
            const std::atomic<bool> &stop, const Emit &emit) {
  const std::size_t wanted = std::size_t{request.skip} + request.limit;
  while (true) {
    const auto started = ListClock::now();
    bool finished, cut;
    std::size_t count;
    {
      std::lock_guard lock(list->state_mutex);
      finished = list->finished;
      cut = list->cut;
      // Read together with `finished`: the walk stores its last count before it sets that flag, so
      // a finished answer covers the whole list.
      count = list->count.load();
    }
    event::Paths paths;
    paths.request = request.request;
    // A query that makes no scorer still gets an answer, with no rows.
    if (core::fuzzy::PathScorer::make(request.query)) {
      std::shared_ptr<const std::vector<std::uint32_t>> subset;
      // Positions are reused only once the list is finished, as those from a growing list would
      // miss later entries. A query that extends the last one, such as "src" to "srcm", ranks only
      // the earlier matches. The shared pointer keeps them alive if another search replaces the
      // narrowing.
      if (finished) {
        std::lock_guard lock(list->narrowing_mutex);
        if (list->narrowing && request.query.starts_with(list->narrowing->query)) {
          subset = list->narrowing->indexes;
        }
      }
      std::vector<core::fuzzy::Match> matches;
      std::vector<Entry> rows;
      {
        std::shared_lock lock(list->entries_mutex);
        const std::size_t total = subset ? subset->size() : std::min(count, list->entries.size());
        matches = score(*list, request.query, subset.get(), total);
        if (finished) {
          auto indexes = std::make_shared<std::vector<std::uint32_t>>();
          indexes->reserve(matches.size());
          // Taken before `best` works on the matches, so the narrowing keeps them all and not just
          // the requested page.
          for (const auto &m : matches) indexes->push_back(m.second);
          // `narrowing_mutex` is taken inside `entries_mutex` here; the lookup above releases it
          // first, so the two are never nested the other way round.
          std::lock_guard narrowing(list->narrowing_mutex);
          list->narrowing = Narrowing{request.query, std::move(indexes)};
        }
        paths.more = core::fuzzy::best(matches, wanted);
        for (std::size_t i = request.skip; i < matches.size(); ++i) {
          rows.push_back(list->entries[matches[i].second]);
        }
      }
      for (const auto &entry : rows) paths.rows.push_back(row_of(*list, entry));
    }
    paths.done = finished;
    paths.ranked = true;
    paths.cut = cut;
    if (stop.load()) return;
    if (!emit(std::move(paths)) || finished) return;

    std::unique_lock lock(list->state_mutex);
    while (true) {
      // A stopped search or list ends without a `done` event.
      if (stop.load() || list->stopped.load()) return;
      const auto now = ListClock::now();
      if (list->finished || (list->count.load() > count && now - started >= kListWake)) break;
      // If 30 ms have passed since this round began, it waits up to 70 more. Past 100 ms without
      // growth, it waits in full steps of 100 ms.
      const auto rest = now - started < kListWake ? kListWake - (now - started)
                                                  : ListClock::duration(kListWake);
      list->changed.wait_for(lock, rest);
    }
  }
}

} // namespace terminal_host::folders
