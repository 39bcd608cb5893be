/*
 * Runs commands on pipes for clients and answers questions about managed runs, past and present. A
 * request is filed in the store, given a folder with two journals, entered in the run table and
 * handed to a detached supervisor, which later ends it through `publish`. Reads combine two
 * sources: the store for what is recorded, and the table's live entry for output still growing or
 * an end the store could not take. That works because `publish` stores the end first, sends it on
 * the receipt channel second and drops the table entry last. Separate mutexes guard the table,
 * each run's input and the expiry queue, and none is held across a `co_await`.
 */
#include "apps/server/terminal_host/executions/executions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/artifacts/artifacts.h"
#include "apps/server/terminal_host/executions/log.h"
#include "core/executions/execution_input.h"
#include "core/text/fit_text.h"

namespace terminal_host::executions {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::execution::ArtifactManifest;
using core::execution::ArtifactStatus;
using core::execution::ExecutionMode;
using core::execution::OutcomeKind;

namespace {


// The streams a receipt reports follow from its mode alone, so `get` lists them even when the
// stored receipt has no entry for one.
std::vector<OutputStream> streams_of(ExecutionMode mode) {
  if (mode == ExecutionMode::Tty) return {OutputStream::Terminal};
  return {OutputStream::Stdout, OutputStream::Stderr};
}

// Lets `read` tell a stream the mode does not have, such as Stdout of a terminal-mode run, from
// one that merely has no recorded availability.
bool belongs_to(OutputStream stream, ExecutionMode mode) {
  const auto streams = streams_of(mode);
  return std::find(streams.begin(), streams.end(), stream) != streams.end();
}

// A manifest past its time reads as incomplete, its available roots as expired.
void age_manifest(ExecutionRecord &record) {
  if (!record.artifacts) return;
  auto now = now_ms();
  // The expiry instant itself counts as past, the same boundary `take_expired` uses: with
  // expires_at_ms 5000, a clock at 5000 already ages the manifest. When the clock cannot be read
  // the manifest stays as stored.
  if (!now.ok() || *now < record.artifacts->expires_at_ms) return;
  record.artifacts->complete = false;
  for (auto &root : record.artifacts->roots) {
    if (root.status == ArtifactStatus::Available) root.status = ArtifactStatus::Expired;
  }
}

// The run's folder and its two journals; the supervisor's inputs.
core::Result<PipeRun> prepare_pipe(const Executions &runner, const ExecutionRequest &request,
                                   const RunId &run_id, const std::shared_ptr<Running> &live) {
  // Each step can fail and return early. The run is not in the table yet, so `start` ends it
  // directly in the store. Both journals signal growth through the one `live->output` channel,
  // which lets a follower wait on a single receiver for either stream.
  PipeRun run{request, run_id, TRY(runner.create_run_directory(run_id)), live, {}, {}, {}};
  auto [out, out_file] = TRY(Journal::create(run.run_directory, "stdout", live->output));
  auto [err, err_file] = TRY(Journal::create(run.run_directory, "stderr", live->output));
  live->journals.emplace(OutputStream::Stdout, std::move(out));
  live->journals.emplace(OutputStream::Stderr, std::move(err));
  run.stdout_file = std::move(out_file);
  run.stderr_file = std::move(err_file);
  return run;
}

} // namespace

// Just the sending halves of the two watch channels are kept; readers get theirs by subscribing.
// The receipt channel starts out holding the filed record, so there is a value to read before the
// supervisor publishes anything.
Running::Running(std::optional<std::uint64_t> owner, std::optional<std::uint64_t> timeout,
                 ExecutionRecord record)
    : stdin_owner(owner), timeout_ms(timeout),
      output(core::async::make_watch<std::uint64_t>(0).first),
      receipt(core::async::make_watch(std::move(record)).first) {
  auto [sender, receiver] = core::async::make_unbounded<PauseRequest>();
  pause = std::move(sender);
  pauses_.emplace(std::move(receiver));
}

// Hands over the one receiver of pause requests. It is to be called once, by whoever supervises
// the run: the optional is empty afterwards, and a second call would dereference nothing.
core::async::QueueReceiver<PauseRequest> Running::take_pauses() {
  auto taken = std::move(*pauses_);
  pauses_.reset();
  return taken;
}

core::Result<std::uint64_t> now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Tested before the conversion, because duration_cast rounds toward zero: a clock 400
  // microseconds before the epoch would become 0 ms and pass for a valid time.
  if (since.count() < 0) {
    return core::Error("the wall clock reads a time before 1970")
        .context("system clock is before the Unix epoch");
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return core::Error("system clock exceeds execution timestamp range");
  return static_cast<std::uint64_t>(ms);
}

ExecutionOutcome unknown_outcome(std::string detail) {
  ExecutionOutcome outcome;
  outcome.kind = OutcomeKind::InterruptedUnknown;
  outcome.detail = std::move(detail);
  return outcome;
}

// Changes the channel's value and leaves the store alone. `get` looks for this state on the live
// receipt and prefers it to the stored one, so the run has to stay in the table for the report to
// be seen. `input` refuses chunks from then on, as the state is neither Starting nor Running.
void report_unavailable(const Running &run, std::string_view detail) {
  run.receipt.send_if_modified([&](ExecutionRecord &record) {
    record.state = ExecutionState::InterruptedUnknown;
    record.outcome = unknown_outcome(core::fit_text(detail, core::execution::kMaxOutcomeDetail));
    return true;
  });
}

Executions::Executions(std::shared_ptr<execution_store::ExecutionStore> store, fs::path root,
                       bool temporary, asio::any_io_executor executor,
                       asio::any_io_executor blocking)
    : store_(std::move(store)), root_(std::move(root)), temporary_root_(temporary),
      executor_(std::move(executor)), blocking_(std::move(blocking)), collector_(artifacts::collect),
      clock_(now_ms) {}

asio::any_io_executor Executions::run_strand() const { return asio::make_strand(executor_); }

// Supervisors are started with a shared pointer to the runner, so a temporary root is not deleted
// under one that still holds it. The error is dropped because a destructor has nobody to return it
// to.
Executions::~Executions() {
  if (temporary_root_) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

core::Result<std::shared_ptr<Executions>>
Executions::open(std::shared_ptr<execution_store::ExecutionStore> store,
                 std::optional<fs::path> workspace_path, asio::any_io_executor executor,
                 asio::any_io_executor blocking) {
  fs::path root;
  bool temporary = false;
  // A bare file name has no parent path and gets a temporary root as well: "/data/ws.json" gives
  // "/data/execution-output", while "ws.json" gives a new folder in the system's temporary
  // directory.
  if (workspace_path && workspace_path->has_parent_path()) {
    root = workspace_path->parent_path() / "execution-output";
  } else {
    std::string pattern = (fs::temp_directory_path() / ".tmpXXXXXX").string();
    // mkdtemp replaces the X's inside `pattern` itself, so the string holds the real folder name
    // only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
      return core::Error::from_errno(errno).context("create temporary execution output");
    }
    root = pattern;
    temporary = true;
  }
  // Made as the runner from here on, so a failure below removes a temporary root with it.
  std::shared_ptr<Executions> runner(
      new Executions(std::move(store), root, temporary, std::move(executor), std::move(blocking)));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return core::Error::from_error_code(ec).context("create execution output directory");
  // Set explicitly because create_directories leaves the mode of an existing folder alone, and a
  // new one gets a mode that depends on the umask.
  if (::chmod(root.c_str(), 0700) != 0) return core::Error::from_errno(errno);
  // The expiry queue lives in memory, so it is rebuilt here from the stored manifests. Those
  // already past their time are picked up by the `take_expired` call just below.
  for (const auto &record : runner->store_->list()) {
    if (record->artifacts) runner->expire_later(record->run_id, record->artifacts->expires_at_ms);
  }
  // Deletes on the calling thread, unlike `prune_expired`, so what was due is dealt with before
  // the runner is handed out.
  remove_expired(runner->take_expired());
  return runner;
}

// The returned handle is a share of its own: it remains usable after the lock is released and even
// after the run is retired.
std::shared_ptr<Running> Executions::running(const RunId &run) const {
  std::lock_guard lock(runs_mutex_);
  const auto found = runs_.find(run);
  return found == runs_.end() ? nullptr : found->second;
}

void Executions::retire(const RunId &run) {
  // Declared before the lock so that it is destroyed after it. If this was the last handle, the
  // run's journals and channels are torn down with the table already unlocked.
  std::shared_ptr<Running> gone;
  std::lock_guard lock(runs_mutex_);
  if (auto found = runs_.find(run); found != runs_.end()) {
    gone = std::move(found->second);
    runs_.erase(found);
  }
}

// `read` finds the output of a run that has left the table by this path, so the stream names must
// stay equal to the file names `prepare_pipe` gives the journals.
fs::path Executions::stream_path(const RunId &run, OutputStream stream) const {
  return root_ / run.text() / std::string(core::execution::output_stream_name(stream));
}

std::optional<ExecutionRecord> Executions::get(const RunId &run) const {
  auto stored = store_->shared(run);
  if (!stored) return std::nullopt;
  // A copy, since the store's record is shared and const while the ageing and the availability
  // below change it.
  ExecutionRecord record = *stored;
  age_manifest(record);
  if (auto live = running(run)) {
    ExecutionRecord current = live->receipt.get();
    // The store knows nothing of an end it failed to record, so here the live receipt replaces the
    // stored one. In the other states the stored receipt stands, and just the output availability
    // comes from the live journals.
    if (current.state == ExecutionState::InterruptedUnknown) record = std::move(current);
    for (const auto &[stream, journal] : live->journals) record.output[stream] = journal->availability();
    return record;
  }
  for (const OutputStream stream : streams_of(record.mode)) {
    StreamAvailability stored_availability;
    // A stream with no stored entry goes into `settle` with a default availability, so it still
    // appears in the answer.
    if (auto found = record.output.find(stream); found != record.output.end()) {
      stored_availability = found->second;
    }
    record.output[stream] = settle(stored_availability, record.state, stream_path(run, stream));
  }
  return record;
}

core::Result<OutputChunk> Executions::read(const RunId &run, OutputStream stream,
                                           std::uint64_t offset) const {
  // The table is asked before the store. `publish` stores the end before it retires the run, so a
  // run that ends between the two lookups is found in the store with its final receipt.
  if (auto live = running(run)) {
    const auto journal = live->journals.find(stream);
    if (journal == live->journals.end()) {
      return core::Error("execution has no requested output stream");
    }
    // The availability is taken at this moment and handed to the read along with the offset; bytes
    // the program writes later need another call.
    return read_file(journal->second->path(), journal->second->availability(), offset);
  }
  auto stored = store_->shared(run);
  if (!stored) return core::Error("execution does not exist");
  if (!belongs_to(stream, stored->mode)) {
    return core::Error("execution has no requested output stream");
  }
  StreamAvailability availability;
  if (auto found = stored->output.find(stream); found != stored->output.end()) {
    availability = found->second;
  }
  const auto path = stream_path(run, stream);
  availability = settle(availability, stored->state, path);
  if (availability.expired) return core::Error("execution output is unavailable");
  return read_file(path, availability, offset);
}

core::Result<std::string> Executions::read_artifact(const RunId &run, std::uint32_t artifact,
                                                    std::uint64_t offset) const {
  auto stored = store_->shared(run);
  if (!stored) return core::Error("execution does not exist");
  if (!stored->artifacts) return core::Error("execution has no artifact manifest");
  // An unreadable clock refuses the read, whereas `get` then shows the manifest as stored.
  const std::uint64_t now = TRY(now_ms());
  return artifacts::read(root_ / run.text(), *stored->artifacts, artifact, offset, now);
}

core::Result<fs::path> Executions::create_run_directory(const RunId &run) const {
  auto path = root_ / run.text();
  // Plain mkdir, not create_directories: a folder that already exists is an error, so a run does
  // not write into another's leftovers. The output root has to exist by now.
  if (::mkdir(path.c_str(), 0700) != 0) {
    return core::Error::from_errno(errno).context("create run output directory");
  }
  return path;
}

// --- standard input

core::Status Executions::input(const RunId &run, std::optional<std::uint64_t> client,
                               std::optional<std::string> chunk) {
  auto live = running(run);
  if (!live) return core::Error("execution input is unavailable");
  const auto state = live->receipt.borrow([](const ExecutionRecord &r) { return r.state; });
  if (state != ExecutionState::Starting && state != ExecutionState::Running) {
    return core::Error("execution is no longer accepting input");
  }
  if (!live->accepts_stdin) return core::Error("execution did not opt in to stdin");
  // A run started without an owner takes input from any client. With owner 7, client 8 is refused,
  // and so is a caller that gives no client.
  if (live->stdin_owner && live->stdin_owner != client) {
    return core::Error("another client owns execution stdin");
  }
  // Held through the checks and the send, so a close from another thread cannot take the sender
  // away in between.
  std::lock_guard lock(live->stdin_mutex);
  if (!live->stdin) return core::Error("execution stdin is already closed");
  // Comes before the handling of a missing chunk, so during the pause a request to close is turned
  // away just like data.
  if (live->stdin_paused) {
    return core::Error("the terminal host is being upgraded; try again in a moment");
  }
  if (!chunk) {
    live->stdin.reset();
    return core::ok();
  }
  // An empty chunk is an error and not a way to close the input; closing takes a call with no
  // chunk at all.
  if (chunk->empty() || chunk->size() > core::execution::kMaxInputBytes) {
    return core::Error("execution input chunk must contain 1 to 65536 bytes");
  }
  // Does not wait for room, because the mutex is held. A full queue is reported, and the caller
  // has to send the same chunk again.
  switch (live->stdin->try_send(*chunk)) {
  case core::async::SendStatus::Sent:
    return core::ok();
  case core::async::SendStatus::Closed:
    return core::Error("execution stdin has ended");
  case core::async::SendStatus::Full:
    break;
  }
  return core::Error("execution input buffer is full");
}

// Takes the table's mutex and then a run's input mutex. `input` releases the first before it takes
// the second, so the two cannot deadlock; new code must not take them in the opposite order. A run
// without an owner is passed over, since an empty optional differs from any client number.
void Executions::release_input(std::uint64_t client) {
  std::lock_guard lock(runs_mutex_);
  for (auto &[id, live] : runs_) {
    if (!live->accepts_stdin || live->stdin_owner != client) continue;
    std::lock_guard input(live->stdin_mutex);
    live->stdin.reset();
  }
}

// --- retention

void Executions::expire_later(const RunId &run, std::uint64_t expires_at_ms) {
  std::lock_guard lock(expiry_mutex_);
  expiry_.emplace(expires_at_ms, run);
}

std::vector<fs::path> Executions::take_expired() {
  std::vector<fs::path> due;
  auto now = now_ms();
  // With no readable clock nothing is due, and the queue keeps its entries for a later call.
  if (!now.ok()) return due;
  {
    std::lock_guard lock(expiry_mutex_);
    // The earliest expiry is on top, so the loop can stop at the first entry that is still in the
    // future.
    while (!expiry_.empty() && expiry_.top().first <= *now) {
      due.push_back(root_ / expiry_.top().second.text() / "artifacts");
      expiry_.pop();
    }
  }
  // The values are unsigned, so a clock below the retention time would wrap to a huge cutoff.
  // Retention is 2592000000 ms: a clock at 2592000500 gives cutoff 500, and one at 1000 gives 0.
  const std::uint64_t cutoff = *now > kRetentionMs ? *now - kRetentionMs : 0;
  for (const auto &run : store_->forget_finished(cutoff, kRetentionSlackMs)) {
    // The whole run folder, journals and artifacts together, where an expired manifest costs the
    // run its "artifacts" folder alone.
    due.push_back(root_ / run.text());
  }
  return due;
}

void Executions::prune_expired() {
  auto due = take_expired();
  if (due.empty()) return;
  // The task owns its list of paths and does not refer to the runner, so it may still run after
  // the runner is gone.
  asio::post(blocking_, [due = std::move(due)] { remove_expired(due); });
}

// Carries on past a folder that cannot be deleted, so one failure does not hold up the rest.
void remove_expired(const std::vector<fs::path> &paths) {
  for (const auto &path : paths) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      kLog.warn("Cannot prune expired run output path=\"{}\" error=\"{}\"", path.string(),
                ec.message());
    }
  }
}

// --- starting, stopping, waiting

asio::awaitable<core::Result<std::pair<ExecutionRecord, bool>>>
Executions::start(ExecutionRequest request, std::optional<std::uint64_t> stdin_owner,
                  std::string host_id, std::string workspace_id) {
  prune_expired();
  if (request.mode == ExecutionMode::Tty) co_return core::Error("pipe mode is required");
  auto filing = file_request(request, std::move(host_id), std::move(workspace_id));
  auto filed = co_await std::move(filing);
  if (!filed.ok()) co_return std::move(filed).error();
  // The store already had this request: its receipt is returned and no second process is started.
  if (!filed->fresh) co_return std::make_pair(std::move(filed->record), false);
  ExecutionRecord record = std::move(filed->record);
  const RunId run_id = record.run_id;

  auto live = std::make_shared<Running>(stdin_owner, request.timeout_ms, record);
  auto prepared = prepare_pipe(*this, request, run_id, live);
  // The request is already filed, so it needs an end in the store even though nothing ran. The run
  // was not entered in the table, which is why this does not go through `publish`. The flag is
  // still true, because this call did the filing.
  if (!prepared.ok()) {
    auto finishing = finish_unprepared(run_id, prepared.error().message());
    auto finished = co_await std::move(finishing);
    if (!finished.ok()) co_return std::move(finished).error();
    co_return std::make_pair(std::move(*finished), true);
  }
  if (request.accept_stdin) {
    auto [sender, receiver] = core::async::make_bounded<std::string>(kInputQueue);
    // Set before the run enters the table, from where other threads can reach it; `input` reads
    // this flag without the input mutex.
    live->accepts_stdin = true;
    live->stdin = std::move(sender);
    prepared->input = std::move(receiver);
  }
  {
    // Registered before the supervisor starts. A program that ends at once could otherwise be
    // retired before it was entered, and its entry would then stay in the table for good.
    std::lock_guard lock(runs_mutex_);
    runs_[run_id] = live;
  }
  asio::co_spawn(run_strand(), run_process(shared_from_this(), std::move(*prepared)), asio::detached);
  // The receipt as it was filed; the supervisor may already have published a newer one.
  co_return std::make_pair(std::move(record), true);
}

asio::awaitable<core::Result<execution_store::Received>>
Executions::file_request(const ExecutionRequest &request, std::string host_id,
                         std::string workspace_id) {
  // The time of acceptance is read before the store is touched, so a failing clock leaves nothing
  // filed.
  const std::uint64_t accepted_at = CO_TRY(now_ms());
  co_return co_await store_->receive(request, std::move(host_id), std::move(workspace_id),
                                     accepted_at);
}

asio::awaitable<core::Result<ExecutionRecord>> Executions::finish_unprepared(RunId run,
                                                                           std::string detail) {
  ExecutionOutcome failed;
  failed.kind = OutcomeKind::StartFailed;
  failed.detail = core::fit_text(detail, core::execution::kMaxOutcomeDetail);
  const std::uint64_t completed = CO_TRY(now_ms());
  co_return co_await store_->finish(run, failed, completed, core::execution::StreamOutput(),
                                    std::nullopt);
}

asio::awaitable<core::Result<ExecutionRecord>> Executions::stop(RunId run) {
  auto stored = store_->shared(run);
  if (!stored) co_return core::Error("execution does not exist");
  if (core::execution::is_final(stored->state)) co_return ExecutionRecord(*stored);
  auto live = running(run);
  if (!live) co_return core::Error("execution owner is unavailable");
  // The store comes first: if it refuses, the call returns with the run neither marked nor
  // cancelled. `shutdown` handles that case by cancelling the run itself.
  CO_TRY_AWAIT(const ExecutionRecord stopping, store_->mark_stopping(run));
  live->receipt.send_if_modified([&](ExecutionRecord &current) {
    // A supervisor that already published the end keeps it.
    if (core::execution::is_final(current.state) || current == stopping) return false;
    current = stopping;
    return true;
  });
  // Follows the publication, so a supervisor woken by it finds the stopping receipt already on the
  // channel.
  live->cancel.cancel();
  co_return stopping;
}

asio::awaitable<core::Result<ExecutionRecord>> Executions::wait(RunId run) {
  auto live = running(run);
  // A run that `publish` has retired had its end stored beforehand, so the store can answer for
  // it.
  if (!live) {
    auto record = get(run);
    if (!record) co_return core::Error("execution does not exist");
    co_return std::move(*record);
  }
  auto receiver = live->receipt.subscribe();
  live.reset(); // the supervisor's handle alone keeps the channel open
  for (;;) {
    auto current = receiver.get_and_update();
    // Checked before any waiting, so a run that is already over returns at once.
    if (core::execution::is_final(current.state)) {
      // A run reported unavailable stays in the table, and `report_unavailable` fills in state and
      // outcome but no output. Its availability is therefore read from the journals here.
      if (auto again = running(run)) {
        for (const auto &[stream, journal] : again->journals) {
          current.output[stream] = journal->availability();
        }
      }
      co_return current;
    }
    if (!co_await receiver.changed()) {
      co_return core::Error("execution owner disappeared before recording its result");
    }
  }
}

asio::awaitable<core::Status> Executions::shutdown() {
  std::vector<RunId> unfinished;
  {
    // Ids are copied out because `stop` and `wait` take this same mutex through `running`, and a
    // mutex must not be held while a coroutine is suspended.
    std::lock_guard lock(runs_mutex_);
    for (const auto &[id, live] : runs_) {
      if (!live->receipt.borrow([](const ExecutionRecord &r) { return core::execution::is_final(r.state); })) {
        unfinished.push_back(id);
      }
    }
  }
  std::optional<core::Error> first;
  for (const auto &id : unfinished) {
    auto stopped = co_await stop(id);
    if (stopped.ok()) continue;
    // A run that ended by itself after it was listed needs no stop: its end is no failure.
    if (const auto now = get(id); now && core::execution::is_final(now->state)) continue;
    // The store refused the stop, but the supervisor must still be woken, or the wait below might
    // last as long as the program does.
    if (auto live = running(id)) live->cancel.cancel();
    if (!first) first = std::move(stopped).error();
  }
  // Waiting begins once each listed run has been asked to stop, so they wind down side by side.
  // Later errors do not cut the loop short; the first one is what the caller gets.
  for (const auto &id : unfinished) {
    auto ended = co_await wait(id);
    if (!ended.ok() && !first) first = std::move(ended).error();
  }
  if (first) co_return std::move(*first);
  co_return core::ok();
}

asio::awaitable<void> Executions::finish_start_failure(std::shared_ptr<Running> run, RunId id,
                                                       std::string detail) {
  // Nothing of the program was recorded: each journal ends complete and empty, even one whose
  // writer gave up on it first.
  for (auto &[stream, journal] : run->journals) {
    // `publish` copies each journal's availability into the final receipt, so these flags have to
    // be set before it is called.
    journal->update([](StreamAvailability &a) {
      a.complete = true;
      a.truncated = false;
    });
    journal->close();
  }
  ExecutionOutcome failed;
  failed.kind = OutcomeKind::StartFailed;
  failed.detail = core::fit_text(detail, core::execution::kMaxOutcomeDetail);
  co_await publish(std::move(run), std::move(id), std::move(failed), std::nullopt);
}

asio::awaitable<std::optional<ArtifactManifest>>
Executions::collect_results(fs::path run_directory, fs::path collection,
                            std::vector<core::execution::ArtifactRequest> collect, RunId run) {
  if (collect.empty()) co_return std::nullopt;
  // Whatever goes wrong here, the run is still published: without artifacts, and said so.
  auto failed = [&](const core::Error &error) {
    kLog.error("Cannot collect execution artifacts run_id={} error=\"{}\"", run.text(),
               error.joined());
    return std::optional<ArtifactManifest>();
  };
  auto collected_at = clock_();
  if (!collected_at.ok()) co_return failed(collected_at.error());
  std::exception_ptr thrown;
  std::optional<ArtifactManifest> manifest;
  try {
    // The lambda refers to this coroutine's own variables. They stay valid because the coroutine
    // is suspended until the lambda has finished on the blocking pool.
    manifest = co_await asio::co_spawn(
        blocking_,
        [&, at = *collected_at]() -> asio::awaitable<ArtifactManifest> {
          co_return collector_(run_directory, collection, collect, at);
        },
        asio::use_awaitable);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    std::string what = "the collector failed";
    // Thrown again just to get at its text; something that is not a std::exception keeps the
    // general wording above.
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception &e) {
      what = e.what();
    } catch (...) {
    }
    co_return failed(core::Error(std::move(what))
                         .context("artifact collector stopped before publishing its manifest"));
  }
  co_return manifest;
}

// Takes no lock, while `collect_results` calls the collector on a blocking-pool thread. That is
// why it may be replaced only before a run gets that far.
void Executions::replace_collector(Collector collector) { collector_ = std::move(collector); }

void Executions::replace_clock(WallClock clock) { clock_ = std::move(clock); }

asio::awaitable<void> Executions::publish(std::shared_ptr<Running> run, RunId id,
                                          ExecutionOutcome outcome,
                                          std::optional<ArtifactManifest> manifest) {
  core::execution::StreamOutput output;
  // A single snapshot goes into the stored receipt, so the journals should have reached their
  // final state before this is called.
  for (const auto &[stream, journal] : run->journals) output[stream] = journal->availability();
  // Read now because the manifest is moved into the store's call below.
  const std::optional<std::uint64_t> expires =
      manifest ? std::optional(manifest->expires_at_ms) : std::nullopt;
  // Neither an unreadable clock nor a refused receipt ends the run: it stays, unavailable, for
  // the store to be mended and the host restarted.
  auto unavailable = [&](const core::Error &error) {
    kLog.error("Cannot persist execution result run_id={} error=\"{}\"", id.text(),
               error.joined());
    report_unavailable(*run, error.joined());
  };
  const auto completed = clock_();
  if (!completed.ok()) {
    // Returns without retiring: the entry in the table is what lets `get` go on showing the run as
    // unavailable.
    unavailable(completed.error());
    co_return;
  }
  auto finished = co_await store_->finish(id, std::move(outcome), *completed, output,
                                          std::move(manifest));
  if (!finished.ok()) {
    unavailable(finished.error());
    co_return;
  }
  // Queued only after the receipt is stored, so a manifest the store refused does not get its
  // files scheduled for deletion.
  if (expires) expire_later(id, *expires);
  // The level is tested first to spare building the strings when debug lines are off. This has to
  // precede the send below, which moves the receipt away.
  if (finished->outcome && kLog.enabled(core::log::Level::Debug)) {
    const core::execution::ExecutionOutcome &ended = *finished->outcome;
    kLog.debug("Ended execution run_id={} outcome={} exit_code={} signal={} detail=\"{}\"",
               id.text(), core::execution::kind_name(ended.kind),
               ended.exit_code ? std::to_string(*ended.exit_code) : "none",
               ended.signal ? std::to_string(*ended.signal) : "none",
               core::fit_text(ended.detail.value_or(""), kLoggedDetail));
  }
  // Sent while the run is still in the table, so anyone who finds the entry up to its removal sees
  // the final receipt, and anyone who comes later finds the stored one.
  run->receipt.send(std::move(*finished));
  retire(id);
}

} // namespace terminal_host::executions
