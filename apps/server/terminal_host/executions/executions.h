#pragma once
// Executions: the runner of managed runs, one per daemon, made by the session manager beside its
// receipt store. It keeps the output root (one private folder per run, named by the run id, with
// the run's output journals and collected artifacts), the table of the runs this daemon
// supervises now, and the queue of artifact expiries.
//
//   auto runner = TRY(Executions::open(store, workspace_path, executor, blocking));
//   CO_TRY_AWAIT(auto [receipt, fresh], runner->start(request, client, host, workspace));
//   auto chunk = TRY(runner->read(receipt.run_id, OutputStream::Stdout, 0));
//   CO_TRY_AWAIT(auto stopping, runner->stop(receipt.run_id));
//   CO_TRY_AWAIT(auto final_receipt, runner->wait(receipt.run_id));
//
// A terminal-mode run's program runs in a terminal of the session manager's, whose owner records
// the terminal's output (`start_tty`). Every run's supervisor writes the store first and
// publishes on the run's receipt channel second; followers read the channel. Nothing runs on a timer: expired output is pruned when the
// runner opens and whenever a run starts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "apps/server/terminal_host/execution_store/execution_store.h"
#include "apps/server/terminal_host/executions/adoption.h"
#include "apps/server/terminal_host/executions/journal.h"
#include "apps/server/terminal_host/executions/pipe_handoff.h"
#include "apps/server/terminal_host/executions/run_terminals.h"
#include "apps/server/terminal_host/executions/service.h"
#include "core/async/queue.h"
#include "core/async/watch.h"
#include "core/error/result.h"
#include "core/executions/execution_record.h"
#include "core/executions/output_stream.h"

namespace terminal_host::executions {

using core::execution::ExecutionOutcome;
using core::execution::ExecutionRecord;
using core::execution::ExecutionRequest;
using core::execution::OutputStream;
using core::execution::RequestId;
using core::execution::RunId;

// Finished receipts and their output are kept this long, forgotten in batches a day apart.
inline constexpr std::uint64_t kRetentionMs = 30ull * 24 * 3600 * 1000;
inline constexpr std::uint64_t kRetentionSlackMs = 24ull * 3600 * 1000;

// One run this daemon supervises now; shared by the table, the supervisor and its followers.
struct Running {
  Running(std::optional<std::uint64_t> stdin_owner, std::optional<std::uint64_t> timeout_ms,
          ExecutionRecord receipt);

  // For a run that accepts standard input: the open queue's sending side, taken out when the
  // input closes.
  bool accepts_stdin = false;
  std::mutex stdin_mutex;
  std::optional<core::async::QueueSender<std::string>> stdin;
  std::optional<std::uint64_t> stdin_owner;
  // Under `stdin_mutex`: a live upgrade holds what the program has not read of its input, to
  // hand it on; no chunk is taken and the input is not closed until it lets go.
  bool stdin_paused = false;
  std::optional<std::uint64_t> timeout_ms;
  OutputSignal output;
  core::async::WatchSender<ExecutionRecord> receipt;
  // Cancelled once, when the run is asked to stop.
  core::async::CancellationToken cancel;
  std::map<OutputStream, std::shared_ptr<Journal>> journals;
  // A terminal-mode run's collection folder, which a live upgrade hands on with the run.
  std::optional<std::filesystem::path> collection_cwd;
  // Where a live upgrade asks the run's supervisor to pause; always set.
  std::optional<core::async::QueueSender<PauseRequest>> pause;
  core::async::QueueReceiver<PauseRequest> take_pauses();

private:
  std::optional<core::async::QueueReceiver<PauseRequest>> pauses_;
};

// Milliseconds since the Unix epoch. Errors: "system clock is before the Unix epoch", "system
// clock exceeds execution timestamp range".
core::Result<std::uint64_t> now_ms();
ExecutionOutcome unknown_outcome(std::string detail);
// Publishes (never stores) the run's receipt as interrupted_unknown with `detail` fitted to 4096
// bytes, control characters replaced: followers and waiters stop waiting for an end that will
// not be recorded.
void report_unavailable(const Running &run, std::string_view detail);

class Executions final : public ExecutionService,
                         public std::enable_shared_from_this<Executions> {
public:
  // The output root is "execution-output" beside the workspace file (a private temporary folder
  // without one, removed with the runner), made 0700. Queues the stored manifests' expiries and
  // prunes once. Runs' supervisors run on `executor`, file-system work on `blocking`.
  static core::Result<std::shared_ptr<Executions>>
  open(std::shared_ptr<execution_store::ExecutionStore> store,
       std::optional<std::filesystem::path> workspace_path, boost::asio::any_io_executor executor,
       boost::asio::any_io_executor blocking);
  ~Executions() override;

  const std::filesystem::path &root() const { return root_; }
  const std::shared_ptr<execution_store::ExecutionStore> &store() const { return store_; }

  // --- the run table
  std::shared_ptr<Running> running(const RunId &run) const;
  void retire(const RunId &run);

  // --- reads
  // The receipt with its current output availability (live, or settled against the files).
  std::optional<ExecutionRecord> get(const RunId &run) const;
  core::Result<OutputChunk> read(const RunId &run, OutputStream stream, std::uint64_t offset) const;
  core::Result<std::string> read_artifact(const RunId &run, std::uint32_t artifact,
                                          std::uint64_t offset) const;
  // The stream's file in the run's folder.
  std::filesystem::path stream_path(const RunId &run, OutputStream stream) const;
  core::Result<std::filesystem::path> create_run_directory(const RunId &run) const;

  // --- starting and stopping
  // Files the request and, when it is new, starts its pipe run. Gives the receipt and whether
  // this call filed it. A terminal-mode request is refused ("pipe mode is required": those go
  // to `start_tty`). Errors: the clock's, the store's.
  boost::asio::awaitable<core::Result<std::pair<ExecutionRecord, bool>>>
  start(ExecutionRequest request, std::optional<std::uint64_t> stdin_owner, std::string host_id,
        std::string workspace_id);
  // Files the request and, when it is new, runs its program as the held-back startup command of
  // a new 80x24 terminal (in the request's session, else in a new one) whose owner records the
  // terminal's output; the command starts only once the run is registered and supervised, so
  // the journal begins with the program's first byte. A run that cannot get its terminal ends
  // start_failed. Errors: "TTY mode is required", "default terminal directory is unavailable",
  // "terminal directory is not UTF-8", "execution receipt disappeared", the clock's, the store's.
  boost::asio::awaitable<core::Result<std::pair<ExecutionRecord, bool>>>
  start_tty(ExecutionRequest request, std::string host_id, std::string workspace_id,
            std::shared_ptr<RunTerminals> terminals);
  // Records the stop durably, publishes the stopping receipt and wakes the run's supervisor. A
  // run already over gives its final receipt. Errors: "execution does not exist", "execution
  // owner is unavailable", the store's.
  boost::asio::awaitable<core::Result<ExecutionRecord>> stop(RunId run);
  // The final receipt, once the run's supervisor published it.
  boost::asio::awaitable<core::Result<ExecutionRecord>> wait(RunId run);
  // Asks every unfinished run to stop, then waits for each; the first error.
  boost::asio::awaitable<core::Status> shutdown() override;

  // --- live upgrades
  // Asks the supervisor of every unfinished run to pause, all at once, then gathers their
  // answers (10 s at most for each one still awaited) and what the successor needs; then waits
  // until every receipt line is durable. A run that ends or fails to start meanwhile is left out
  // as soon as its end is stored. On an error every paused run resumes.
  boost::asio::awaitable<core::Result<ExecutionHandoff>> pause_for_handoff();
  // Paused terminal-mode runs whose program ended before their terminal was exported (the
  // terminal travels without the run): each resumes here, stores its end (10 s at most) and
  // leaves `handoff`; then every receipt line is made durable. Errors: "managed terminal was
  // not handed over" (a run that was not paused), those of a run that does not store its end.
  boost::asio::awaitable<core::Status> leave_out_ended(ExecutionHandoff &handoff,
                                                       std::vector<RunId> ended);
  // The successor's side: a handed-over pipe run checked against its receipt, its journals
  // reopened at the handed-over ends and its supervisor waiting on `gate`; a refused gate drops
  // it untouched. Errors: "pipe handoff descriptors do not match its state", "pipe handoff state
  // is invalid", "pipe execution receipt is missing", "pipe execution receipt disagrees with the
  // handoff", "pipe execution was handed over twice", the journals'.
  core::Status prepare_adopted_pipe(PipeHandoff handoff,
                                    std::shared_ptr<const AdoptionDecision> gate);
  // The same for a terminal-mode run, from its terminal's hand-over: the recorder the adopted
  // terminal's owner goes on writing the run's journal with. Errors: "handed-over terminal has
  // no managed run", "managed run receipt is missing", "managed terminal and execution receipt
  // disagree", "managed terminal is not running", "managed terminal output was not handed
  // over", "managed terminal output state is invalid", "managed result directory was not handed
  // over", "managed execution was handed over twice", the journal's.
  core::Result<std::shared_ptr<TerminalRecorder>>
  prepare_adopted_tty(const TerminalRunHandoff &terminal);
  // Once every adopted terminal exists: each prepared terminal-mode run is supervised as soon as
  // `gate` opens.
  void start_adopted_tty(std::shared_ptr<RunTerminals> terminals,
                         std::shared_ptr<const AdoptionDecision> gate);
  // Forgets every adopted run after the gate was refused: the predecessor keeps them.
  void abandon_adoption();

  // --- standard input
  // Queues a chunk (without waiting) or, with none, closes the run's input.
  core::Status input(const RunId &run, std::optional<std::uint64_t> client,
                     std::optional<std::string> chunk);
  // Closes the input of every run the client owns: its connection ended.
  void release_input(std::uint64_t client);

  // --- retention
  void expire_later(const RunId &run, std::uint64_t expires_at_ms);
  // The folders due for deletion: expired artifacts, then the runs the store forgot.
  std::vector<std::filesystem::path> take_expired();
  // Deletes what is due on the blocking pool, without waiting.
  void prune_expired();

  // Ends a supervised run: stores the final receipt, publishes it and retires the run; when
  // the clock cannot be read or the receipt cannot be stored, logs "Cannot persist execution
  // result", reports the run unavailable and keeps it.
  boost::asio::awaitable<void> publish(std::shared_ptr<Running> run, RunId id,
                                       ExecutionOutcome outcome,
                                       std::optional<core::execution::ArtifactManifest> manifest);

  // Ends a run whose program never started: its journals closed complete and empty, the
  // receipt published start_failed with `detail`.
  boost::asio::awaitable<void> finish_start_failure(std::shared_ptr<Running> run, RunId id,
                                                    std::string detail);
  // The run's requested results gathered into its folder on the blocking pool; none when
  // nothing was asked for, and none (logged "Cannot collect execution artifacts") when the clock
  // cannot be read or the collection itself fails: the run is published either way.
  boost::asio::awaitable<std::optional<core::execution::ArtifactManifest>>
  collect_results(std::filesystem::path run_directory, std::filesystem::path collection,
                  std::vector<core::execution::ArtifactRequest> collect, RunId run);

  // What gathers a run's results (`artifacts::collect`); tests put one in that fails.
  using Collector = std::function<core::execution::ArtifactManifest(
      const std::filesystem::path &, const std::filesystem::path &,
      const std::vector<core::execution::ArtifactRequest> &, std::uint64_t)>;
  // Only before the first run ends.
  void replace_collector(Collector collector);
  // The wall clock a run's end is read from (its collection and its completion time); tests put
  // one in that cannot be read. Only before the first run ends.
  using WallClock = std::function<core::Result<std::uint64_t>()>;
  void replace_clock(WallClock clock);

  boost::asio::any_io_executor executor() const { return executor_; }
  boost::asio::any_io_executor blocking() const { return blocking_; }

private:
  // Files the request as accepted now; the store's receipt and whether this call filed it.
  boost::asio::awaitable<core::Result<execution_store::Received>>
  file_request(const ExecutionRequest &request, std::string host_id, std::string workspace_id);
  // A run that got no folder or journal: finished start_failed in the store, with no output.
  boost::asio::awaitable<core::Result<ExecutionRecord>> finish_unprepared(RunId run,
                                                                          std::string detail);
  // A run's supervision gets a strand of its own: the executor is a pool of several threads, and
  // the branches of one wait (`a || b`) must not complete at once on two of them, which races on
  // the wait's cancellation slots.
  boost::asio::any_io_executor run_strand() const;

  Executions(std::shared_ptr<execution_store::ExecutionStore> store, std::filesystem::path root,
             bool temporary, boost::asio::any_io_executor executor,
             boost::asio::any_io_executor blocking);

  std::shared_ptr<execution_store::ExecutionStore> store_;
  std::filesystem::path root_;
  bool temporary_root_;
  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor blocking_;
  Collector collector_;
  WallClock clock_;

  mutable std::mutex runs_mutex_;
  std::map<RunId, std::shared_ptr<Running>> runs_;

  struct AdoptedTty {
    RunId run_id;
    std::uint64_t block = 0;
    std::optional<std::uint64_t> timeout_at_ms;
    std::filesystem::path collection;
    std::vector<core::execution::ArtifactRequest> collect;
    std::uint64_t started_at_ms = 0;
  };
  std::mutex adopted_mutex_;
  std::vector<AdoptedTty> adopted_ttys_;

  using Expiry = std::pair<std::uint64_t, RunId>;
  std::mutex expiry_mutex_;
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiry_;
};

// Deletes each folder with its contents; a missing one is skipped, other failures are logged.
void remove_expired(const std::vector<std::filesystem::path> &paths);

// Supervises one started pipe run to its published end, or until a successor took it over.
struct PipeRun {
  ExecutionRequest request;
  RunId run_id;
  std::filesystem::path run_directory;
  std::shared_ptr<Running> running;
  process::Fd stdout_file;
  process::Fd stderr_file;
  std::optional<core::async::QueueReceiver<std::string>> input;
};
boost::asio::awaitable<void> run_process(std::shared_ptr<Executions> runner, PipeRun run);

// A pipe run handed over by a predecessor: its process is not this daemon's child, so its end is
// learned from the process descriptor and its exit status is never known.
struct AdoptedPipe {
  PipeHandoffState state;
  std::filesystem::path run_directory;
  std::shared_ptr<Running> running;
  storage::UniqueFd stdout_pipe, stderr_pipe, stdin_pipe, exit;
  process::Fd stdout_file;
  process::Fd stderr_file;
  std::optional<core::async::QueueReceiver<std::string>> input;
  // The first of the handed-over pending chunks (the rest wait in `input`): written first.
  std::string unwritten;
};
boost::asio::awaitable<void> run_adopted_process(std::shared_ptr<Executions> runner,
                                                 AdoptedPipe run);
// A child this daemon gave up waiting for (it outlived SIGKILL): waits on the loop, holding no
// thread, until its process descriptor `exited` says it ended, then reaps it.
boost::asio::awaitable<void> reap_when_ended(boost::asio::posix::stream_descriptor exited, int pid);
// Signals the process group of a process that is not this daemon's child, once sure it is still
// the same process leading its own group, through its process descriptor `pidfd` (-1: none, by
// number only): true when sent, false when it is gone. Errors: "invalid process ID", "adopted
// process left its original process group", the system's.
core::Result<bool> signal_adopted_group(int pid, int pidfd, int signal);

// Why a terminal-mode run's supervisor asked its terminal to stop.
enum class TtyStopReason { Stopped, TimedOut };

// A terminal-mode run's outcome from how its terminal's program ended: `state` as the terminal
// reported it (none when unknown), `terminal_exists` whether its block is still in the
// workspace. A program that ended by itself is reported so even after a stop was asked.
ExecutionOutcome tty_outcome(const std::optional<core::workspace::TerminalCompletion> &state,
                             bool terminal_exists, std::optional<TtyStopReason> reason);
// The instant of the monotonic clock at `deadline_ms` (wall-clock milliseconds since the Unix
// epoch): now when it has passed or the wall clock cannot be read; none without a deadline.
std::optional<std::chrono::steady_clock::time_point>
deadline_instant(std::optional<std::uint64_t> deadline_ms);

} // namespace terminal_host::executions

namespace terminal_host::executions {

// One chunk a watch delivers, or its last word: the run's receipt once everything it follows
// was delivered.
struct WatchedChunk {
  OutputStream stream;
  OutputChunk chunk;
};
using WatchStep = std::variant<WatchedChunk, ExecutionRecord>;

// Follows some streams of one run from given offsets: what was written when the watch began, or
// with `follow` everything until the run has ended and its journals are closed.
class OutputWatch {
public:
  // Errors: "execution does not exist", "execution has no requested output stream".
  static core::Result<OutputWatch> open(std::shared_ptr<const Executions> runner, RunId run,
                                        const core::execution::StreamOffsets &streams,
                                        bool follow);

  // The next chunk (at most 64 KiB, the streams taken in turn) or, once nothing is left to
  // follow, the run's receipt; the caller stops after the receipt. Errors of reading pass on.
  boost::asio::awaitable<core::Result<WatchStep>> next();

private:
  struct Stream {
    OutputStream stream;
    std::filesystem::path path;
    std::optional<StreamAvailability> fixed; // none: read the live journal each time
    std::shared_ptr<Journal> journal;
    std::uint64_t offset = 0;
    std::shared_ptr<process::Fd> file; // open once read from
  };
  OutputWatch() = default;
  // The next chunk of the first stream (in turn) with bytes to read now, or none.
  boost::asio::awaitable<core::Result<std::optional<WatchedChunk>>> read_next();

  std::shared_ptr<const Executions> runner_;
  RunId run_;
  std::vector<Stream> streams_;
  std::shared_ptr<Running> live_;
  std::optional<core::async::WatchReceiver<ExecutionRecord>> receipt_;
  std::optional<core::async::WatchReceiver<std::uint64_t>> output_;
  std::size_t next_stream_ = 0;
  bool follow_ = false;
};

} // namespace terminal_host::executions
