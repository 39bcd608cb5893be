// Filing receipt versions and the writer thread that makes them durable.

#include "apps/server/terminal_host/execution_store/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "client/storage/atomic_write.h"
#include "core/log/log.h"
#include "core/storage/file_io.h"

namespace terminal_host::execution_store {

namespace {
// Makes receipts durable in two halves joined by the shared state. State::write files a version in
// memory, queues its line and gives it the next ticket; Writer::run takes the queued lines in one
// go and appends them or rewrites the journal without holding the mutex. It then publishes the
// highest ticket reached, which commit waits for. A failed write ends the thread for good:
// versions not yet durable are taken back and later writes are refused.
const core::log::Target kWriterLog("terminal_host::execution_store");

} // namespace

// A run that never completed ages from its start, and one that never started from its acceptance.
std::uint64_t retention_time(const ExecutionRecord& record) {
  return record.completed_at_ms.value_or(record.started_at_ms.value_or(record.accepted_at_ms));
}

// The caller holds the mutex. Everything that can return an error comes before the first change to
// the state, so a refused version leaves no trace.
core::Result<std::uint64_t> State::write(const RequestId& request, Fingerprint fingerprint,
                                         ExecutionRecord record) {
  if (failed) return failed_write();
  std::string line;
  line.reserve(128);
  TRY(append_line(line, *fingerprint, record));
  if (line.size() > kMaxLine) return core::Error("execution receipt is too large");
  line += '\n';
  const std::uint64_t ticket = ++written;
  if (persistent) pending += line;
  runs.insert_or_assign(record.run_id, request);
  if (core::execution::is_final(record.state)) retention.emplace(retention_time(record), request);

  Entry entry;
  entry.fingerprint = std::move(fingerprint);
  entry.ticket = ticket;
  entry.line_bytes = line.size();
  entry.record = std::make_shared<const ExecutionRecord>(std::move(record));
  if (auto old = entries.find(request); old != entries.end()) {
    live_bytes -= std::min(live_bytes, old->second.line_bytes);
    if (persistent) {
      // Kept until this version is durable; a durable predecessor needs no history of its own.
      Entry before = std::move(old->second);
      // With durable at 5, a version with ticket 4 is itself a point to return to, so what lay
      // behind it is dropped and the chain stays short.
      if (before.ticket <= durable) before.previous.reset();
      entry.previous = std::make_shared<const Entry>(std::move(before));
    }
  }
  live_bytes += entry.line_bytes;
  entries.insert_or_assign(request, std::move(entry));
  return ticket;
}

// Goes back along each chain to the newest durable version. With durable at 5, the chain 9, 7, 4
// ends at 4, which becomes current again; a request first filed with ticket 7 has no such version
// and is removed with its run.
void State::take_back_undurable() {
  for (auto it = entries.begin(); it != entries.end();) {
    std::shared_ptr<const Entry> back;
    const Entry* kept = &it->second;
    while (kept != nullptr && kept->ticket > durable) {
      // `back` keeps the chain alive while `kept` points into it.
      back = kept->previous;
      kept = back.get();
    }
    if (kept == &it->second) {
      ++it;
      continue;
    }
    live_bytes -= std::min(live_bytes, it->second.line_bytes);
    runs.erase(it->second.record->run_id);
    if (kept == nullptr) {
      it = entries.erase(it);
      continue;
    }
    Entry restored = *kept;
    restored.previous.reset();
    live_bytes += restored.line_bytes;
    runs.insert_or_assign(restored.record->run_id, it->first);
    it->second = std::move(restored);
    ++it;
  }
}

core::Status Writer::open_for_append() {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return core::Error::from_errno(errno).context("open execution receipts");
  file = storage::UniqueFd(fd);
  return core::ok();
}

core::Status Writer::append(const std::string& bytes) {
  TRY(storage::write_all(file.get(), bytes).context("persist execution receipts"));
  for (;;) {
    if (::fdatasync(file.get()) == 0) break;
    if (errno != EINTR) {
      return core::Error::from_errno(errno).context("persist execution receipts");
    }
  }
  shared->data_syncs.fetch_add(1);
  // Counted only after the sync, so a failed append does not move it.
  length += bytes.size();
  return core::ok();
}

core::Status Writer::rewrite(const Snapshot& snapshot) {
  const std::string journal = TRY(whole_journal(snapshot).context("rewrite execution receipts"));
  // Closed first, because the descriptor refers to the file about to be replaced.
  file.reset();
  auto written = storage::atomic_write(path, journal).context("rewrite execution receipts");
  if (!written.ok()) return std::move(written).error();
  if (written->folder_sync_warning) {
    kWriterLog.warn("The rewritten execution receipts may not survive a power loss error={}",
              written->folder_sync_warning->message());
  }
  TRY(open_for_append());
  shared->data_syncs.fetch_add(1);
  length = journal.size();
  return core::ok();
}

void Writer::run() {
  for (;;) {
    std::string taken;
    Snapshot snapshot;
    bool rewriting = false;
    std::uint64_t target = 0;
    {
      std::unique_lock hold(shared->mutex);
      State& state = shared->state;
      shared->wake.wait(hold, [&] { return !state.pending.empty() || state.closing; });
      if (state.pending.empty()) return; // closing with nothing left
      taken.swap(state.pending);
      const std::uint64_t total = length + taken.size();
      // Compacts once the file is past kCompactAt and more than half of it is outdated: with 400
      // live bytes, a total of 900 meets the second test (900 > 800). A missing descriptor means
      // that no journal has been opened yet.
      rewriting = (total > kCompactAt && total > 2 * state.live_bytes) || state.rewrite || !file;
      if (rewriting) {
        // Taken under the same lock as the pending lines, so the snapshot already holds their
        // versions and `taken` need not be written as well.
        snapshot.reserve(state.entries.size());
        for (const auto& [request, entry] : state.entries)
          snapshot.emplace_back(entry.fingerprint, entry.record);
      }
      state.rewrite = false;
      target = state.written;
    }
    const core::Status done = rewriting ? rewrite(snapshot) : append(taken);
    if (!done.ok()) {
      kWriterLog.error("Cannot persist execution receipts error={}", done.error().message());
      {
        std::lock_guard hold(shared->mutex);
        // Done in one hold of the mutex and before the failure is published, so a caller whose
        // commit fails finds the last durable versions back in place.
        shared->state.failed = true;
        shared->state.take_back_undurable();
      }
      shared->durable.send_if_modified([](Durable& d) {
        d.failed = true;
        return true;
      });
      return;
    }
    {
      std::lock_guard hold(shared->mutex);
      shared->state.durable = target;
    }
    shared->durable.send_if_modified([&](Durable& d) {
      d.through = target;
      return true;
    });
  }
}

} // namespace terminal_host::execution_store
