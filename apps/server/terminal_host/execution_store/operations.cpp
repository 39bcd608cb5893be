// Filing requests, changing receipts, forgetting old ones and the queries.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "apps/server/terminal_host/execution_store/execution_store.h"
#include "apps/server/terminal_host/execution_store/writer.h"
#include "core/json/json.h"

namespace terminal_host::execution_store {

namespace asio = boost::asio;
using core::Error;
using core::execution::ExecutionMode;
using core::execution::ExecutionState;

namespace {

// The same bytes, compared in a time that does not depend on where they differ.
bool same_fingerprint(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // The sizes come first because CRYPTO_memcmp reads the same number of bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
} // namespace

// An HMAC-SHA256 over the request's JSON, so two requests count as the same when they serialise to
// the same bytes. Changing how ExecutionRequest is written as JSON would make repeats of requests
// already on disk look different, and file would refuse them.
core::Result<std::vector<std::uint8_t>>
ExecutionStore::fingerprint(const ExecutionRequest& request) const {
  std::string text;
  text.reserve(128);
  TRY(core::json::append(text, request));
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // The key is the request key's 64 hexadecimal characters taken as they are.
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(),
           &length) == nullptr) {
    return Error("cannot compute the request fingerprint");
  }
  // The buffer has room for the largest OpenSSL digest; SHA-256 fills 32 bytes, and the rest must
  // go before fingerprints are compared by size.
  out.resize(length);
  return out;
}

// Files the request in memory and returns the receipt with the ticket that commit has to wait for.
// The flag in Received tells a new receipt from a repeated request. It neither wakes the writer
// nor waits for the disk; receive does both after the mutex is released.
core::Result<std::pair<Received, std::uint64_t>>
ExecutionStore::file(const ExecutionRequest& request, const std::string& host_id,
                     const std::string& workspace_id, std::uint64_t accepted_at_ms) {
  TRY(request.validate());
  if (host_id.empty() || workspace_id.empty()) return Error("execution host identity is missing");
  // Validation and hashing are done before the lock is taken, which keeps the time under the mutex
  // short.
  auto print = std::make_shared<const std::vector<std::uint8_t>>(TRY(fingerprint(request)));

  std::lock_guard hold(shared_->mutex);
  State& state = shared_->state;
  if (auto filed = state.entries.find(request.request_id); filed != state.entries.end()) {
    if (!same_fingerprint(*filed->second.fingerprint, *print)) {
      return Error("request ID was already used for a different execution");
    }
    // A repeat gets the ticket of the current version, so one that arrives while the first write
    // is under way waits for that same write. A receipt read from disk has ticket 0 and needs no
    // wait.
    return std::pair{Received{*filed->second.record, false}, filed->second.ticket};
  }
  ExecutionRecord record;
  record.run_id = TRY(RunId::generate());
  // State::write assigns the run's request without asking, so a collision let through here would
  // redirect an existing run.
  if (state.runs.contains(record.run_id)) return Error("generated run ID is already in use");
  record.request_id = request.request_id;
  record.host_id = host_id;
  record.workspace_id = workspace_id;
  record.argv = request.argv;
  record.mode = request.mode;
  record.accept_stdin = request.accept_stdin;
  record.collect = request.collect;
  record.cwd = request.cwd;
  // Only the names enter the receipt; the values are not copied into it.
  for (const auto& [name, value] : request.environment)
    record.environment_names.push_back(name);
  record.session = request.session;
  record.accepted_at_ms = accepted_at_ms;
  // If write fails it has changed nothing, so the request stays unfiled and its ID unused.
  const std::uint64_t ticket = TRY(state.write(request.request_id, std::move(print), record));
  return std::pair{Received{std::move(record), true}, ticket};
}

// Answers only once the receipt is durable, so a caller that gets a receipt can rely on finding it
// after a restart. The wake is sent even when filing failed, which does no harm because the writer
// tests its condition again.
asio::awaitable<core::Result<Received>> ExecutionStore::receive(ExecutionRequest request,
                                                                std::string host_id,
                                                                std::string workspace_id,
                                                                std::uint64_t accepted_at_ms) {
  auto filed = file(request, host_id, workspace_id, accepted_at_ms);
  shared_->wake.notify_one();
  if (!filed.ok()) co_return std::move(filed).error();
  CO_TRY_AWAIT(commit(filed->second));
  co_return std::move(filed->first);
}

// The edit works on a copy, so one that returns an error leaves the filed receipt as it was. It
// runs with the mutex held and therefore holds up the other operations while it works.
core::Result<std::pair<ExecutionRecord, std::uint64_t>>
ExecutionStore::apply(const RunId& run, const Change& edit) {
  std::lock_guard hold(shared_->mutex);
  State& state = shared_->state;
  const auto request = state.runs.find(run);
  if (request == state.runs.end()) return Error("execution does not exist");
  const Entry& entry = state.entries.at(request->second);
  ExecutionRecord copy = *entry.record;
  TRY(edit(copy));
  // An edit without effect adds no journal line, but the existing ticket is returned so that the
  // caller still waits if that version is not on disk yet.
  if (copy == *entry.record) return std::pair{std::move(copy), entry.ticket};
  // Copied out of the runs map, because write updates that map while it uses the ID.
  const RequestId id = request->second;
  const std::uint64_t ticket = TRY(state.write(id, entry.fingerprint, copy));
  return std::pair{std::move(copy), ticket};
}

asio::awaitable<core::Result<ExecutionRecord>> ExecutionStore::change(RunId run, Change edit) {
  auto applied = apply(run, edit);
  shared_->wake.notify_one();
  if (!applied.ok()) co_return std::move(applied).error();
  CO_TRY_AWAIT(commit(applied->second));
  co_return std::move(applied->first);
}

asio::awaitable<core::Result<ExecutionRecord>>
ExecutionStore::mark_running(RunId run, std::uint64_t started_at_ms,
                             std::optional<std::pair<std::uint64_t, std::uint64_t>> terminal) {
  return change(std::move(run), [=](ExecutionRecord& r) -> core::Status {
    // Stopping is accepted too, because a stop can be requested before the start is reported. The
    // start time and terminal are then recorded, but the state remains Stopping.
    if (r.state != ExecutionState::Starting && r.state != ExecutionState::Stopping) {
      return Error("execution was not prepared to start");
    }
    if (terminal) {
      if (r.mode != ExecutionMode::Tty) return Error("only a TTY run has a terminal block");
      r.session = terminal->first;
      r.block = terminal->second;
    }
    if (r.state == ExecutionState::Starting) r.state = ExecutionState::Running;
    r.started_at_ms = started_at_ms;
    return core::ok();
  });
}

asio::awaitable<core::Result<ExecutionRecord>> ExecutionStore::mark_stopping(RunId run) {
  return change(std::move(run), [](ExecutionRecord& r) -> core::Status {
    // Passes in each state that is not final, Starting included. For a run already Stopping the
    // edit changes nothing, so apply writes no new version.
    if (core::execution::is_final(r.state)) return Error("execution is not running");
    r.state = ExecutionState::Stopping;
    return core::ok();
  });
}

asio::awaitable<core::Result<ExecutionRecord>>
ExecutionStore::finish(RunId run, ExecutionOutcome outcome, std::uint64_t completed_at_ms,
                       StreamOutput output, std::optional<ArtifactManifest> manifest) {
  // The outcome and the manifest are checked before anything of the receipt.
  return change(std::move(run), [=](ExecutionRecord& r) -> core::Status {
    TRY(outcome.validate());
    if (manifest) TRY(manifest->validate());
    // The first outcome stands: a receipt that is already final cannot be finished again.
    if (core::execution::is_final(r.state)) {
      return Error("execution cannot finish from its current state");
    }
    if (manifest) {
      if (r.artifacts) return Error("execution artifacts were already collected");
      r.artifacts = *manifest;
    }
    // Streams named in this output replace their earlier availability; the others keep theirs.
    for (const auto& [stream, availability] : output)
      r.output.insert_or_assign(stream, availability);
    r.state = ExecutionState::Finished;
    r.outcome = outcome;
    r.completed_at_ms = completed_at_ms;
    return core::ok();
  });
}

asio::awaitable<core::Result<ExecutionRecord>> ExecutionStore::record_session(RunId run,
                                                                             std::uint64_t session) {
  return change(std::move(run), [session](ExecutionRecord& r) -> core::Status {
    // A run without a terminal block is left unchanged, and the call still succeeds.
    if (r.block) r.session = session;
    return core::ok();
  });
}

// Waits until the writer has published a ticket at least as high as this one. Tickets rise in the
// order versions are filed, so one published number covers all the versions up to it.
asio::awaitable<core::Status> ExecutionStore::commit(std::uint64_t ticket) {
  if (!writer_.joinable()) co_return core::ok();
  auto durable = shared_->durable.subscribe();
  for (;;) {
    const Durable now = durable.get();
    // Tested before the failure flag, so work already on disk still counts: with through at 7 and
    // failed set, ticket 5 succeeds and ticket 8 gets the error.
    if (now.through >= ticket) co_return core::ok();
    if (now.failed) co_return failed_write();
    if (!co_await durable.changed()) {
      co_return Error("the durable ticket channel is closed").context("execution receipt writer stopped");
    }
  }
}

// Covers what was filed before the call; versions filed while it waits are not included. The mutex
// is released before the wait, since the writer needs it to finish its pass.
asio::awaitable<core::Status> ExecutionStore::flush() {
  std::uint64_t written = 0;
  {
    std::lock_guard hold(shared_->mutex);
    written = shared_->state.written;
  }
  co_return co_await commit(written);
}

// Forgets in batches, so the journal is not rewritten for each receipt that ages out. With cutoff
// 1000 and slack 100, an oldest time of 950 does nothing (1050 > 1000), while 900 starts a batch
// that takes every final receipt up to 1000, the one at 950 included.
std::vector<RunId> ExecutionStore::forget_finished(std::uint64_t cutoff_ms, std::uint64_t slack_ms) {
  std::vector<RunId> forgotten;
  std::lock_guard hold(shared_->mutex);
  State& state = shared_->state;
  // After a failed write the journal can no longer follow, so memory is left as it is.
  if (state.retention.empty() || state.failed) return forgotten;
  const std::uint64_t oldest = state.retention.top().first;
  // The sum stops at UINT64_MAX; wrapped round, it would be small and start a batch too early.
  if ((oldest > UINT64_MAX - slack_ms ? UINT64_MAX : oldest + slack_ms) > cutoff_ms) {
    return forgotten;
  }
  while (!state.retention.empty() && state.retention.top().first <= cutoff_ms) {
    const RequestId request = state.retention.top().second;
    state.retention.pop();
    const auto entry = state.entries.find(request);
    // Queue items are hints that may be out of date: write adds one for each final version, so a
    // request can appear twice or be gone already. The current receipt decides.
    if (entry == state.entries.end()) continue;
    const ExecutionRecord& record = *entry->second.record;
    if (!core::execution::is_final(record.state) || retention_time(record) > cutoff_ms) continue;
    forgotten.push_back(record.run_id);
    state.runs.erase(record.run_id);
    state.live_bytes -= std::min(state.live_bytes, entry->second.line_bytes);
    // Erased last, because `record` refers into this entry.
    state.entries.erase(entry);
  }
  // The writer wakes for pending lines, not for this flag, so the forgotten lines leave the file
  // with the next receipt written.
  if (!forgotten.empty()) state.rewrite = true;
  return forgotten;
}

// The pointers are copied under the mutex, the records are not. They come in the map's order,
// which is unspecified.
std::vector<std::shared_ptr<const ExecutionRecord>> ExecutionStore::list() const {
  std::lock_guard hold(shared_->mutex);
  std::vector<std::shared_ptr<const ExecutionRecord>> out;
  out.reserve(shared_->state.entries.size());
  for (const auto& [request, entry] : shared_->state.entries)
    out.push_back(entry.record);
  return out;
}

std::optional<ExecutionRecord> ExecutionStore::get_by_request(const RequestId& request) const {
  std::lock_guard hold(shared_->mutex);
  const auto entry = shared_->state.entries.find(request);
  if (entry == shared_->state.entries.end()) return std::nullopt;
  return *entry->second.record;
}

// Null for an unknown run. A later change files a new record instead of altering this one, so the
// caller keeps a consistent version without the lock.
std::shared_ptr<const ExecutionRecord> ExecutionStore::shared(const RunId& run) const {
  std::lock_guard hold(shared_->mutex);
  const State& state = shared_->state;
  const auto request = state.runs.find(run);
  if (request == state.runs.end()) return nullptr;
  const auto entry = state.entries.find(request->second);
  return entry == state.entries.end() ? nullptr : entry->second.record;
}

// The mutex is held for as long as the returned Locked lives; its state reference must not be used
// after that.
ExecutionStore::Locked ExecutionStore::lock() const {
  return Locked{std::unique_lock(shared_->mutex), shared_->state};
}

std::size_t ExecutionStore::active_count() const {
  const Locked locked = lock();
  return static_cast<std::size_t>(
      std::count_if(locked.state.entries.begin(), locked.state.entries.end(),
                    [](const auto& e) { return !core::execution::is_final(e.second.record->state); }));
}

} // namespace terminal_host::execution_store
