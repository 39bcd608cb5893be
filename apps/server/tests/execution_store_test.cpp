// The receipt store on a real state folder: filing, changing, the journal on disk, opening after
// damage, a lost key and a failed write, and forgetting old receipts.

#include "apps/server/terminal_host/execution_store/execution_store.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/pty_helpers.h"
#include "core/json/json.h"

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace terminal_host::execution_store {
namespace {

namespace fs = std::filesystem;
using core::execution::ExecutionMode;
using core::execution::ExecutionState;
using core::execution::OutcomeKind;
using core::execution::OutputStream;
using test::await;
using testing::HasSubstr;

// Reads the bytes unchanged, so two calls can be compared to show that a file was not touched. A
// file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at newlines. The newline that ends the last line adds no empty entry, while a torn last
// line without one still counts. In the checks below the journal's header is line one, so a count
// of 3 means the header and two receipts.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Pads n to 32 lowercase hex digits, so equal numbers give equal IDs and 10 ends in "0a". The
// result of the parse is dereferenced unchecked because this form always has the right shape.
RequestId request_id(int n) {
  return *RequestId::parse(fmt::format("req_{:032x}", n));
}

// Two calls with the same n and argv give the same request. Changing argv while keeping n gives a
// different execution under an ID already used, which the store has to refuse.
ExecutionRequest request(int n, std::vector<std::string> argv = {"ls"}) {
  ExecutionRequest r;
  r.request_id = request_id(n);
  r.argv = std::move(argv);
  return r;
}

std::string message(const core::Error& e) { return e.message(); }

// A state folder of its own for each test. `temp` must stay declared before `journal`, whose
// initializer reads its path. Tests declare the store after this struct, so the store is destroyed
// before the folder is.
struct StateFolder {
  test::TempFolder temp;
  fs::path journal = temp.path() / "executions.jsonl";

  // With `fresh` true the store opens as for a host that has just started: runs still going are
  // marked as interrupted and a damaged tail is repaired. With false it opens as an adoption,
  // which leaves both the runs and the file as they are.
  std::shared_ptr<ExecutionStore> open(bool fresh = true) {
    auto store = ExecutionStore::open(journal, fresh);
    EXPECT_TRUE(store.ok()) << store.error().joined();
    return *store;
  }
};

// Files a request that is expected to succeed, accepted at time 100. Tests that expect a refusal
// call the store directly, since this helper dereferences the result.
Received receive(ExecutionStore& store, const ExecutionRequest& r) {
  auto got = await(store.receive(r, "host", "workspace", 100));
  EXPECT_TRUE(got.ok()) << got.error().joined();
  return *got;
}

TEST(ExecutionStore, FilesARequestOnceAndRefusesAnotherUnderItsId) {
  StateFolder folder;
  auto store = folder.open();
  const Received first = receive(*store, request(1));
  EXPECT_TRUE(first.fresh);
  EXPECT_EQ(first.record.state, ExecutionState::Starting);
  // The whole text is compared, which also pins that values not set yet, such as the start time,
  // the session and the outcome, are left out rather than written as null.
  EXPECT_EQ(*core::json::to_string(first.record),
            R"({"run_id":")" + first.record.run_id.text() + R"(","request_id":")" +
                request_id(1).text() +
                R"(","host_id":"host","workspace_id":"workspace","argv":["ls"],"mode":"pipe","accepted_at_ms":100,"state":"starting"})");
  // The same request, its defaults given explicitly, is the same request.
  ExecutionRequest again = request(1);
  again.accept_stdin = false;
  const Received second = receive(*store, again);
  EXPECT_FALSE(second.fresh);
  EXPECT_EQ(second.record, first.record);
  // Both variants reuse ID 1: one changes only the arguments, the other only the timeout. Either
  // difference is enough for a refusal.
  for (auto other : {request(1, {"ls", "-l"}), [] {
         auto r = request(1);
         r.timeout_ms = 5;
         return r;
       }()}) {
    auto refused = await(store->receive(other, "host", "workspace", 100));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(message(refused.error()), "request ID was already used for a different execution");
  }
  // Neither this request nor the next is filed, so ID 2 adds no line to the journal counted below.
  auto invalid = await(store->receive(request(2, {}), "host", "workspace", 100));
  EXPECT_EQ(message(invalid.error()), "a run needs a program");
  auto anonymous = await(store->receive(request(2), "host", "", 100));
  EXPECT_EQ(message(anonymous.error()), "execution host identity is missing");
  store.reset(); // the writer ends once everything filed is written
  // The header and one receipt: the repeated request, the two conflicting ones and the two invalid
  // ones wrote nothing.
  const auto lines = lines_of(folder.journal);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"version":2})");
  EXPECT_THAT(lines[1], testing::StartsWith(R"({"fingerprint":[)"));
  EXPECT_THAT(lines[1], HasSubstr(R"(],"record":{"run_id":")"));
  // Only the owner may read or write the key. The mask limits the comparison to the permission
  // bits for owner, group and others.
  EXPECT_EQ(fs::status(folder.temp.path() / "executions.execution-key").permissions() &
                fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Takes a pipe run and a TTY run side by side through start, stop and finish. The order of the
// steps matters: each refusal depends on the state the earlier calls left behind, and a refused
// call leaves that state unchanged.
TEST(ExecutionStore, StateChangesWriteOnlyWhatChanges) {
  StateFolder folder;
  auto store = folder.open();
  const RunId pipe = receive(*store, request(1)).record.run_id;
  ExecutionRequest tty_request = request(2);
  tty_request.mode = ExecutionMode::Tty;
  const RunId tty = receive(*store, tty_request).record.run_id;
  const auto error_of = [](auto result) {
    return result.ok() ? std::string("ok") : result.error().message();
  };
  // The refusal leaves the pipe run in Starting, so it can still be stopped and have its start
  // recorded further down.
  EXPECT_EQ(error_of(await(store->mark_running(pipe, 200, std::pair{1ull, 2ull}))),
            "only a TTY run has a terminal block");
  // The second number of the pair becomes the record's block, here 4.
  auto running = await(store->mark_running(tty, 200, std::pair{3ull, 4ull}));
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->state, ExecutionState::Running);
  EXPECT_EQ(running->block, 4u);
  // The run is already Running, and a start is not accepted twice.
  EXPECT_EQ(error_of(await(store->mark_running(tty, 201))), "execution was not prepared to start");
  ASSERT_TRUE(await(store->mark_stopping(pipe)).ok());
  // Stopping again and moving a pipe run to another session change nothing and write nothing.
  ASSERT_TRUE(await(store->flush()).ok());
  // Counted after the flush, so that no line from an earlier change can still arrive and be taken
  // for one written by the two calls below.
  const std::uint64_t lines_before = lines_of(folder.journal).size();
  ASSERT_TRUE(await(store->mark_stopping(pipe)).ok());
  ASSERT_TRUE(await(store->record_session(pipe, 9)).ok());
  EXPECT_EQ(lines_of(folder.journal).size(), lines_before);
  // A start recorded after the stop keeps the run stopping.
  auto started = await(store->mark_running(pipe, 250));
  EXPECT_EQ(started->state, ExecutionState::Stopping);
  EXPECT_EQ(started->started_at_ms, 250u);

  // For a TTY run the session does change, unlike the same call on the pipe run above.
  auto moved = await(store->record_session(tty, 7));
  EXPECT_EQ(moved->session, 7u);
  ASSERT_TRUE(await(store->finish(tty, {OutcomeKind::Exited, 0, {}, {}}, 300,
                                  {{OutputStream::Terminal, {0, 9, true}}}, std::nullopt))
                  .ok());
  StreamOutput only_stdout{{OutputStream::Stdout, {0, 4, true}}};
  // Exited without an exit code is refused before anything changes, so the same run can still be
  // finished properly by the next call.
  EXPECT_EQ(error_of(await(store->finish(pipe, {OutcomeKind::Exited, {}, {}, {}}, 300, only_stdout,
                                         std::nullopt))),
            "normal exit needs an exit code and no signal");
  // A stopped run may end with a signal, here 15, and no exit code.
  auto finished = await(store->finish(pipe, {OutcomeKind::Stopped, {}, 15, {}}, 300, only_stdout,
                                      std::nullopt));
  ASSERT_TRUE(finished.ok());
  EXPECT_EQ(finished->state, ExecutionState::Finished);
  EXPECT_EQ(finished->completed_at_ms, 300u);
  // A finished receipt is final: neither another finish nor a stop is accepted.
  EXPECT_EQ(error_of(await(store->finish(pipe, {OutcomeKind::Stopped, {}, {}, {}}, 301, {},
                                         ArtifactManifest{}))),
            "execution cannot finish from its current state");
  EXPECT_EQ(error_of(await(store->mark_stopping(pipe))), "execution is not running");
  const RunId unknown = *RunId::generate();
  EXPECT_EQ(error_of(await(store->mark_stopping(unknown))), "execution does not exist");
  EXPECT_EQ(store->shared(unknown), nullptr);
  EXPECT_FALSE(store->get_by_request(request_id(3)));
  // Finished receipts stay in the list but no longer count as active.
  EXPECT_EQ(store->list().size(), 2u);
  EXPECT_EQ(store->active_count(), 0u);
}

TEST(ExecutionStore, ALineOverFourMebibytesIsRefused) {
  // Without a path the store lives in memory, yet the size limit still holds.
  auto store = *ExecutionStore::open(std::nullopt, true);
  const RunId run = receive(*store, request(1)).record.run_id;
  // Reads the counter that goes up by one for each version the store accepts, which shows whether
  // a change was taken without looking at a file.
  const auto ticket = [&] { return store->lock().state.written; };
  const std::uint64_t before = ticket();
  auto refused = await(store->change(run, [](ExecutionRecord& r) {
    // 4 << 20 is 4,194,304 bytes, so the host ID alone fills four mebibytes and the rest of the
    // receipt takes the line over the limit.
    r.host_id.assign(4u << 20, 'h');
    return core::ok();
  }));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(message(refused.error()), "execution receipt is too large");
  EXPECT_EQ(ticket(), before);
  // The refused change neither used up a number nor harmed the receipt: the next change succeeds
  // and takes the number right after `before`.
  ASSERT_TRUE(await(store->mark_running(run, 5)).ok());
  EXPECT_EQ(ticket(), before + 1);
}

// Half a line at the end: the journal is copied aside, repaired, and the run that was going when
// the host stopped is marked as interrupted.
TEST(ExecutionStore, AFreshStartRepairsADamagedTail) {
  StateFolder folder;
  RunId running;
  {
    // The inner scope ends the store, and with it the writer, before the test appends to the
    // journal.
    auto store = folder.open();
    running = receive(*store, request(1)).record.run_id;
    ASSERT_TRUE(await(store->mark_running(running, 150)).ok());
    const RunId done = receive(*store, request(2)).record.run_id;
    // A run may finish straight from Starting, without a recorded start.
    ASSERT_TRUE(await(store->finish(done, {OutcomeKind::Exited, 0, {}, {}}, 300, {}, std::nullopt))
                    .ok());
  }
  // No newline follows, as if the host had stopped in the middle of a write.
  std::ofstream(folder.journal, std::ios::app) << R"({"fingerprint":[1,2)";
  const std::string damaged = slurp(folder.journal);

  testing::internal::CaptureStdout();
  auto store = folder.open();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, HasSubstr("Execution receipts had a damaged tail path=" +
                             (folder.temp.path() / "executions.jsonl.damaged").string()));
  EXPECT_EQ(slurp(folder.temp.path() / "executions.jsonl.damaged"), damaged);
  // Before the damage the journal held the header and four versions, two for each run. The repair
  // keeps only the latest version of each receipt, so 1 + 2 = 3 lines remain.
  EXPECT_EQ(lines_of(folder.journal).size(), 3u);
  const auto interrupted = store->shared(running);
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->state, ExecutionState::InterruptedUnknown);
  EXPECT_EQ(interrupted->outcome, (ExecutionOutcome{OutcomeKind::InterruptedUnknown, {}, {}, {}}));
  // The recorded start time survives the interruption. The completion time stays unset, because
  // nobody saw the run end.
  EXPECT_EQ(interrupted->started_at_ms, 150u);
  EXPECT_FALSE(interrupted->completed_at_ms);
  store.reset();

  // A complete line that does not read is skipped and the lines after it stay; the earlier copy
  // is kept and the new one takes the next name.
  auto lines = lines_of(folder.journal);
  std::ofstream(folder.journal, std::ios::trunc)
      << lines[0] << "\n{\"fingerprint\":[999]}\n" << lines[1] << "\n" << lines[2] << "\n";
  testing::internal::CaptureStdout();
  store = folder.open();
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("Skipped a damaged execution receipt line line=2"));
  EXPECT_EQ(store->list().size(), 2u);
  EXPECT_EQ(slurp(folder.temp.path() / "executions.jsonl.damaged"), damaged);
  EXPECT_TRUE(fs::exists(folder.temp.path() / "executions.jsonl.damaged.1"));
  EXPECT_EQ(lines_of(folder.journal).size(), 3u);
}

TEST(ExecutionStore, AnAdoptionKeepsRunsGoingAndWritesNothing) {
  StateFolder folder;
  RunId run;
  {
    auto store = folder.open();
    run = receive(*store, request(1)).record.run_id;
  }
  // A torn tail that a fresh start would repair. An adoption must leave it alone until it has
  // something to write.
  std::ofstream(folder.journal, std::ios::app) << "{";
  const std::string before = slurp(folder.journal);
  auto store = folder.open(false);
  EXPECT_EQ(store->shared(run)->state, ExecutionState::Starting);
  EXPECT_EQ(slurp(folder.journal), before);
  EXPECT_FALSE(fs::exists(folder.temp.path() / "executions.jsonl.damaged"));
  // The first filing rewrites the journal without the torn tail.
  receive(*store, request(2));
  // The header and two receipts. No flush is needed before counting, because a filing completes
  // only once its receipt is on disk.
  EXPECT_EQ(lines_of(folder.journal).size(), 3u);
}

TEST(ExecutionStore, ALostKeyDoesNotKeepTheHostFromStarting) {
  StateFolder folder;
  {
    auto store = folder.open();
    receive(*store, request(1));
  }
  // First the key is just missing, then a folder with something in it stands at its path, so no
  // key file can be read or created there. The store has to open both times.
  for (bool folder_in_the_way : {false, true}) {
    const fs::path key = folder.temp.path() / "executions.execution-key";
    fs::remove_all(key);
    if (folder_in_the_way) fs::create_directories(key / "x");
    testing::internal::CaptureStdout();
    auto store = folder.open();
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Execution request key is missing; existing receipts cannot be verified"));
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->get_by_request(request_id(1)));
    // The request is identical to the filed one, but without the old key that cannot be shown, so
    // it is refused instead of being answered with the earlier receipt.
    auto again = await(store->receive(request(1), "host", "workspace", 100));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(message(again.error()), "request ID was already used for a different execution");
  }
}

TEST(ExecutionStore, OpeningRefusesWhatItCannotRead) {
  // In order: a header without its newline, a version that is not known, a blank header and an
  // empty file. An empty journal is an error, whereas a missing one starts a new store, as the
  // other tests rely on.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":2})", "execution receipt line is incomplete"},
      {"{\"version\":3}\n", "unsupported execution store version"},
      {"\n", "read execution receipts"},
      {"", "read execution receipts"},
  };
  for (const auto& [text, error] : cases) {
    StateFolder folder;
    std::ofstream(folder.journal) << text;
    auto store = ExecutionStore::open(folder.journal, true);
    ASSERT_FALSE(store.ok()) << text;
    EXPECT_EQ(store.error().message(), error) << text;
  }
}

TEST(ExecutionStore, TheOlderStoreIsConvertedOnce) {
  StateFolder folder;
  std::string receipts;
  {
    // A memory-only store supplies well-formed records for the older file, which holds its
    // receipts as one object keyed by request ID. They are put in with ID 2 before ID 1.
    auto memory = *ExecutionStore::open(std::nullopt, true);
    for (int n : {2, 1}) {
      const Received r = receive(*memory, request(n));
      std::string line;
      ASSERT_TRUE(append_line(line, {1, 2, 3}, r.record).ok());
      receipts += (receipts.empty() ? "" : ",") + ("\"" + request_id(n).text() + "\":" + line);
    }
  }
  const fs::path legacy = folder.temp.path() / "executions.json";
  std::ofstream(legacy) << R"({"version":1,"receipts":{)" << receipts << "}}";
  const std::string before = slurp(legacy);
  {
    auto store = folder.open();
    // Starting receipts of the older store were going when it stopped.
    EXPECT_EQ(store->get_by_request(request_id(1))->state, ExecutionState::InterruptedUnknown);
  }
  // The header and one line for each converted receipt. The older file itself is left as it was.
  EXPECT_EQ(lines_of(folder.journal).size(), 3u);
  EXPECT_EQ(slurp(legacy), before);
  // Version 2 is refused when this file is really read, as the last case shows, so a successful
  // open proves that the journal takes precedence.
  std::ofstream(legacy) << R"({"version":2,"receipts":{}})";
  EXPECT_EQ(folder.open()->list().size(), 2u); // the journal is read, the older store ignored

  // With no journal beside it, the older file is read and its version checked.
  StateFolder other;
  std::ofstream(other.temp.path() / "executions.json") << R"({"version":2,"receipts":{}})";
  EXPECT_EQ(ExecutionStore::open(other.journal, true).error().message(),
            "unsupported execution store version");
}

// A failed journal write: what did not reach the disk is never served, the operation fails, and
// the store refuses new versions until the host restarts.
TEST(ExecutionStore, AFailedWriteTakesBackWhatIsNotOnDisk) {
  StateFolder folder;
  RunId run;
  {
    auto store = folder.open();
    run = receive(*store, request(1)).record.run_id;
    for (int n = 10; n < 30; ++n)
      receive(*store, request(n)); // room for what the test prints while the limit holds
  }
  // Opened as an adoption, so that opening writes nothing and the run stays in Starting, the state
  // it must fall back to.
  auto store = folder.open(false);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // By default this signal ends the process when a write passes the file size limit. Ignored, it
  // lets the write fail with an error the store can handle.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Ten more bytes do not hold a receipt line, so the next journal write cannot complete. Only the
  // soft limit is lowered, which lets the test raise it again. The limit applies to every file the
  // process writes, including the captured output.
  small.rlim_cur = fs::file_size(folder.journal) + 10;
  ::setrlimit(RLIMIT_FSIZE, &small);
  testing::internal::CaptureStdout();
  auto changed = await(store->mark_running(run, 5));
  auto filed = await(store->receive(request(2), "host", "workspace", 100));
  const std::string log = testing::internal::GetCapturedStdout();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_THAT(log, HasSubstr("Cannot persist execution receipts"));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(message(changed.error()),
            "execution receipt storage needs a restart after a failed write");
  // The change to Running was taken back, leaving the last version that reached the disk.
  EXPECT_EQ(store->shared(run)->state, ExecutionState::Starting);
  EXPECT_FALSE(filed.ok());
  EXPECT_FALSE(store->get_by_request(request_id(2)));
  // The limit is already lifted here, so a write could succeed again. The store still refuses,
  // because one failure lasts as long as the store does.
  auto later = await(store->mark_stopping(run));
  EXPECT_EQ(message(later.error()), "execution receipt storage needs a restart after a failed write");
  EXPECT_TRUE(store->forget_finished(UINT64_MAX, 0).empty());
}

TEST(ExecutionStore, OldReceiptsAreForgottenInBatches) {
  StateFolder folder;
  auto store = folder.open();
  // A day in milliseconds.
  const std::uint64_t day = 86'400'000;
  std::vector<RunId> runs;
  for (int n = 1; n <= 3; ++n) {
    runs.push_back(receive(*store, request(n)).record.run_id);
  }
  // Completed on days 0 and 1; the third is still going.
  for (int n = 0; n < 2; ++n) {
    ASSERT_TRUE(await(store->finish(runs[n], {OutcomeKind::Exited, 0, {}, {}}, n * day, {},
                                    std::nullopt))
                    .ok());
  }
  // The first argument below is the cutoff, now minus 30 days; the second is how far behind it the
  // oldest receipt must be before any go. First the cutoff is 23 hours, less than a day after the
  // completion at 0, so nothing goes. Then it is exactly one day: the oldest is a full day behind,
  // and the receipt completed at one day, right on the cutoff, goes too.
  const std::uint64_t thirty = 30 * day;
  // The oldest is 30 days and 23 hours old: nothing yet.
  EXPECT_TRUE(store->forget_finished(30 * day + 23 * day / 24 - thirty, day).empty());
  // At 31 days every receipt at least 30 days old goes at once.
  EXPECT_EQ(store->forget_finished(31 * day - thirty, day), std::vector<RunId>({runs[0], runs[1]}));
  // Forgotten receipts leave memory at once, while their lines stay in the journal for now.
  EXPECT_EQ(store->shared(runs[0]), nullptr);
  EXPECT_EQ(store->list().size(), 1u);
  ASSERT_TRUE(await(store->flush()).ok());
  // The header, three filings and two finishes.
  EXPECT_EQ(lines_of(folder.journal).size(), 6u); // dropped at the next filing's rewrite
  receive(*store, request(4));
  // The header, the third run that is still going and the new one.
  EXPECT_EQ(lines_of(folder.journal).size(), 3u);
}

TEST(ExecutionStore, AMemoryOnlyStoreTouchesNoFile) {
  auto store = *ExecutionStore::open(std::nullopt, true);
  // With no file to write, a flush succeeds at once, even before anything was filed.
  EXPECT_TRUE(await(store->flush()).ok());
  const Received r = receive(*store, request(1));
  EXPECT_TRUE(r.fresh);
  // The version is counted as written although there is no journal. Nothing is left pending and no
  // sync to disk is made.
  EXPECT_EQ(store->lock().state.written, 1u);
  EXPECT_TRUE(store->lock().state.pending.empty());
  EXPECT_EQ(store->data_syncs(), 0u);
}

} // namespace
} // namespace terminal_host::execution_store
