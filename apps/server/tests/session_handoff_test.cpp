// A live upgrade within one process: one session manager hands its terminals over, a second one
// built over the same state folder adopts them with their very shells, and the first winds down
// without touching them. Also the hand-over record's JSON form and the adoption gate.

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/handoff.h"
#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/sessions/terminal_handoff/handoff_state_json.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/manager_helpers.h"
#include "apps/server/tests/support/pty_helpers.h"
#include "core/json/json.h"

namespace terminal_host::sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::terminal::TerminalSize;
using terminal_handoff::AdoptionGate;
using terminal_handoff::GateInner;
using terminal_handoff::TerminalHandoff;
using terminal_handoff::TerminalHandoffState;
using Clock = std::chrono::steady_clock;
using test::await;

using test::kSize;
constexpr std::uint64_t kHandoffClient = 9;
const std::string kFrozen = "the saved workspace is frozen while the host is upgraded";
const std::string kUpgrading = "the terminal host is being upgraded; try again in a moment";

using test::ok;

struct StateFolder {
  ManagerConfig config() const {
    ManagerConfig config = ManagerConfig::defaults();
    config.workspace_path = state.path() / "workspace.json";
    config.terminal.shell = "/bin/sh";
    config.terminal.home = home.path();
    config.terminal.cwd = home.path();
    config.environment = {{"HOME", home.path().string()}, {"PS1", "$ "}};
    return config;
  }
  std::string file() const {
    std::ifstream in(state.path() / "workspace.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test::TempFolder state;
  test::TempFolder home;
};

std::string written(const TerminalHandoffState &state) {
  return ok(core::json::to_string(state));
}

void type(SessionManager &manager, std::uint64_t id, const std::string &line) {
  test::type_line(manager, id, kHandoffClient, line);
}

// The terminal's text dump once it holds `needle` (the last one after a minute).
std::string dump_until(SessionManager &manager, std::uint64_t id, const std::string &needle) {
  const auto deadline = Clock::now() + 60s;
  std::string text;
  while (Clock::now() < deadline) {
    auto dumped = await(manager.dump(id, core::shared::dump::DumpFormat::Text));
    if (dumped.ok()) text = std::move(*dumped);
    if (text.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  return text;
}

// The dump once the shell has answered: `needle` is out, the next prompt follows it, and the
// screen has stopped changing. A needle the typed line itself holds would match before the shell
// ran it, so commands are typed with arithmetic whose result is the needle.
std::string settled_dump(SessionManager &manager, std::uint64_t id, const std::string &needle) {
  const auto prompted = [&](const std::string &text) {
    const std::size_t at = text.find(needle);
    return at != std::string::npos &&
           text.find_first_not_of(" \n", at + needle.size()) != std::string::npos;
  };
  const auto deadline = Clock::now() + 60s;
  std::string last = dump_until(manager, id, needle);
  while (!prompted(last) && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    last = dump_until(manager, id, needle);
  }
  for (int tries = 0; tries < 100; ++tries) {
    std::this_thread::sleep_for(30ms);
    std::string now = dump_until(manager, id, needle);
    if (now == last) break;
    last = std::move(now);
  }
  return last;
}

TEST(SessionHandoff, FiftyTerminalsMoveToTheNewManagerWithTheirScreensAndShells) {
  constexpr int kTerminals = 50;
  StateFolder folder;
  SessionManager old_host = ok(await(SessionManager::restore(folder.config())));
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < kTerminals; ++i) {
    ids.push_back(ok(await(old_host.create_with_options({}, "t" + std::to_string(i), std::nullopt,
                                                        kSize)))
                      .id);
    type(old_host, ids.back(), "echo before-$((" + std::to_string(i) + "*3))");
  }
  std::vector<std::string> screens;
  for (int i = 0; i < kTerminals; ++i) {
    const std::string mark = "before-" + std::to_string(i * 3) + "\n";
    screens.push_back(settled_dump(old_host, ids[i], mark));
    ASSERT_NE(screens.back().find(mark), std::string::npos) << screens.back();
  }

  Handoff handoff = ok(await(old_host.begin_handoff()));
  ASSERT_EQ(handoff.terminals().size(), static_cast<std::size_t>(kTerminals));
  // The old side writes nothing any more; the new one reads what it saved.
  const std::string saved = folder.file();
  EXPECT_EQ(await(old_host.rename(ids[0], "renamed")).error().message(), kFrozen);
  EXPECT_EQ(folder.file(), saved);

  auto [new_host, gate] = ok(await(SessionManager::adopt(folder.config(),
                                                         std::move(handoff.terminals()))));
  ASSERT_EQ(new_host.list().size(), static_cast<std::size_t>(kTerminals));
  ok(await(std::move(handoff).release()));
  EXPECT_TRUE(old_host.list().empty());
  std::move(gate).commit();

  for (int i = 0; i < kTerminals; ++i) {
    EXPECT_EQ(dump_until(new_host, ids[i], screens[i]), screens[i]) << ids[i];
    type(new_host, ids[i], "echo after-$((" + std::to_string(i) + "+1000))");
  }
  for (int i = 0; i < kTerminals; ++i) {
    const std::string mark = "after-" + std::to_string(i + 1000);
    const std::string screen = dump_until(new_host, ids[i], mark);
    EXPECT_NE(screen.find(mark), std::string::npos) << screen;
    EXPECT_NE(screen.find("before-" + std::to_string(i * 3)), std::string::npos) << screen;
  }
  ok(await(new_host.rename(ids[0], "renamed")));
  ok(await(old_host.shutdown()));
  ok(await(new_host.shutdown()));
}

TEST(SessionHandoff, AGivenUpHandOverLeavesTheHostAsItWas) {
  StateFolder folder;
  SessionManager host = ok(await(SessionManager::restore(folder.config())));
  const std::uint64_t id = ok(await(host.create_with_options({}, "kept", std::nullopt, kSize))).id;
  EXPECT_EQ(host.handoff_refusal(), std::nullopt);
  {
    Handoff handoff = ok(await(host.begin_handoff()));
    EXPECT_EQ(handoff.terminals().size(), 1u);
    EXPECT_EQ(await(host.begin_handoff()).error().message(), "a live upgrade is already in progress");
    EXPECT_EQ(host.handoff_refusal(), "a live upgrade is already in progress");
    EXPECT_EQ(await(host.create_with_options({}, std::nullopt, std::nullopt, kSize)).error().message(),
              kUpgrading);
    EXPECT_EQ(await(host.close(id)).error().message(), kUpgrading);
    EXPECT_EQ(await(host.rename(id, "renamed")).error().message(), kFrozen);
    std::move(handoff).resume();
  }
  // Writes, keys and hand-overs work again.
  ok(await(host.rename(id, "renamed")));
  type(host, id, "echo resumed-$((6*7))");
  EXPECT_NE(dump_until(host, id, "resumed-42").find("resumed-42"), std::string::npos);
  { Handoff again = ok(await(host.begin_handoff())); }
  EXPECT_EQ(host.handoff_refusal(), std::nullopt);
  ok(await(host.shutdown()));
  EXPECT_EQ(await(host.begin_handoff()).error().message(), "session manager is shutting down");
  EXPECT_EQ(host.handoff_refusal(), "session manager is shutting down");
}

// The claim comes before any window is dropped: from then on nothing that would refuse the
// hand-over can begin (a close, a new terminal), while what the terminals do goes on until it
// begins. Given up, it leaves nothing held.
TEST(SessionHandoff, AClaimHoldsWhatWouldRefuseTheHandOverAndPausesNothing) {
  StateFolder folder;
  SessionManager host = ok(await(SessionManager::restore(folder.config())));
  const std::uint64_t id = ok(await(host.create_with_options({}, "kept", std::nullopt, kSize))).id;
  {
    Handoff claimed = ok(await(host.claim_handoff()));
    EXPECT_EQ(await(host.claim_handoff()).error().message(), "a live upgrade is already in progress");
    EXPECT_EQ(await(host.close(id)).error().message(), kUpgrading);
    EXPECT_EQ(await(host.create_with_options({}, std::nullopt, std::nullopt, kSize)).error().message(),
              kUpgrading);
    ok(await(host.rename(id, "renamed")));
    type(host, id, "echo claimed-$((6*7))");
    EXPECT_NE(dump_until(host, id, "claimed-42").find("claimed-42"), std::string::npos);
    ok(await(host.begin_handoff(claimed)));
    EXPECT_EQ(claimed.terminals().size(), 1u);
  }
  EXPECT_EQ(host.handoff_refusal(), std::nullopt);
  { Handoff claimed = ok(await(host.claim_handoff())); }
  ok(await(host.close(id)));
  ok(await(host.shutdown()));
}

TEST(SessionHandoff, AdoptionRefusesHandOversItCannotPlace) {
  StateFolder folder;
  {
    SessionManager host = ok(await(SessionManager::restore(folder.config())));
    ok(await(host.create_with_options({}, "saved", std::nullopt, kSize)));
    ok(await(host.shutdown()));
  }
  const std::uint64_t saved =
      ok(workspace::WorkspaceStore::open(folder.config().workspace_path))->snapshot().terminals.begin()->first;
  auto handoff_of = [](std::uint64_t id) {
    TerminalHandoff handoff;
    handoff.state.id = id;
    handoff.state.size = kSize;
    handoff.state.checkpoint = "\x1b" "c";
    handoff.master.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    return handoff;
  };
  struct Case {
    std::vector<std::uint64_t> ids;
    std::string error;
  };
  for (const Case &c : {Case{{saved, saved}, fmt::format("terminal {} was handed over twice", saved)},
                        Case{{9999}, "terminal 9999 was handed over but is not in the saved workspace"}}) {
    std::vector<TerminalHandoff> handoffs;
    for (std::uint64_t id : c.ids) handoffs.push_back(handoff_of(id));
    auto adopted = await(SessionManager::adopt(folder.config(), std::move(handoffs)));
    ASSERT_FALSE(adopted.ok());
    EXPECT_EQ(adopted.error().message(), c.error);
  }
  // Without hand-overs the saved terminal comes back as after a restart.
  auto adopted = ok(await(SessionManager::adopt(folder.config(), {})));
  EXPECT_EQ(adopted.first.list().size(), 1u);
  ok(await(adopted.first.shutdown()));
}

// A shell that cannot be taken over gives back each of its descriptors exactly once: a second
// close would take a descriptor another thread opened under the same number meanwhile.
TEST(SessionHandoff, AFailedAdoptionLeavesOtherDescriptorsOpen) {
  std::atomic<bool> done{false};
  std::atomic<int> lost{0};
  std::thread other([&] {
    while (!done.load()) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      if (::fcntl(fd, F_GETFD) < 0 || ::close(fd) != 0) lost.fetch_add(1);
    }
  });
  for (int attempt = 0; attempt < 2000 && lost.load() == 0; ++attempt) {
    auto emulator = terminal_engine::Emulator::new_with_scrollback(kSize, 1 << 20);
    ASSERT_TRUE(emulator.ok());
    TerminalHandoff handoff;
    handoff.state.id = 7;
    handoff.state.size = kSize;
    handoff.state.checkpoint = "\x1b" "c";
    handoff.state.exited = ShellExit{};
    // A path-only descriptor cannot be made non-blocking: taking the PTY over fails.
    handoff.master.reset(::open("/dev/null", O_PATH | O_CLOEXEC));
    ASSERT_TRUE(handoff.master);
    auto adopted = terminal_handoff::adopt_terminal(*emulator, std::move(handoff), 7, 64, false);
    ASSERT_FALSE(adopted.ok());
  }
  done.store(true);
  other.join();
  EXPECT_EQ(lost.load(), 0) << "a failed adoption closed a descriptor it did not own";
}

// The emulator the new daemon rebuilds as a terminal arrives shows what rebuilding it at the
// adoption shows: screen, history, title and an unfinished sequence alike.
TEST(SessionHandoff, AnEmulatorRebuiltOnArrivalShowsWhatTheAdoptionWouldRebuild) {
  auto source = ok(terminal_engine::Emulator::new_with_scrollback(kSize, 1 << 20));
  for (int line = 1; line <= 200; ++line)
    source.feed(fmt::format("\x1b[3{}mline {}\r\n", line % 8, line));
  source.feed("\x1b]2;the title\x07\x1b[1;4mbold \x1b[");
  TerminalHandoff arriving;
  arriving.state.id = 7;
  arriving.state.size = kSize;
  arriving.state.checkpoint = *ok(source.snapshot_inner(true, false)).checkpoint;
  arriving.state.title = "the title";
  arriving.state.continuation = source.continuation();
  arriving.state.exited = ShellExit{};
  ASSERT_FALSE(arriving.state.continuation.empty());

  const auto adopted_screen = [&](bool on_arrival) {
    TerminalHandoff handoff;
    handoff.state = arriving.state;
    handoff.master.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    auto emulator = on_arrival ? ok(terminal_handoff::rebuild_emulator(handoff.state))
                               : ok(terminal_engine::Emulator::new_with_scrollback(kSize, 1 << 20));
    ok(terminal_handoff::adopt_terminal(emulator, std::move(handoff), 7, 64, false, on_arrival));
    emulator.feed("m after");
    auto snapshot = ok(emulator.snapshot_inner(true, false));
    return std::pair{*snapshot.checkpoint, snapshot.title};
  };
  const auto rebuilt = adopted_screen(true);
  EXPECT_EQ(rebuilt, adopted_screen(false));
  EXPECT_EQ(rebuilt.second, "the title");
  EXPECT_NE(rebuilt.first.find("line 200"), std::string::npos);

  for (const bool title : {false, true}) {
    TerminalHandoffState over = arriving.state;
    if (title)
      over.title.assign(terminal_handoff::kMaxTitle + 1, 't');
    else
      over.checkpoint.resize(terminal_handoff::kMaxCheckpoint + 1, 'x');
    auto refused = terminal_handoff::rebuild_emulator(over);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "handed-over terminal exceeds its limits");
  }
}

// A clipboard write of 200,000 bytes and a sixel image of 150,000, cut by a hand-over far past
// what a continuation holds: the state carries the sequence as one being dropped, through its
// written form, and the rebuilt terminal swallows the rest and shows what one never handed over
// shows.
TEST(SessionHandoff, ALongStringCutByTheHandOverLeavesTheScreenAsIfReadWhole) {
  const std::string osc = "\x1b]52;c;" + std::string(200000, 'Q') + "\x07";
  const std::string dcs = "\x1bP0;1;0q\"1;1;8;8#0;2;0;0;0" + std::string(150000, 'Q') + "\x1b\\";
  const auto checkpoint_of = [](terminal_engine::Emulator &emulator) {
    return *ok(emulator.snapshot_inner(true, false)).checkpoint;
  };
  for (const std::string *sequence : {&osc, &dcs}) {
    for (const std::size_t cut : {std::size_t{66000}, sequence->size() - 3}) {
      SCOPED_TRACE(cut);
      const std::string before = "$ \x1b[32mprinting\x1b[0m\r\n";
      const std::string after = "$ after\r\n";
      auto whole = ok(terminal_engine::Emulator::new_with_scrollback(kSize, 1 << 20));
      whole.feed(before + *sequence + after);
      auto live = ok(terminal_engine::Emulator::new_with_scrollback(kSize, 1 << 20));
      live.feed(before + sequence->substr(0, cut));
      const TerminalHandoffState exported = ok(terminal_handoff::preview_terminal(7, live));
      EXPECT_TRUE(exported.continuation.empty());
      EXPECT_TRUE(exported.dropped_sequence);
      const auto state = ok(core::json::parse<TerminalHandoffState>(written(exported)));
      auto rebuilt = ok(terminal_handoff::rebuild_emulator(state));
      rebuilt.feed(sequence->substr(cut) + after);
      EXPECT_EQ(checkpoint_of(rebuilt), checkpoint_of(whole));
      EXPECT_EQ(checkpoint_of(rebuilt).find("QQQQ"), std::string::npos);
    }
  }
}

// Counts the times `needle` stands in `text`.
std::size_t occurrences(const std::string &text, const std::string &needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// The early export is taken while the terminal runs on; what it writes between that export and
// the hand-over travels as those bytes alone, and the copy rebuilt from the early export and fed
// them shows every byte exactly once, with the shell still its own.
TEST(SessionHandoff, OutputBetweenTheEarlyExportAndTheHandOverArrivesExactlyOnce) {
  StateFolder folder;
  SessionManager old_host = ok(await(SessionManager::restore(folder.config())));
  const std::uint64_t id = ok(await(old_host.create_with_options({}, "t", std::nullopt, kSize))).id;
  type(old_host, id, "echo before-$((2*3))");
  settled_dump(old_host, id, "before-6\n");

  std::vector<TerminalHandoffState> previews = ok(await(old_host.preview_handoff()));
  ASSERT_EQ(previews.size(), 1u);
  ASSERT_EQ(previews[0].id, id);
  EXPECT_FALSE(previews[0].journal);
  // Written after the early export, into a terminal that still runs and serves.
  type(old_host, id, "echo between-$((6*7))");
  const std::string screen = settled_dump(old_host, id, "between-42\n");
  ASSERT_EQ(occurrences(screen, "between-42"), 1u) << screen;

  Handoff handoff = ok(await(old_host.begin_handoff({id})));
  ASSERT_EQ(handoff.terminals().size(), 1u);
  TerminalHandoff &handed = handoff.terminals()[0];
  ASSERT_TRUE(handed.state.journal);
  EXPECT_TRUE(handed.state.checkpoint.empty()) << "only the output since travels";
  EXPECT_EQ(occurrences(*handed.state.journal, "between-42"), 1u);
  EXPECT_EQ(occurrences(*handed.state.journal, "before-6"), 0u);

  // The new side: the early export rebuilt, then caught up by the journal.
  auto emulator = ok(terminal_handoff::rebuild_emulator(previews[0]));
  ok(terminal_handoff::catch_up(emulator, handed.state, std::move(previews[0].checkpoint)));
  EXPECT_FALSE(handed.state.journal);
  handed.rebuilt.emplace(std::move(emulator));
  auto [new_host, gate] = ok(await(SessionManager::adopt(folder.config(),
                                                         std::move(handoff.terminals()))));
  ok(await(std::move(handoff).release()));
  std::move(gate).commit();
  EXPECT_EQ(dump_until(new_host, id, screen), screen);
  type(new_host, id, "echo after-$((5+5))");
  const std::string after = dump_until(new_host, id, "after-10\n");
  EXPECT_EQ(occurrences(after, "between-42"), 1u) << after;
  EXPECT_EQ(occurrences(after, "after-10"), 1u) << after;
  ok(await(old_host.shutdown()));
  ok(await(new_host.shutdown()));
}

// A live upgrade given up after its early exports ends the journals they started: the terminal
// keeps no copy of its output for a hand-over that will not come, and a later hand-over exports it
// whole even when told it was exported early.
TEST(SessionHandoff, AGivenUpEarlyExportEndsItsJournal) {
  StateFolder folder;
  SessionManager host = ok(await(SessionManager::restore(folder.config())));
  const std::uint64_t kept = ok(await(host.create_with_options({}, "kept", std::nullopt, kSize))).id;
  const std::uint64_t ended = ok(await(host.create_with_options({}, "ended", std::nullopt, kSize))).id;
  for (const std::uint64_t id : {kept, ended}) settled_dump(host, id, "");
  ASSERT_EQ(ok(await(host.preview_handoff())).size(), 2u);
  ok(await(host.give_up_previews({ended})));
  for (const std::uint64_t id : {kept, ended}) {
    type(host, id, "echo later-$((3*3))");
    settled_dump(host, id, "later-9\n");
  }
  Handoff handoff = ok(await(host.begin_handoff({kept, ended})));
  ASSERT_EQ(handoff.terminals().size(), 2u);
  for (const TerminalHandoff &terminal : handoff.terminals()) {
    SCOPED_TRACE(terminal.state.id);
    if (terminal.state.id == kept) {
      ASSERT_TRUE(terminal.state.journal);
      EXPECT_EQ(occurrences(*terminal.state.journal, "later-9"), 1u);
    } else {
      EXPECT_FALSE(terminal.state.journal);
      EXPECT_EQ(terminal.state.checkpoint.substr(0, 2), "\x1b" "c");
    }
  }
  { Handoff given_up = std::move(handoff); }
  ok(await(host.shutdown()));
}

// A terminal changed otherwise than by its output since its early export (here resized), or one
// the new daemon holds no early export of, travels whole; a quiet one travels as an empty journal
// and the new side shows the early checkpoint as it stands.
TEST(SessionHandoff, ATerminalChangedBesideItsOutputOrNotPreviewedTravelsWhole) {
  StateFolder folder;
  SessionManager host = ok(await(SessionManager::restore(folder.config())));
  std::vector<std::uint64_t> ids;
  for (const char *name : {"resized", "unlisted", "quiet"}) {
    ids.push_back(ok(await(host.create_with_options({}, name, std::nullopt, kSize))).id);
    type(host, ids.back(), std::string("echo ") + name + "-$((6*7))");
    settled_dump(host, ids.back(), std::string(name) + "-42\n");
  }
  std::vector<TerminalHandoffState> previews = ok(await(host.preview_handoff()));
  ASSERT_EQ(previews.size(), 3u);
  const TerminalSize wider{100, 30, 8, 16};
  ok(await(host.resize_from_view(ids[0], kHandoffClient, wider, true)));
  // The resize reaches the owner before the hand-over request: commands come first.
  Handoff handoff = ok(await(host.begin_handoff({ids[0], ids[2]})));
  ASSERT_EQ(handoff.terminals().size(), 3u);
  for (const TerminalHandoff &terminal : handoff.terminals()) {
    SCOPED_TRACE(terminal.state.id);
    if (terminal.state.id == ids[2]) {
      ASSERT_TRUE(terminal.state.journal);
      EXPECT_TRUE(terminal.state.journal->empty());
      EXPECT_TRUE(terminal.state.checkpoint.empty());
      continue;
    }
    EXPECT_FALSE(terminal.state.journal);
    EXPECT_EQ(terminal.state.checkpoint.substr(0, 2), "\x1b" "c");
    if (terminal.state.id == ids[0]) EXPECT_EQ(terminal.state.size, wider);
  }
  const TerminalHandoff &quiet = handoff.terminals()[2];
  ASSERT_EQ(quiet.state.id, ids[2]);
  auto emulator = ok(terminal_handoff::rebuild_emulator(previews[2]));
  TerminalHandoffState state = quiet.state;
  const std::string early = previews[2].checkpoint;
  ok(terminal_handoff::catch_up(emulator, state, previews[2].checkpoint));
  EXPECT_EQ(state.checkpoint, early) << "an empty journal leaves the early checkpoint standing";
  state.journal = std::string(terminal_handoff::kMaxJournal + 1, 'x');
  EXPECT_EQ(terminal_handoff::catch_up(emulator, state, "").error().message(),
            "handed-over terminal exceeds its limits");
  state.journal.reset();
  EXPECT_FALSE(terminal_handoff::catch_up(emulator, state, "").ok());
  { Handoff given_up = std::move(handoff); } // every terminal resumes here
  ok(await(host.shutdown()));
}

TEST(AdoptionGate, TheFirstDecisionStands) {
  auto gate = std::make_shared<const GateInner>();
  gate->decide(false);
  gate->decide(true);
  EXPECT_FALSE(await(gate->decided()));

  auto dropped = std::make_shared<const GateInner>();
  { AdoptionGate deciding(dropped); }
  EXPECT_FALSE(await(dropped->decided()));

  auto committed = std::make_shared<const GateInner>();
  AdoptionGate deciding(committed);
  std::move(deciding).commit();
  EXPECT_TRUE(await(committed->decided()));
}

TEST(HandoffState, WritesTheFieldsInOrderAndOnlyTheOnesThatHoldSomething) {
  TerminalHandoffState minimal;
  minimal.id = 4;
  minimal.pid = 77;
  minimal.revision = 9;
  minimal.size = kSize;
  minimal.checkpoint = "\x1b" "cA";
  minimal.marks_default_cursor = false;
  const std::string text = written(minimal);
  EXPECT_EQ(text, "{\"id\":4,\"pid\":77,\"revision\":9,\"size\":{\"cols\":80,\"rows\":24,"
                  "\"cell_width\":8,\"cell_height\":16},\"checkpoint\":\"\\u001bcA\",\"title\":\"\","
                  "\"color_origins\":null,\"program\":null,\"exited\":null,\"pending_input\":[]}");
  auto back = ok(core::json::parse<TerminalHandoffState>(text));
  EXPECT_EQ(written(back), text);
  EXPECT_FALSE(back.marks_default_cursor);
  EXPECT_FALSE(back.dropped_sequence);

  TerminalHandoffState full = minimal;
  full.exited = ShellExit{std::nullopt, 9};
  for (int byte = 0; byte < 256; ++byte) full.pending_input.push_back(static_cast<char>(byte));
  full.continuation = std::string("\x1b[3", 3) + std::string(1, '\0') + "\xff";
  full.startup_pending = true;
  full.root_is_command = true;
  full.managed_run = "run_" + std::string(32, 'a');
  full.managed_timeout_at_ms = 123;
  full.managed_collection_cwd = "/srv/out";
  full.marks_default_cursor = true;
  full.journal = std::string("\0\xff", 2);
  full.dropped_sequence = vt::DroppedSequence::string;
  const std::string full_text = written(full);
  EXPECT_NE(full_text.find("\"exited\":{\"code\":null,\"signal\":9}"), std::string::npos);
  EXPECT_NE(full_text.find("\"continuation\":[27,91,51,0,255],\"marks_default_cursor\":true,"
                           "\"journal\":[0,255],\"dropped_sequence\":\"string\"}"),
            std::string::npos);
  auto full_back = ok(core::json::parse<TerminalHandoffState>(full_text));
  EXPECT_EQ(full_back.pending_input, full.pending_input);
  EXPECT_EQ(full_back.continuation, full.continuation);
  EXPECT_EQ(full_back.journal, full.journal);
  EXPECT_EQ(full_back.dropped_sequence, vt::DroppedSequence::string);
  EXPECT_EQ(written(full_back), full_text);

  TerminalHandoffState exited = minimal;
  exited.exited = ShellExit{0, std::nullopt};
  EXPECT_NE(written(exited).find("\"exited\":{\"code\":0}"), std::string::npos);
}

TEST(HandoffState, ReadsObjectsAndArraysAndRefusesWhatIsWrong) {
  const std::string size = "{\"cols\":80,\"rows\":24,\"cell_width\":8,\"cell_height\":16}";
  auto read = [](const std::string &text) { return core::json::parse<TerminalHandoffState>(text); };
  auto first = read("{\"extra\":{\"a\":[1]},\"checkpoint\":\"x\",\"size\":" + size +
                    ",\"revision\":1,\"pid\":2,\"id\":3,\"other\":\"s\",\"more\":[]}");
  ASSERT_TRUE(first.ok()) << first.error().report();
  EXPECT_EQ(first->id, 3u);
  EXPECT_FALSE(first->marks_default_cursor);
  auto array = read("[3,2,1," + size + ",\"x\"]");
  ASSERT_TRUE(array.ok()) << array.error().report();
  EXPECT_EQ(array->checkpoint, "x");

  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case &c : {
           Case{"{\"id\":1,\"pid\":2,\"revision\":3,\"size\":" + size + "}",
                "missing field `checkpoint`"},
           Case{"{\"id\":1,\"pid\":4294967296,\"revision\":3,\"size\":" + size + ",\"checkpoint\":\"\"}",
                "u32"},
           Case{"{\"id\":1,\"id\":1}", "duplicate field `id`"},
           Case{"[3,2,1," + size + "]", "expected struct TerminalHandoffState with 22 elements"},
           Case{"{\"id\":1,\"pid\":2,\"revision\":3,\"size\":" + size + ",\"checkpoint\":\"\","
                "\"dropped_sequence\":\"sixel\"}",
                "unknown variant"},
           Case{"{\"id\":1,\"pid\":2,\"revision\":3,\"size\":" + size + ",\"checkpoint\":\"\","
                "\"title\":null}",
                "invalid type"},
           Case{"\"text\"", "struct TerminalHandoffState"},
       }) {
    auto refused = read(c.text);
    ASSERT_FALSE(refused.ok()) << c.text;
    EXPECT_NE(refused.error().message().find(c.error), std::string::npos)
        << refused.error().message();
  }
}

} // namespace
} // namespace terminal_host::sessions
