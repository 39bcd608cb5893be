#pragma once
// ExecutionStore: the durable receipts of managed runs. Each change of a receipt is filed under
// the store's one lock as a new journal line with a write ticket; the writer thread
// "execution-receipts" appends every pending line with one data sync per batch (group commit)
// and publishes the highest durable ticket; an operation returns only once its ticket is
// durable, so a receipt a client has seen survives a crash. A repeated request (same request id,
// same compact JSON, checked by an HMAC-SHA-256 fingerprint) is answered with the receipt already
// filed; another request under a known id is refused.
//
//   auto store = TRY(ExecutionStore::open(state_dir / "executions.jsonl", /*fresh_start=*/true));
//   CO_TRY_AWAIT(auto [receipt, fresh], store->receive(request, host_id, workspace_id, now));
//   CO_TRY_AWAIT(receipt, store->mark_running(receipt.run_id, now));
//   CO_TRY_AWAIT(receipt, store->finish(receipt.run_id, outcome, now, output, manifest));
//
// A store opened without a journal path lives in memory only: no writer, commits complete at
// once. When a journal write fails the store refuses new versions until the daemon restarts,
// and every version that did not reach the disk is taken back: what it serves is on disk.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/execution_store/journal.h"
#include "core/async/watch.h"
#include "core/error/result.h"
#include "core/executions/execution_record.h"

namespace terminal_host::execution_store {

using core::execution::ArtifactManifest;
using core::execution::ExecutionOutcome;
using core::execution::ExecutionRequest;
using core::execution::StreamOutput;

// The journal is compacted when it would exceed this and twice its live receipt lines.
inline constexpr std::uint64_t kCompactAt = 8u << 20;

struct Durable {
  std::uint64_t through = 0; // every line with a ticket up to this one is on disk
  bool failed = false;       // the writer stopped after a failed write
};

// Only ever touched under the store's lock.
struct State {
  using Retained = std::pair<std::uint64_t, RequestId>; // (retention time, request)
  std::priority_queue<Retained, std::vector<Retained>, std::greater<>> retention;
  std::string pending; // lines filed, not yet taken by the writer
  std::unordered_map<RequestId, Entry> entries;
  std::unordered_map<RunId, RequestId> runs;
  std::uint64_t written = 0; // the last ticket issued
  std::uint64_t durable = 0; // the last ticket the writer made durable
  std::uint64_t live_bytes = 0;
  bool persistent = false;
  bool rewrite = false;
  bool failed = false;
  bool closing = false;

  // Files one version and returns its ticket. Errors, with nothing changed: "execution receipt
  // storage needs a restart after a failed write", "execution receipt is too large" (a line over
  // 4 MiB). Does not wake the writer.
  core::Result<std::uint64_t> write(const RequestId& request, Fingerprint fingerprint,
                                    ExecutionRecord record);
  // After a failed write: every version past `durable` gives way to the last durable one; a
  // receipt never made durable is dropped.
  void take_back_undurable();
};

// The retention time: completed, else started, else accepted.
std::uint64_t retention_time(const ExecutionRecord& record);

struct Shared {
  explicit Shared(core::async::WatchSender<Durable> durable) : durable(std::move(durable)) {}
  core::async::WatchSender<Durable> durable;
  std::mutex mutex;
  State state;
  std::condition_variable wake;
  std::atomic<std::uint64_t> data_syncs{0};
};

struct Received {
  ExecutionRecord record;
  bool fresh = false; // this call filed it
};

class ExecutionStore {
public:
  // Opens the store once per daemon: replays the journal (or converts the older store), loads
  // or creates the request key, on a fresh start marks every unfinished receipt
  // interrupted_unknown, repairs the journal and starts the writer. Without a path the store
  // lives in memory only.
  static core::Result<std::shared_ptr<ExecutionStore>>
  open(std::optional<std::filesystem::path> journal, bool fresh_start);

  ExecutionStore(const ExecutionStore&) = delete;
  ExecutionStore& operator=(const ExecutionStore&) = delete;
  // Writes every line filed so far (unless the writer failed) before it returns.
  ~ExecutionStore();

  // --- filing and changing (each returns once the version it answers with is durable)
  boost::asio::awaitable<core::Result<Received>> receive(ExecutionRequest request,
                                                         std::string host_id,
                                                         std::string workspace_id,
                                                         std::uint64_t accepted_at_ms);
  using Change = std::function<core::Status(ExecutionRecord&)>;
  boost::asio::awaitable<core::Result<ExecutionRecord>> change(RunId run, Change edit);
  // Optionally the (session, block) of a terminal-mode run.
  boost::asio::awaitable<core::Result<ExecutionRecord>>
  mark_running(RunId run, std::uint64_t started_at_ms,
               std::optional<std::pair<std::uint64_t, std::uint64_t>> terminal = std::nullopt);
  boost::asio::awaitable<core::Result<ExecutionRecord>> mark_stopping(RunId run);
  boost::asio::awaitable<core::Result<ExecutionRecord>>
  finish(RunId run, ExecutionOutcome outcome, std::uint64_t completed_at_ms, StreamOutput output,
         std::optional<ArtifactManifest> manifest);
  boost::asio::awaitable<core::Result<ExecutionRecord>> record_session(RunId run,
                                                                       std::uint64_t session);
  // Completes once every journal line up to `ticket` is on disk. Errors: "execution receipt
  // storage needs a restart after a failed write", "execution receipt writer stopped".
  boost::asio::awaitable<core::Status> commit(std::uint64_t ticket);
  // commit() of everything filed so far.
  boost::asio::awaitable<core::Status> flush();

  // Forgets the finished and interrupted receipts whose retention time is at or before `cutoff`,
  // but only once the oldest one is `slack` older; the journal drops them at its next rewrite.
  std::vector<RunId> forget_finished(std::uint64_t cutoff_ms, std::uint64_t slack_ms);

  // --- queries
  std::vector<std::shared_ptr<const ExecutionRecord>> list() const;
  std::optional<ExecutionRecord> get_by_request(const RequestId& request) const;
  std::shared_ptr<const ExecutionRecord> shared(const RunId& run) const;
  // The state under the store's lock, for direct reads; hold it briefly.
  struct Locked {
    std::unique_lock<std::mutex> hold;
    const State& state;
  };
  Locked lock() const;
  // Receipts starting, running or stopping.
  std::size_t active_count() const;
  // Data syncs of the journal so far (one per written batch).
  std::uint64_t data_syncs() const { return shared_->data_syncs.load(); }

  // The fingerprint of a request's compact JSON under this store's key.
  core::Result<std::vector<std::uint8_t>> fingerprint(const ExecutionRequest& request) const;

private:
  ExecutionStore(std::string key, std::shared_ptr<Shared> shared);
  // The filing half of a change: the receipt as changed and the ticket to wait for.
  core::Result<std::pair<ExecutionRecord, std::uint64_t>> apply(const RunId& run,
                                                                const Change& edit);
  core::Result<std::pair<Received, std::uint64_t>> file(const ExecutionRequest& request,
                                                        const std::string& host_id,
                                                        const std::string& workspace_id,
                                                        std::uint64_t accepted_at_ms);

  std::string key_; // the request key's 64 hexadecimal characters, used as they are
  std::shared_ptr<Shared> shared_;
  std::thread writer_;
};

} // namespace terminal_host::execution_store
