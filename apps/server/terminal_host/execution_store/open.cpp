// Opening the receipt store: replaying what the host already holds, settling the runs the last
// daemon left unfinished, putting the journal in order and starting the writer.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apps/server/terminal_host/execution_store/execution_store.h"
#include "apps/server/terminal_host/execution_store/writer.h"
#include "client/storage/atomic_write.h"
#include "core/host/auth.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/storage/file_io.h"
#include "core/storage/unique_fd.h"

namespace terminal_host::execution_store {

namespace {

namespace fs = std::filesystem;
using core::Error;
using core::execution::ExecutionState;
using core::execution::OutcomeKind;

// Builds the receipts in memory, from the journal or, when no journal exists, from the older
// whole-file store; both paths fill a Found that the rest of open works from. On a fresh start,
// receipts that are not final are settled as InterruptedUnknown and a journal that needs it is
// rewritten before open returns. In the other cases the need is handed to the writer thread
// through the state's rewrite flag. The shared state is filled before that thread starts, and the
// destructor sets closing, wakes the thread and joins it.
const core::log::Target kLog("terminal_host::execution_store");

Error read_error(int err) { return Error::from_errno(err).context("read execution receipts"); }

// What loading gave. After a successful load `found` is false only when neither file exists;
// `rewrite` asks for the journal to be put in place anew, whoever does it.
struct Found {
  Loaded loaded;
  // Counts the header and the filed lines, not the whole file: a header of 14 bytes, a good line
  // of 100 and a skipped one of 50 give 114. It stays 0 after a conversion.
  std::uint64_t good_length = 0;
  bool found = false;
  bool rewrite = false;
  bool damaged = false;
  bool torn = false; // the damage is a last line without its line feed
};

// Replays the journal. A last line without its line feed is a torn tail; a complete line that
// does not read is skipped (logged) and the lines after it still count. Either makes the
// journal damaged, so it is copied and rewritten on a fresh start.
core::Status replay_journal(int fd, Found& out) {
  LineReader reader(fd);
  std::string line;
  const LineReader::Read header = TRY(reader.next(line));
  // An empty file reads as an empty header line, which is not JSON.
  if (header.kind == LineReader::Kind::Torn || header.kind == LineReader::Kind::TooLong) {
    // A broken header fails the whole open, unlike a broken receipt line: without a version the
    // lines after it cannot be interpreted.
    return Error("execution receipt line is incomplete");
  }
  LogHeader log_header;
  TRY(core::json::parse_into(line, log_header).context("read execution receipts"));
  if (log_header.version != kJournalVersion) return Error("unsupported execution store version");
  out.good_length = header.bytes;
  for (std::uint64_t number = 2;; ++number) {
    const LineReader::Read read = TRY(reader.next(line));
    if (read.kind == LineReader::Kind::End) break;
    // The tail is dropped without being parsed, even if its JSON happens to be whole: only the
    // line feed shows that a line was finished.
    if (read.kind == LineReader::Kind::Torn) {
      out.damaged = out.torn = true;
      break;
    }
    core::Status filed = core::ok();
    if (read.kind == LineReader::Kind::TooLong) {
      filed = Error("execution receipt line is too long");
    } else {
      Line parsed;
      filed = core::json::parse_into(line, parsed);
      // A line that parses can still be refused here, for instance when its run ID belongs to
      // another request; it is then skipped like an unreadable one.
      if (filed.ok()) filed = out.loaded.insert(std::move(parsed), read.bytes);
    }
    if (!filed.ok()) {
      kLog.warn("Skipped a damaged execution receipt line line={} error={}", number,
                filed.error().message());
      out.damaged = true;
      continue;
    }
    out.good_length += read.bytes;
  }
  out.found = true;
  out.rewrite = out.damaged;
  return core::ok();
}

// Reached only when the journal does not exist. The receipts go through the same insert as journal
// lines, so the same run ID rules hold, but here one bad receipt fails the open instead of being
// skipped. Nothing is written, and the old file stays where it is.
core::Status convert_legacy(const fs::path& journal, Found& out) {
  const int raw = ::open(legacy_path(journal).c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) {
      out.rewrite = true; // nothing found: the writer's first pass creates the journal
      return core::ok();
    }
    return read_error(errno);
  }
  const storage::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return read_error(errno);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxLegacyFile) {
    return Error("execution store is too large");
  }
  const std::string text = TRY(storage::read_all(fd.get()).context("read execution receipts"));
  // Checked again on the bytes really read, because the file may have grown since fstat.
  if (text.size() > kMaxLegacyFile) return Error("execution store is too large");
  LegacyFile legacy;
  TRY(core::json::parse_into(text, legacy).context("read execution receipts"));
  if (legacy.version != kLegacyVersion) return Error("unsupported execution store version");
  for (auto& [request, line] : legacy.receipts) {
    // insert gets only the line, not the map key, so the two must agree before the key is dropped.
    if (line.record.request_id != request) {
      return Error("execution receipt is filed under another request");
    }
    std::string json;
    TRY(append_line(json, line.fingerprint, line.record));
    // The JSON is made only to learn its length; the 1 is the line feed, so 300 bytes of JSON
    // count as 301.
    TRY(out.loaded.insert(std::move(line), json.size() + 1));
  }
  out.found = true;
  out.rewrite = true;
  return core::ok();
}

// The request key. Receipts on disk without a usable key cannot be matched to their requests
// again; that must not keep the host from starting, so a new key is made (and a repeated
// request is then refused as a different one).
core::Result<core::auth::SecretToken> request_key(const fs::path& journal, bool receipts) {
  const fs::path path = key_path(journal);
  std::error_code ec;
  const bool regular = fs::is_regular_file(path, ec);
  if (receipts && !regular) {
    kLog.error("Execution request key is missing; existing receipts cannot be verified path={}",
               path.string());
  }
  auto key = core::auth::SecretToken::load_or_create(path);
  // Without receipts there is nothing to keep reachable, so a key failure is returned and open
  // fails. With receipts the code goes on to make a new key.
  if (key.ok() || !receipts) return key;
  kLog.error("Execution request key is unusable; existing receipts cannot be verified path={} "
             "error={}",
             path.string(), key.error().joined());
  core::auth::SecretToken fresh = TRY(core::auth::SecretToken::generate());
  // A failed replacement is only logged: the key in memory still matches repeated requests for as
  // long as this store lives.
  auto replaced = storage::atomic_write(path, fresh.text() + "\n");
  if (!replaced.ok()) {
    kLog.error("Cannot replace the execution request key; it lasts until the host stops "
               "path={} error={}",
               path.string(), replaced.error().joined());
  }
  return fresh;
}

// A byte-for-byte copy beside the journal under the first free name, never over an earlier one.
core::Result<fs::path> keep_damaged_copy(const fs::path& journal) {
  const int source = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return Error::from_errno(errno);
  const storage::UniqueFd in(source);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Error::from_errno(errno);
  const std::string bytes = TRY(storage::read_all(in.get()));
  for (int n = 0;; ++n) {
    fs::path copy = damaged_path(journal);
    if (n > 0) copy += "." + std::to_string(n);
    // O_EXCL makes the test for a free name and the creation one step, so a name taken meanwhile
    // gives EEXIST and the next number is tried. The journal's own permission bits are passed on,
    // so the copy is not readable by more users than the journal was.
    const int raw =
        ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
    if (raw < 0 && errno == EEXIST) continue;
    if (raw < 0) return Error::from_errno(errno);
    const storage::UniqueFd out(raw);
    TRY(storage::write_all(out.get(), bytes));
    // Synced before returning, because the caller next replaces the journal and this copy is then
    // all that is left of the damaged lines.
    TRY(storage::sync(out.get()));
    return copy;
  }
}

} // namespace

ExecutionStore::ExecutionStore(std::string key, std::shared_ptr<Shared> shared)
    : key_(std::move(key)), shared_(std::move(shared)) {}

core::Result<std::shared_ptr<ExecutionStore>>
ExecutionStore::open(std::optional<fs::path> journal, bool fresh_start) {
  Found found;
  std::string key;
  // Without a path the receipts live in memory only: the key is made for this store alone, no
  // writer thread starts and commit returns at once.
  if (!journal) {
    key = TRY(core::auth::SecretToken::generate()).text();
  } else {
    const int raw = ::open(journal->c_str(), O_RDONLY | O_CLOEXEC);
    if (raw >= 0) {
      const storage::UniqueFd fd(raw);
      // Only ENOENT leads to the older store. Any other failure to open ends here, so a journal
      // that cannot be read is not mistaken for an empty one.
      TRY(replay_journal(fd.get(), found));
    } else if (errno == ENOENT) {
      TRY(convert_legacy(*journal, found));
    } else {
      return read_error(errno);
    }
    // Comes after loading, since whether receipts exist decides if an unusable key is fatal.
    key = TRY(request_key(*journal, !found.loaded.entries.empty())).text();
  }

  if (fresh_start) {
    for (auto& [request, entry] : found.loaded.entries) {
      if (core::execution::is_final(entry.record->state)) continue;
      // The record is shared as const, so a changed copy takes its place. No completion time is
      // set, so retention_time may fall back to the start or acceptance time.
      auto record = std::make_shared<ExecutionRecord>(*entry.record);
      record->state = ExecutionState::InterruptedUnknown;
      record->outcome = core::execution::ExecutionOutcome{OutcomeKind::InterruptedUnknown, {}, {}, {}};
      entry.record = std::move(record);
      found.rewrite = true;
    }
  }

  auto [sender, receiver] = core::async::make_watch(Durable{});
  auto shared = std::make_shared<Shared>(std::move(sender));
  Writer writer;
  writer.shared = shared;
  if (journal) {
    writer.path = *journal;
    writer.length = found.good_length;
    // With nothing found there is no content to put in order, so the journal is created only with
    // the first receipt. That case, and a rewrite needed without a fresh start, leave the writer
    // without an open file and keep found.rewrite set for its first pass.
    if (fresh_start && found.rewrite && found.found) {
      if (found.damaged) {
        const fs::path copy = TRY(
            keep_damaged_copy(*journal).context("keep a copy of the damaged execution receipts"));
        if (found.torn) {
          kLog.warn("Execution receipts had a damaged tail path={}", copy.string());
        } else {
          kLog.warn("Execution receipts had damaged lines path={}", copy.string());
        }
      }
      Writer::Snapshot snapshot;
      for (const auto& [request, entry] : found.loaded.entries)
        snapshot.emplace_back(entry.fingerprint, entry.record);
      const std::string bytes = TRY(whole_journal(snapshot).context("rewrite execution receipts"));
      auto written = storage::atomic_write(*journal, bytes).context("rewrite execution receipts");
      if (!written.ok()) return std::move(written).error();
      // Opened after the replacement; an earlier descriptor would still refer to the old file.
      TRY(writer.open_for_append());
      writer.length = bytes.size();
      found.rewrite = false;
    } else if (!found.rewrite) {
      TRY(writer.open_for_append());
    }
  }

  // No lock is needed yet: the writer thread has not started and no caller has the store.
  State& state = shared->state;
  state.entries = std::move(found.loaded.entries);
  state.runs = std::move(found.loaded.runs);
  for (const auto& [request, entry] : state.entries) {
    state.live_bytes += entry.line_bytes;
    if (core::execution::is_final(entry.record->state)) {
      state.retention.emplace(retention_time(*entry.record), request);
    }
  }
  state.persistent = journal.has_value();
  state.rewrite = found.rewrite;

  std::shared_ptr<ExecutionStore> store(new ExecutionStore(std::move(key), shared));
  if (journal) {
    try {
      store->writer_ = std::thread([writer = std::move(writer)]() mutable {
        ::pthread_setname_np(::pthread_self(), "execution-receipts");
        writer.run();
      });
    } catch (const std::system_error& e) {
      // The thread never started, so writer_ is not joinable and the store's destructor skips the
      // join.
      return Error::from_error_code(e.code()).context("start the execution receipt writer");
    }
  }
  return store;
}

ExecutionStore::~ExecutionStore() {
  {
    // Set under the mutex the writer holds while testing its condition, so the wake cannot fall
    // between that test and its wait. The writer still writes what is pending before it ends, so
    // the join can take as long as the disk does.
    std::lock_guard hold(shared_->mutex);
    shared_->state.closing = true;
  }
  shared_->wake.notify_one();
  if (writer_.joinable()) writer_.join();
}

} // namespace terminal_host::execution_store
