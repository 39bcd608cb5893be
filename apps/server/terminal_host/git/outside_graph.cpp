#include "apps/server/terminal_host/git/outside_graph.h"

#include <git2/sys/odb_backend.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "apps/server/terminal_host/repository/library.h"

namespace terminal_host::git {

namespace {

// Reading commits' parents and commit times from the object database, for walks that have no
// commit-graph to read them from. The library's commit objects are not built and its object
// cache is passed by: a walk reads every commit once, so caching them only evicts what other
// jobs use, and its locks and hashing cost more than the read. Commits a pack holds whole are
// read in place (`PackedCommits`); deltas through the library's pack backend directly; loose
// ones and those of alternates through the object database. Blocking.

class OdbCommitReader {
public:
  // A reader of the objects folder `objects` (its own handles: one reader per thread) that
  // reads the commits `packed` holds whole through it first.
  static core::Result<OdbCommitReader> open(const std::filesystem::path &objects,
                                            std::shared_ptr<const PackedCommits> packed);

  // Sets `time` to the commit's committer time (0 when it has none readable) and appends its
  // parents in the commit's order. `slot` is the commit's in `packed`, or `kNoSlot`.
  static constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
  core::Status read(const ObjectId &id, std::uint32_t slot, std::int64_t &time,
                    std::vector<ObjectId> &parents);

private:
  struct FreeBackend {
    void operator()(git_odb_backend *backend) const;
  };
  repository::Odb odb_;
  std::unique_ptr<git_odb_backend, FreeBackend> packs_;
  std::shared_ptr<const PackedCommits> packed_;
  // Not movable (zlib points back at it): on the heap.
  std::unique_ptr<PackedCommits::Inflater> inflater_;
  std::string text_;
};

// Parses the header of a commit's text: the parents in order and the committer's time.
core::Status parse_walked_commit_header(const ObjectId &id, std::string_view text,
                                        std::int64_t &time, std::vector<ObjectId> &parents) {
  bool timed = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) break; // the message follows the header
    if (line.starts_with("parent ")) {
      const auto parent = ObjectId::sha1_hex(line.substr(7));
      if (!parent) {
        return core::make_error("The commit {} names a parent that is not an id.", id.hex());
      }
      parents.push_back(*parent);
    } else if (line.starts_with("committer ")) {
      // "committer Name <mail> 1700000000 +0000": the time follows the last '>'.
      const std::size_t mail = line.rfind('>');
      const char *first = mail == std::string_view::npos ? line.end() : line.data() + mail + 1;
      while (first < line.end() && *first == ' ')
        ++first;
      timed = std::from_chars(first, line.end(), time).ec == std::errc{};
      break; // parents come before the committer; the rest of the header is not needed
    }
  }
  // A commit without a readable time sorts as the oldest, as git does.
  if (!timed) time = 0;
  return core::ok();
}

void OdbCommitReader::FreeBackend::operator()(git_odb_backend *backend) const {
  backend->free(backend);
}

core::Result<OdbCommitReader> OdbCommitReader::open(const std::filesystem::path &objects,
                                                    std::shared_ptr<const PackedCommits> packed) {
  OdbCommitReader reader;
  reader.packed_ = std::move(packed);
  reader.inflater_ = std::make_unique<PackedCommits::Inflater>();
  git_odb *odb = nullptr;
  if (const int rc = git_odb_open(&odb, objects.c_str()); rc < 0)
    return repository::library_error(rc);
  reader.odb_.reset(odb);
  git_odb_backend *packs = nullptr;
  if (const int rc = git_odb_backend_pack(&packs, objects.c_str()); rc < 0) {
    return repository::library_error(rc);
  }
  reader.packs_.reset(packs);
  return reader;
}

core::Status OdbCommitReader::read(const ObjectId &id, std::uint32_t slot, std::int64_t &time,
                                   std::vector<ObjectId> &parents) {
  // Most commits of a walked history lie whole in a pack: read in place, with no lock.
  if (packed_ && slot != kNoSlot && packed_->read(slot, *inflater_, text_)) {
    return parse_walked_commit_header(id, text_, time, parents);
  }
  const git_oid oid = id.to_git();
  void *data = nullptr;
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  int rc = packs_->read(&data, &size, &type, packs_.get(), &oid);
  if (rc == 0) {
    core::Status parsed =
        type == GIT_OBJECT_COMMIT
            ? parse_walked_commit_header(id, {static_cast<const char *>(data), size}, time, parents)
            : core::make_error("The object {} is not a commit.", id.hex());
    git_odb_backend_data_free(packs_.get(), data);
    return parsed;
  }
  if (rc != GIT_ENOTFOUND) {
    return repository::library_error(rc).context(fmt::format("read the commit {}", id.hex()));
  }
  // Loose, in an alternate, or in a pack made since the reader opened.
  git_odb_object *raw = nullptr;
  if (rc = git_odb_read(&raw, odb_.get(), &oid); rc < 0) {
    return repository::library_error(rc).context(fmt::format("read the commit {}", id.hex()));
  }
  const repository::Owned<git_odb_object, git_odb_object_free> object(raw);
  if (git_odb_object_type(object.get()) != GIT_OBJECT_COMMIT) {
    return core::make_error("The object {} is not a commit.", id.hex());
  }
  return parse_walked_commit_header(id,
                                    {static_cast<const char *>(git_odb_object_data(object.get())),
                                     git_odb_object_size(object.get())},
                                    time, parents);
}

// What the threads of one `read_outside_graph` share. A commit found in a pack is claimed by
// the thread whose count of its children goes up from nothing, with no lock; the lock guards the
// commits outside the packs and the work handed between threads.
struct OutsideGraphReading {
  OutsideGraph found;
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::uint32_t> todo; // found, not yet taken by a thread
  unsigned threads = 0;
  unsigned idle = 0;
  // Threads out of work, asleep or not, for threads that look without the lock whether to hand
  // work on.
  std::atomic<unsigned> waiting{0};
  // `todo.size()`, for threads out of work that look without the lock.
  std::atomic<std::size_t> available{0};
  bool over = false;
  std::atomic<bool> stop{false};
  std::optional<core::Error> failed;

  // The number of `id`, counting one more child of it unless `start`; `fresh` when this call
  // found it first.
  std::uint32_t claim(const ObjectId &id, bool start, bool &fresh) {
    std::uint32_t slot = 0;
    if (found.packed && found.packed->locate(id, slot)) {
      std::atomic_ref<std::uint32_t> mark(found.marks[slot]);
      fresh = (start ? mark.fetch_or(OutsideGraph::kStart, std::memory_order_relaxed)
                     : mark.fetch_add(1, std::memory_order_relaxed)) == 0;
      return slot;
    }
    const std::lock_guard lock(mutex);
    const auto [at, inserted] = found.other_numbers.try_emplace(id, found.numbers());
    fresh = inserted;
    if (inserted) {
      found.other_ids.push_back(id);
      found.other_commits.push_back({});
      found.other_marks.push_back(0);
    }
    std::uint32_t &mark = found.other_marks[at->second - found.slots];
    if (start) mark |= OutsideGraph::kStart;
    else ++mark;
    return at->second;
  }

  void fail(core::Error error) {
    const std::lock_guard lock(mutex);
    if (!failed) failed = std::move(error);
    stop = true;
    wake.notify_all();
  }
};

// How often a thread out of work gives way to others while it looks for work handed on, before
// it sleeps.
constexpr int kAwakeWaits = 200;

void read_outside_graph_on(OutsideGraphReading &s, std::uint16_t thread, OdbCommitReader &reader,
                           const std::function<bool(const ObjectId &)> &known) {
  OutsideGraph &found = s.found;
  std::vector<std::uint32_t> &parents_out = found.parents[thread];
  std::vector<ObjectId> &known_out = found.known[thread];
  // Found by this thread and not yet read, the next on top: a thread goes on down a line of
  // first parents and hands the older rest to threads that wait.
  std::vector<std::uint32_t> mine;
  std::vector<ObjectId> parents;
  std::vector<std::uint32_t> fresh_parents;
  for (;;) {
    if (s.stop.load(std::memory_order_relaxed)) return;
    std::uint32_t number = 0;
    if (mine.empty()) {
      s.waiting.fetch_add(1, std::memory_order_relaxed);
      // Work is handed on often and soon after a thread runs out (a line of descent ends where
      // another thread has been): waiting for it awake a while spares the sleeps and wakes, which
      // on a busy machine take longer than the reading.
      for (int spin = 0; spin < kAwakeWaits && s.available.load(std::memory_order_relaxed) == 0 &&
                         !s.stop.load(std::memory_order_relaxed);
           ++spin) {
        std::this_thread::yield();
      }
      std::unique_lock lock(s.mutex);
      ++s.idle;
      if (s.idle == s.threads && s.todo.empty()) {
        s.over = true;
        s.wake.notify_all();
      }
      s.wake.wait(lock, [&] { return s.over || s.failed || !s.todo.empty(); });
      if (s.over || s.failed) return;
      --s.idle;
      s.waiting.fetch_sub(1, std::memory_order_relaxed);
      number = s.todo.back();
      s.todo.pop_back();
      s.available.store(s.todo.size(), std::memory_order_relaxed);
    } else {
      if (mine.size() > 1 && s.waiting.load(std::memory_order_relaxed) > 0) {
        const std::size_t given = mine.size() / 2;
        const std::lock_guard lock(s.mutex);
        s.todo.insert(s.todo.end(), mine.begin(), mine.begin() + given);
        s.available.store(s.todo.size(), std::memory_order_relaxed);
        // Only threads asleep need waking.
        if (s.idle > 0) s.wake.notify_all();
        mine.erase(mine.begin(), mine.begin() + given);
      }
      number = mine.back();
      mine.pop_back();
    }
    ObjectId id;
    if (number < found.slots) {
      id = found.packed->id(number);
    } else {
      const std::lock_guard lock(s.mutex);
      id = found.other_ids[number - found.slots];
    }
    parents.clear();
    std::int64_t time = 0;
    core::Status read = reader.read(
        id, number < found.slots ? number : OdbCommitReader::kNoSlot, time, parents);
    if (read.ok() && parents.size() > std::numeric_limits<std::uint16_t>::max()) {
      read = core::make_error("The commit {} has too many parents.", id.hex());
    }
    // Once one commit cannot be read the walk fails: the rest is not worth reading.
    if (!read.ok()) return s.fail(std::move(read).error());
    OutsideGraph::Commit commit;
    commit.time = time;
    commit.first = static_cast<std::uint32_t>(parents_out.size());
    commit.count = static_cast<std::uint16_t>(parents.size());
    commit.thread = thread;
    fresh_parents.clear();
    for (const ObjectId &parent : parents) {
      // The commit-graph is asked without the lock: it is read-only.
      if (known(parent)) {
        parents_out.push_back(OutsideGraph::kKnown |
                              static_cast<std::uint32_t>(known_out.size()));
        known_out.push_back(parent);
        continue;
      }
      bool fresh = false;
      const std::uint32_t n = s.claim(parent, false, fresh);
      parents_out.push_back(n);
      if (fresh) fresh_parents.push_back(n);
    }
    if (parents_out.size() >= OutsideGraph::kKnown) {
      return s.fail(core::make_error("The history has more commits than can be walked."));
    }
    if (number < found.slots) {
      found.packed_commits[number] = commit;
    } else {
      const std::lock_guard lock(s.mutex);
      found.other_commits[number - found.slots] = commit;
    }
    // The first parent on top.
    mine.insert(mine.end(), fresh_parents.rbegin(), fresh_parents.rend());
  }
}

} // namespace

core::Result<OutsideGraph> read_outside_graph(const std::filesystem::path &objects,
                                              std::span<const ObjectId> starts,
                                              const std::function<bool(const ObjectId &)> &known,
                                              unsigned threads) {
  OutsideGraphReading s;
  std::vector<ObjectId> unknown;
  for (const ObjectId &start : starts) {
    if (!known(start)) unknown.push_back(start);
  }
  if (unknown.empty()) return std::move(s.found);
  s.threads = std::max(1u, std::min(threads, unsigned{std::numeric_limits<std::uint16_t>::max()}));
  OutsideGraph &found = s.found;
  found.packed = PackedCommits::open(objects);
  found.slots = found.packed->count();
  found.marks = Zeroed<std::uint32_t>(found.slots);
  found.packed_commits = Zeroed<OutsideGraph::Commit>(found.slots);
  found.parents.resize(s.threads);
  found.known.resize(s.threads);
  for (const ObjectId &start : unknown) {
    bool fresh = false;
    const std::uint32_t number = s.claim(start, true, fresh);
    if (fresh) s.todo.push_back(number);
  }
  // Taken from the back: the first start first.
  std::reverse(s.todo.begin(), s.todo.end());
  s.available = s.todo.size();
  std::vector<OdbCommitReader> readers;
  for (unsigned t = 0; t < s.threads; ++t) {
    auto reader = OdbCommitReader::open(objects, found.packed);
    if (!reader.ok()) return std::move(reader).error();
    readers.push_back(std::move(*reader));
  }
  {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < s.threads; ++t) {
      helpers.emplace_back([&, t] {
        read_outside_graph_on(s, static_cast<std::uint16_t>(t), readers[t], known);
      });
    }
    read_outside_graph_on(s, 0, readers[0], known);
  }
  if (s.failed) return std::move(*s.failed);
  if (found.numbers() >= OutsideGraph::kKnown) {
    return core::make_error("The history has more commits than can be walked.");
  }
  return std::move(s.found);
}


} // namespace terminal_host::git
