// The workspace store on real files in a temporary folder: opening every version, keeping the
// old copy, commits that write pretty JSON and publish, refusals that lose nothing, the
// recording operations, the copies for older clients and readers that never wait for a writer.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/detached.hpp>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "apps/server/terminal_host/workspace/store.h"
#include "apps/server/tests/support/pty_helpers.h"
#include "core/json/json.h"

namespace terminal_host::workspace {
namespace {

namespace fs = std::filesystem;
using core::workspace::BlockLayout;
using core::workspace::TabLayout;
using core::workspace::TerminalRecord;

// Binary mode keeps the bytes as they are, since the tests compare whole files exactly.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary that replaces the old content and closes at the end of the statement,
// so the bytes can be read back on the next line.
void put(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Records share session 1 unless told otherwise, so several inserts fill one session with several
// tabs or terminals rather than making new sessions.
TerminalRecord record(std::uint64_t id, std::uint64_t session = 1) {
  TerminalRecord r;
  r.id = id;
  r.group = {session, "main"};
  r.name = "shell";
  r.size = {80, 24, 9, 18};
  return r;
}

// The identifier is captured by value, so the change can still run after this function has
// returned, even on another thread as in the blocking pool test.
WorkspaceStore::Change insert(std::uint64_t id) {
  return [id](WorkspaceState& ws) {
    ws.insert_terminal(record(id));
    return core::ok();
  };
}

// Turns success into "ok", so that one string comparison covers both outcomes and a mismatch
// prints the actual error.
template <class T> std::string error_of(const core::Result<T>& r) {
  return r.ok() ? "ok" : r.error().joined();
}

// Written by hand rather than made from a record, so the text of the older file does not shift
// when the current JSON form changes.
const std::string kTerminal =
    R"({"id":1,"group":{"id":1,"name":"main"},"name":"sh",)"
    R"("size":{"cols":80,"rows":24,"cell_width":9,"cell_height":18},)"
    R"("shell":null,"cwd":null,"startup_command":null})";

class WorkspaceStoreTest : public ::testing::Test {
protected:
  // The test framework builds a new fixture for every test, so files of one test are not seen by
  // the next.
  test::TempFolder temp;
  fs::path file() const { return temp.path() / "workspace.json"; }
};

TEST_F(WorkspaceStoreTest, MissingFileWaitsForTheFirstCommit) {
  auto store = WorkspaceStore::open(file()).value();
  const WorkspaceState opened = store->snapshot();
  // The identifier is made on opening, before anything has been saved.
  EXPECT_EQ(opened.id.size(), 32u);
  EXPECT_EQ(opened.revision, 0u);
  EXPECT_FALSE(fs::exists(file()));

  const WorkspaceState committed = store->update(insert(1)).value();
  EXPECT_EQ(committed.revision, 1u);
  const std::string text = slurp(file());
  // The file must equal the serialized state byte for byte, which ties down the layout as well as
  // the values.
  EXPECT_EQ(text, core::json::to_string(committed, core::json::Layout::Pretty).value());
  EXPECT_EQ(text.back(), '}'); // no line break after the final brace
  // The mask keeps the nine permission bits. What remains must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A change that changes nothing writes nothing and keeps the revision.
  const WorkspaceState same = store->update([](WorkspaceState&) { return core::ok(); }).value();
  EXPECT_EQ(same.revision, 1u);

  // The next open reads the same document.
  auto again = WorkspaceStore::open(file()).value();
  EXPECT_EQ(again->snapshot(), committed);
}

TEST_F(WorkspaceStoreTest, OlderFileKeepsItsCopyAndIsRewrittenAtOnce) {
  // This text carries no workspace id, so opening has to make one. Its revision is 0, which lets
  // the test see that rewriting the file in the new form does not count as a commit.
  const std::string v3 = R"({"version":3,"revision":0,"next_terminal_id":2,"terminals":{"1":)" +
                         kTerminal +
                         R"(},"sessions":{"1":{"group":{"id":1,"name":"main"},"tabs":[{"panes":{"Terminal":[1]}}]}},"views":{}})";
  put(file(), v3);
  auto store = WorkspaceStore::open(file()).value();
  // The copy is named after the version it holds and keeps the old bytes unchanged.
  EXPECT_EQ(slurp(temp.path() / "workspace.v3.json"), v3);
  const WorkspaceState opened = store->snapshot();
  EXPECT_EQ(opened.version, 4);
  EXPECT_EQ(opened.revision, 0u);
  // Written in the current form at once, so the identifier survives a restart.
  EXPECT_EQ(slurp(file()), core::json::to_string(opened, core::json::Layout::Pretty).value());
  EXPECT_EQ(WorkspaceStore::open(file()).value()->snapshot().id, opened.id);

  // The first real commit takes the revision from 0 to 1, on top of the rewrite done while
  // opening.
  const WorkspaceState committed = store->update(insert(2)).value();
  EXPECT_EQ(committed.revision, 1u);
  const auto reread = core::workspace::read_workspace(slurp(file())).value();
  EXPECT_EQ(reread.file_version, 4);
  EXPECT_EQ(reread.state, committed);
}

TEST_F(WorkspaceStoreTest, Version1SplitBecomesTabs) {
  std::string terminals;
  // Builds the members "3":{...},"7":{...}, with a comma before every entry but the first.
  for (int id : {3, 7}) {
    TerminalRecord r = record(id);
    terminals += (terminals.empty() ? "" : ",") + ("\"" + std::to_string(id) + "\":") +
                 core::json::to_string(r).value();
  }
  // The tab list says 7, 3 while the split holds 3 first and 7 second. The two orders differ so
  // that the result shows which one decides.
  put(file(), R"({"version":1,"revision":4,"next_terminal_id":8,"terminals":{)" + terminals +
                  R"(},"sessions":{"1":{"group":{"id":1,"name":"main"},"tabs":[7,3],)"
                  R"("panes":{"Split":{"direction":"Horizontal","ratio":0.5,)"
                  R"("first":{"Terminal":{"terminal_id":3}},"second":{"Terminal":{"terminal_id":7}}}}}}})");
  auto store = WorkspaceStore::open(file()).value();
  EXPECT_TRUE(fs::exists(temp.path() / "workspace.v1.json"));
  const WorkspaceState ws = store->snapshot();
  const auto& tabs = ws.sessions.at(1).tabs;
  ASSERT_EQ(tabs.size(), 2u);
  // The order of the tab list wins over the split: terminal 7 comes first. Tab ids are then given
  // by position, 1 and 2.
  EXPECT_EQ(tabs[0].panes, BlockLayout{BlockLayout::Terminal{7}});
  EXPECT_EQ(tabs[0].id, 1u);
  EXPECT_EQ(tabs[1].panes, BlockLayout{BlockLayout::Terminal{3}});
  EXPECT_EQ(tabs[1].id, 2u);
}

TEST_F(WorkspaceStoreTest, BadFilesAreRefusedAndLeftAsTheyWere) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // The base for two of the cases below: one cuts it off, the other pads it past the size limit.
  const std::string valid = R"({"version":4,"id":"abc","revision":1,"next_terminal_id":1,)"
                            R"("terminals":{},"sessions":{},"views":{}})";
  // Cutting at 40 bytes ends the text inside the key next_terminal_id. The version 2 case passes
  // the version check and fails on the state. The padding brings the file to kMaxWorkspaceBytes +
  // 1 bytes, and as spaces after a document are valid JSON, size alone is the reason for refusal.
  const std::vector<Case> cases = {
      {"cut short", valid.substr(0, 40), "read workspace version: EOF while parsing"},
      {"not an object", "[1,2]", "read workspace version: trailing characters"},
      {"unsupported", R"({"version":9})", "unsupported workspace version 9"},
      {"older and broken", R"({"version":2,"revision":1})",
       "read workspace state: missing field `next_terminal_id`"},
      {"invalid", R"({"version":4,"revision":1,"next_terminal_id":0,"terminals":{},"sessions":{},"views":{}})",
       "invalid next terminal identity"},
      {"too large", valid + std::string(kMaxWorkspaceBytes + 1 - valid.size(), ' '),
       "workspace file is too large"},
  };
  for (const Case& c : cases) {
    put(file(), c.bytes);
    const std::string error = error_of(WorkspaceStore::open(file()));
    // Compares the beginning only, because a parser message may go on with details such as a
    // position.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
    EXPECT_EQ(slurp(file()), c.bytes) << c.name;
    // The version 2 file is known to be old but cannot be read, so no copy may be made of it.
    EXPECT_FALSE(fs::exists(temp.path() / "workspace.v2.json")) << c.name;
  }
  // Exactly the limit is read.
  put(file(), valid + std::string(kMaxWorkspaceBytes - valid.size(), ' '));
  EXPECT_EQ(error_of(WorkspaceStore::open(file())), "ok");
  // A path that exists but cannot be read is not taken for a missing file.
  fs::remove(file());
  // A folder in the file's place exists but has no bytes to read. Treating it as missing would
  // open an empty workspace; the error must start with the 20 characters of "read workspace
  // state".
  fs::create_directory(file());
  EXPECT_EQ(error_of(WorkspaceStore::open(file())).substr(0, 20), "read workspace state");
}

TEST_F(WorkspaceStoreTest, FailedCommitsPublishNothing) {
  auto store = WorkspaceStore::open(file()).value();
  store->update(insert(1)).value();
  const WorkspaceState before = store->snapshot();
  const std::string on_disk = slurp(file());

  struct Case {
    const char* name;
    WorkspaceStore::Change change;
    std::string error;
  };
  // The oversized case adds 3000 arguments of 2000 characters, 6,000,000 bytes of text. The
  // exhausted case puts the revision at the largest 64-bit value, where adding one for the commit
  // would wrap to 0. The last case returns an error from the change itself.
  const std::vector<Case> cases = {
      {"invalid", [](WorkspaceState& ws) { ws.next_terminal_id = 0; return core::ok(); },
       "invalid next terminal identity"},
      {"too large",
       [](WorkspaceState& ws) {
         ws.terminals.at(1).startup_argv.assign(3000, std::string(2000, 'x'));
         return core::ok();
       },
       "workspace state is too large"},
      {"exhausted",
       [](WorkspaceState& ws) { ws.revision = std::numeric_limits<std::uint64_t>::max(); return core::ok(); },
       "workspace revision exhausted"},
      {"refused change", [](WorkspaceState&) { return core::Status(core::Error("terminal record missing")); },
       "terminal record missing"},
  };
  // The cases share one store. That works because every failure must leave both the published
  // state and the file as they were.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(store->update(c.change)), c.error) << c.name;
    EXPECT_EQ(store->snapshot(), before) << c.name;
    EXPECT_EQ(slurp(file()), on_disk) << c.name;
  }
}

TEST_F(WorkspaceStoreTest, AFrozenStoreCommitsNothingUntilThawed) {
  auto store = WorkspaceStore::open(file()).value();
  store->update(insert(1)).value();
  const WorkspaceState before = store->snapshot();
  const std::string on_disk = slurp(file());
  store->freeze();
  const std::string frozen = "the saved workspace is frozen while the host is upgraded";
  // The general update and the recording operation for a folder are both refused with the same
  // message.
  EXPECT_EQ(error_of(store->update(insert(2))), frozen);
  EXPECT_EQ(error_of(store->update_terminal_cwd(1, "/srv")), frozen);
  EXPECT_EQ(store->snapshot(), before);
  EXPECT_EQ(slurp(file()), on_disk);
  store->thaw();
  // The change refused above goes through now, so freezing left nothing behind that blocks later
  // commits.
  EXPECT_EQ(error_of(store->update(insert(2))), "ok");
  EXPECT_TRUE(store->snapshot().terminals.contains(2));
}

TEST_F(WorkspaceStoreTest, UnwritableFileFailsTheCommit) {
  const fs::path folder = temp.path() / "state";
  // Opening succeeds although the folder does not exist yet. Putting a plain file under the
  // folder's name afterwards makes the path impossible to create, whatever rights the test runs
  // with.
  auto store = WorkspaceStore::open(folder / "workspace.json").value();
  put(folder, "a file where the folder should be");
  EXPECT_NE(error_of(store->update(insert(1))), "ok");
  EXPECT_EQ(store->snapshot().revision, 0u);
  EXPECT_TRUE(store->snapshot().terminals.empty());
}

TEST_F(WorkspaceStoreTest, RecordingTerminalState) {
  auto store = WorkspaceStore::open(file()).value();
  store->update(insert(1)).value();
  // The revision rises with a commit that changes something, so comparing it before and after
  // tells whether a call wrote.
  const auto revision = [&] { return store->snapshot().revision; };

  ASSERT_TRUE(store->update_terminal_cwd(1, "/home/dev").ok());
  EXPECT_EQ(store->snapshot().terminals.at(1).cwd, "/home/dev");
  const std::uint64_t after_cwd = revision();
  ASSERT_TRUE(store->update_terminal_cwd(1, "/home/dev").ok());
  EXPECT_EQ(revision(), after_cwd); // unchanged: nothing written
  // Bytes that are not UTF-8 are not recorded; the previous folder stays.
  ASSERT_TRUE(store->update_terminal_cwd(1, "/tmp/\xff\xfe").ok());
  EXPECT_EQ(store->snapshot().terminals.at(1).cwd, "/home/dev");
  EXPECT_EQ(revision(), after_cwd);

  ASSERT_TRUE(store->update_terminal_session(1, "s1").ok()); // no program: nothing
  EXPECT_EQ(revision(), after_cwd);
  // The session set next belongs to the program recorded here. Recording claude again keeps s1,
  // vim clears it, and an empty program clears the whole running entry.
  ASSERT_TRUE(store->update_terminal_program(1, std::vector<std::string>{"claude"}).ok());
  ASSERT_TRUE(store->update_terminal_session(1, "s1").ok());
  ASSERT_TRUE(store->update_terminal_program(1, std::vector<std::string>{"claude"}).ok());
  EXPECT_EQ(store->snapshot().terminals.at(1).running->session, "s1"); // same program keeps it
  ASSERT_TRUE(store->update_terminal_program(1, std::vector<std::string>{"vim"}).ok());
  EXPECT_FALSE(store->snapshot().terminals.at(1).running->session); // another program drops it
  ASSERT_TRUE(store->update_terminal_program(1, std::nullopt).ok());
  EXPECT_FALSE(store->snapshot().terminals.at(1).running);

  const std::uint64_t settled = revision();
  // Terminal 9 is not in the workspace. Recording for it succeeds without a commit, unlike a
  // change that returns an error of its own.
  for (const auto& status : {store->update_terminal_cwd(9, "/x"),
                             store->update_terminal_program(9, std::vector<std::string>{"x"}),
                             store->update_terminal_session(9, "x")}) {
    EXPECT_TRUE(status.ok());
  }
  EXPECT_EQ(revision(), settled);
  // After all the skipped and the written calls, the file and the state in memory must still
  // agree.
  EXPECT_EQ(core::workspace::read_workspace(slurp(file())).value().state, store->snapshot());
}

TEST_F(WorkspaceStoreTest, SubscribersAndReaders) {
  auto store = WorkspaceStore::open(file()).value();
  auto rx = store->subscribe();
  store->update(insert(1)).value();
  ASSERT_TRUE(rx.has_changed());
  // Reading this way also marks the version as seen, so the wait further down reacts to the later
  // commits.
  EXPECT_EQ(rx.get_and_update()->state().revision, 1u);
  store->update(insert(2)).value();
  store->update(insert(3)).value();
  // A late subscriber wakes once and reads only the newest version.
  ASSERT_TRUE(rx.wait_changed_for(std::chrono::seconds(1)));
  EXPECT_EQ(rx.get()->state().revision, 3u);
  EXPECT_FALSE(rx.has_changed());

  // While a change holds the update lock, readers keep the old revision and never wait.
  std::promise<void> entered;
  std::promise<void> release;
  // Two promises hold the writer still: entered says that the change is running, and release lets
  // it go on. In between, the update is surely in progress while the reads below are made.
  std::thread writer([&] {
    store->update([&](WorkspaceState& ws) {
      entered.set_value();
      release.get_future().wait();
      ws.insert_terminal(record(4));
      return core::ok();
    }).value();
  });
  entered.get_future().wait();
  EXPECT_EQ(store->published()->state().revision, 3u);
  // Terminals 1 to 3 were all put in session 1, so one session is expected.
  EXPECT_EQ(store->read([](const WorkspaceState& ws) { return ws.sessions.size(); }), 1u);
  release.set_value();
  writer.join();
  // The join guarantees that the commit is finished, so revision 4 must be visible here.
  EXPECT_EQ(store->snapshot().revision, 4u);
  EXPECT_TRUE(rx.has_changed());
}

TEST_F(WorkspaceStoreTest, UpdateOnTheBlockingPool) {
  auto store = WorkspaceStore::open(file()).value();
  boost::asio::io_context loop;
  boost::asio::thread_pool blocking(1);
  // Stays empty unless the coroutine gets past its await, which tells a commit that never came
  // back from one that failed.
  std::optional<core::Result<WorkspaceState>> done;
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        // The change is handed to the pool's thread, and the coroutine then continues on the loop
        // with the result.
        done = co_await store->update_on(blocking.get_executor(), insert(1));
      },
      boost::asio::detached);
  loop.run();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->value().revision, 1u);
  blocking.join();
}

TEST_F(WorkspaceStoreTest, EventsForOlderBuilds) {
  auto store = WorkspaceStore::open(std::nullopt).value(); // memory only
  store->update(insert(1)).value();
  EXPECT_FALSE(fs::exists(file()));
  Published published = store->published();
  EXPECT_EQ(published->event_for(true, true), published->document());
  EXPECT_EQ(published->event_for(false, false), published->document()); // no tab changes

  store->update([](WorkspaceState& ws) {
    TabLayout files;
    // Takes the next free tab id and moves the counter on within the same change, so that the new
    // tab's id is not given out twice.
    files.id = ws.next_tab_id++;
    BlockLayout::Files folder;
    folder.folder = "/srv";
    // The folder goes in arrangement and panes is left at its default. Such a tab has no form that
    // the older event can carry.
    files.arrangement = BlockLayout{std::move(folder)};
    ws.sessions.at(1).tabs.push_back(files);
    return core::ok();
  }).value();
  // The new tab belongs to a new version, so the value fetched before the commit is replaced.
  published = store->published();
  const auto older = published->event_for(true, false);
  EXPECT_NE(older, published->document());
  // The document now has two tabs, the one made for terminal 1 and the files tab. The older event
  // leaves out the second.
  EXPECT_EQ(older->sessions.at(1).tabs.size(), 1u);
  EXPECT_EQ(published->event_for(true, false), older); // made once per version
  // Leaving a tab out does not change the revision, so both kinds of client count the same
  // versions.
  EXPECT_EQ(older->revision, published->state().revision);
}

} // namespace
} // namespace terminal_host::workspace
