// Client replicas: a host terminal's snapshots, encoded per connection and applied on the client,
// give the same screen; bad frames are refused without harm; the viewer's scroll position, view
// size and theme are the client's own.
#include <gtest/gtest.h>

#include "terminal-engine/checkpoint_encoder.h"
#include "terminal-engine/replicas.h"
#include "terminal-engine/tests/support/engine_test.h"

namespace terminal_engine {
namespace replicas_test {

namespace event = core::shared::event;
using core::shared::ServerEvent;
using core::shared::replication::Change;
using core::shared::replication::Full;
using core::shared::replication::ReplicaFrame;

constexpr TerminalSize kSize{40, 8, 8, 16};

// A host terminal with its connection's encoder, publishing numbered revisions.
struct Host {
  std::uint64_t id = 1;
  Emulator emulator = testing::make_emulator(kSize.cols, kSize.rows);
  // Remembers what it last encoded, whether or not a replica applied it. A frame that is made but
  // not applied therefore leaves the replica behind.
  CheckpointEncoder encoder{true};
  std::uint64_t revision = 0;

  Host() { emulator.set_page_cache(true); }

  // Takes the next revision with every call, starting at 1. A test that needs both a snapshot and
  // its frame must encode that same snapshot, since frame() takes a new one.
  TerminalSnapshot snapshot() {
    auto s = emulator.snapshot_inner(true, true);
    EXPECT_TRUE(s.ok());
    s->session_id = id;
    s->revision = ++revision;
    s->title = "host " + std::to_string(id);
    return std::move(*s);
  }
  ReplicaFrame frame() {
    auto f = encoder.encode(snapshot());
    EXPECT_TRUE(f.ok());
    return std::move(*f);
  }
};

// Writes numbered lines in changing colours. The last one also ends in a line break, which leaves
// the cursor on an empty row.
std::string lines(int from, int count) {
  std::string s;
  for (int i = from; i < from + count; ++i)
    s += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\x1b[m\r\n";
  return s;
}

// Compares what must follow the host. Scroll offset, view size and theme are left out because they
// belong to the client.
void expect_same_screen(const TerminalSnapshot& replica, const TerminalSnapshot& host) {
  EXPECT_EQ(replica.cells, host.cells);
  EXPECT_EQ(replica.cursor, host.cursor);
  EXPECT_EQ(replica.alternate_screen, host.alternate_screen);
  EXPECT_EQ(replica.scrollback_total, host.scrollback_total);
  EXPECT_EQ(replica.title, host.title);
  EXPECT_EQ(replica.revision, host.revision);
}

TEST(Replicas, SuccessiveHostSnapshotsGiveTheSameScreen) {
  Host host;
  Replicas replicas(std::make_shared<LimitCounts>());
  // The steps build on each other in one emulator: the alternate screen entered in the fourth is
  // left in the fifth. The empty step sends a frame whose text has not changed.
  const std::vector<std::string> steps = {
      "prompt$ ",
      lines(0, 3000),
      "\x1b]4;2;#102030\x07\x1b[1;32mbold green\x1b[m \u4e2d\u6587",
      "\x1b[?1049h\x1b[2;3Hfull screen \x1b]8;;https://x.example\x1b\\link\x1b]8;;\x1b\\",
      "\x1b[?1049l" + lines(3000, 40),
      "",
      "\x1b[3;6r\x1b[6;1H\n\nregion\x1b[r",
  };
  for (const auto& output : steps) {
    SCOPED_TRACE(output.substr(0, 20));
    host.emulator.feed(output);
    // Encoded directly below, because frame() would take another snapshot with a higher revision
    // and the comparison would fail.
    const TerminalSnapshot expected = host.snapshot();
    auto frame = host.encoder.encode(expected);
    ASSERT_TRUE(frame.ok());
    auto shown = replicas.apply(std::move(*frame));
    ASSERT_TRUE(shown.ok()) << shown.error().message();
    expect_same_screen(*shown, expected);
    EXPECT_EQ(shown->view_size, kSize);
  }
  // The long history was replayed only up to its tail; scrolling up brings in the rest.
  const Replica& replica = *replicas.replica(1);
  EXPECT_TRUE(replica.history_deferred);
  // An offset of 2000 lies above the replayed tail, so the deferred history has to be loaded
  // before the view can move there.
  auto scrolled = replicas.input(1, core::terminal::ScrollToInput{2000});
  ASSERT_TRUE(scrolled.ok());
  ASSERT_TRUE(scrolled->local && scrolled->snapshot);
  EXPECT_EQ(scrolled->snapshot->scrollback_offset, 2000u);
  EXPECT_FALSE(replica.history_deferred);
}

TEST(Replicas, ChangesNeedTheirBase) {
  Host host;
  Replicas replicas(std::make_shared<LimitCounts>());
  host.emulator.feed("first");
  auto first = host.frame();
  auto orphan = host.frame(); // a Change against a Full this replica never saw
  auto refused = replicas.apply(orphan);
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(refused.error().find<NeedsSnapshot>(), nullptr);
  EXPECT_EQ(refused.error().message(), "terminal 1 needs a full snapshot");

  ASSERT_TRUE(replicas.apply(first).ok());
  host.emulator.feed(" second");
  auto change = host.frame();
  // The replica holds revision 1, so a base of 7 matches nothing it has and the Change cannot be
  // applied.
  std::get<Change>(change.update).base_revision = 7;
  EXPECT_NE(replicas.apply(change).error().find<NeedsSnapshot>(), nullptr);

  // A Full puts the replica back on track; an unchanged text then applies without a replay.
  host.encoder.forget(1);
  ASSERT_TRUE(replicas.apply(host.frame()).ok());
  // The generation is noted so that the next frame can be shown to feed no output to the emulator.
  const std::uint64_t generation = replicas.replica(1)->emulator.output_generation();
  // Nothing was fed in between, so this Change carries the same text under a new revision. The
  // replica must take over the revision alone.
  auto same = host.frame();
  ASSERT_TRUE(std::holds_alternative<Change>(same.update));
  auto shown = replicas.apply(std::move(same));
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown->revision, host.revision);
  EXPECT_EQ(replicas.replica(1)->emulator.output_generation(), generation);
}

TEST(Replicas, AReplicaWhoseFirstFullFailedAsksForAnother) {
  Host host;
  Replicas replicas(std::make_shared<LimitCounts>());
  host.emulator.feed("text");
  auto full = host.frame();
  full.metadata.color_origins = core::terminal::ColorOrigins{8, {}}; // refused after the replica is made
  EXPECT_FALSE(replicas.apply(full).ok());
  // The failed Full leaves the replica in place. Its mere existence must not be taken as a sign
  // that it holds the host's text.
  ASSERT_NE(replicas.replica(1), nullptr);
  // The next Change is against the failed frame's text, which this replica never got.
  host.emulator.feed(" more");
  // The encoder counts the failed Full as sent, so it now produces a Change against it.
  auto refused = replicas.apply(host.frame());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find<NeedsSnapshot>(), nullptr);
  host.encoder.forget(1);
  EXPECT_TRUE(replicas.apply(host.frame()).ok());
}

TEST(Replicas, BadFramesAreRefusedAndChangeNothing) {
  Host host;
  Replicas replicas(std::make_shared<LimitCounts>());
  host.emulator.feed("held");
  ASSERT_TRUE(replicas.apply(host.frame()).ok());
  // A second frame is applied so that the base of the next Change is 2. The "regressed" case then
  // uses revision 1; after a single frame it would use 0, which is refused earlier with a
  // different error.
  host.emulator.feed(" twice");
  ASSERT_TRUE(replicas.apply(host.frame()).ok());
  // A copy, since the replica's own text is what the bad frames might alter.
  const std::string held = replicas.replica(1)->text;
  host.emulator.feed(" next");
  const ReplicaFrame good = host.frame();
  const auto change = std::get<Change>(good.update);

  struct Case {
    const char* name;
    // Damages one thing in a copy of the good frame, so the expected error can be traced to that
    // change.
    std::function<void(ReplicaFrame&)> spoil;
    const char* error;
  };
  // The limits are passed by the smallest step: 4097 characters of title, 257 of program, and a
  // prefix one byte longer than the text held.
  const Case cases[] = {
      {"version 2", [](ReplicaFrame& f) { f.version = 2; }, "unsupported Ghostty snapshot"},
      {"one column", [](ReplicaFrame& f) { f.metadata.size.cols = 1; },
       "unsupported Ghostty snapshot"},
      {"revision 0", [](ReplicaFrame& f) { f.metadata.revision = 0; }, "invalid snapshot identity"},
      {"long title", [](ReplicaFrame& f) { f.metadata.title.assign(4097, 't'); },
       "invalid snapshot identity"},
      {"long program", [](ReplicaFrame& f) { f.metadata.program = std::string(257, 'p'); },
       "snapshot program is too long"},
      {"regressed", [&](ReplicaFrame& f) { f.metadata.revision = change.base_revision - 1; },
       "snapshot revision regressed"},
      {"prefix past the text",
       [&](ReplicaFrame& f) { std::get<Change>(f.update).prefix = held.size() + 1; },
       "invalid checkpoint delta"},
      {"not a checkpoint", [](ReplicaFrame& f) { f.update = Full{"plain text"}; },
       "invalid Ghostty checkpoint"},
  };
  for (const auto& c : cases) {
    ReplicaFrame bad = good;
    c.spoil(bad);
    auto out = replicas.apply(std::move(bad));
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().message(), c.error) << c.name;
    // A refused frame must leave the held text untouched, because the next Change is applied on
    // top of it.
    EXPECT_EQ(replicas.replica(1)->text, held) << c.name;
  }
  // The good frame still applies afterwards.
  EXPECT_TRUE(replicas.apply(good).ok());

  // A status with a record of a state this client does not know keeps only the known records.
  using namespace core::terminal::program_status;
  Status status;
  status.revision = 5;
  // Both records are otherwise alike, so the state is what decides that "a" stays and "b" goes.
  // The frame as a whole is still accepted.
  for (const auto& [id, state] : {std::pair{"a", State::Working}, std::pair{"b", State::Unknown}}) {
    Record record;
    record.id = id;
    record.state = state;
    record.app = "app";
    status.records.push_back(record);
  }
  ReplicaFrame with_status = host.frame();
  with_status.metadata.program_status = std::make_shared<const Status>(status);
  auto shown = replicas.apply(std::move(with_status));
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  ASSERT_TRUE(shown->program_status);
  ASSERT_EQ(shown->program_status->records.size(), 1u);
  EXPECT_EQ(shown->program_status->records[0].id, "a");
}

TEST(Replicas, TheSixtyFifthReplicaIsRefused) {
  auto limits = std::make_shared<LimitCounts>();
  Replicas replicas(limits);
  for (std::uint64_t id = 1; id <= 64; ++id)
    ASSERT_TRUE(replicas.apply(testing::smallest_full_frame(id)).ok()) << id;
  auto refused = replicas.apply(testing::smallest_full_frame(65));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "too many terminal replicas");
  // Detaching terminal 3 gives its place back, so the refused terminal 65 now fits and the count
  // returns to 64.
  ASSERT_TRUE(replicas.process(event::Detached{3}).ok());
  EXPECT_TRUE(replicas.apply(testing::smallest_full_frame(65)).ok());
  EXPECT_EQ(limits->replicas.load(), 64u);
  {
    // Replicas held elsewhere count against the same limits, and come back when they go.
    Replicas other(limits);
    // This refused attempt must leave no count behind, or the single place freed by forget(1)
    // would not be enough for terminal 66 below.
    EXPECT_FALSE(other.apply(testing::smallest_full_frame(66)).ok());
  }
  replicas.forget(1);
  Replicas other(limits);
  EXPECT_TRUE(other.apply(testing::smallest_full_frame(66)).ok());
}

TEST(Replicas, AViewerScrolledUpKeepsSeeingTheSameLines) {
  Host host;
  Replicas replicas(std::make_shared<LimitCounts>());
  host.emulator.feed(lines(0, 100));
  ASSERT_TRUE(replicas.apply(host.frame()).ok());
  auto up = replicas.input(1, core::terminal::ScrollInput{10});
  ASSERT_TRUE(up.ok() && up->local && up->snapshot);
  EXPECT_EQ(up->snapshot->scrollback_offset, 10u);
  // Twelve characters are enough to cover the number in the top row. The text is copied because
  // the viewport changes with later frames.
  const auto top_row = [&] {
    return std::string(replicas.replica(1)->emulator.terminal().viewport_text().substr(0, 12));
  };
  const std::string seen = top_row();
  host.emulator.feed(lines(100, 3));
  auto shown = replicas.apply(host.frame());
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown->scrollback_offset, 13u);
  EXPECT_EQ(top_row(), seen);

  // Typing brings the viewer back to the live screen; at the live screen it changes nothing.
  auto typed = replicas.input(1, core::terminal::TextInput{"ls"});
  ASSERT_TRUE(typed.ok());
  // The text still has to go to the host, so the input is not local. The snapshot is there because
  // the view jumped back to offset 0.
  EXPECT_FALSE(typed->local);
  ASSERT_TRUE(typed->snapshot);
  EXPECT_EQ(typed->snapshot->scrollback_offset, 0u);
  auto again = replicas.input(1, core::terminal::TextInput{"x"});
  EXPECT_FALSE(again->local);
  // The view is already at the live screen, so there is nothing new to show and no snapshot.
  EXPECT_FALSE(again->snapshot);

  // A wheel turn scrolls the replica unless a program tracks the mouse.
  core::terminal::MouseInput wheel;
  wheel.kind = core::terminal::MouseKind::WheelUp;
  auto wheeled = replicas.input(1, wheel);
  ASSERT_TRUE(wheeled.ok() && wheeled->local && wheeled->snapshot);
  // One wheel turn moves the view three lines, counted here from offset 0.
  EXPECT_EQ(wheeled->snapshot->scrollback_offset, 3u);
  // Mode 1000 turns on mouse tracking. The replica learns of it through the applied frame, and
  // from then on the wheel belongs to the program on the host.
  host.emulator.feed("\x1b[?1000h");
  ASSERT_TRUE(replicas.apply(host.frame()).ok());
  auto tracked = replicas.input(1, wheel);
  EXPECT_FALSE(tracked->local);
  EXPECT_FALSE(tracked->snapshot);

  // Without a replica, only viewport moves and finds are local.
  auto none = replicas.input(9, core::terminal::ScrollToInput{1});
  EXPECT_TRUE(none->local);
  EXPECT_FALSE(none->snapshot);
  EXPECT_TRUE(replicas.input(9, core::terminal::FindRequest{"x"})->local);
  EXPECT_FALSE(replicas.input(9, core::terminal::TextInput{"x"})->local);
}

TEST(Replicas, FindRunsOnTheReplica) {
  Host host;
  Replicas replicas(std::make_shared<LimitCounts>());
  host.emulator.feed(lines(0, 200));
  ASSERT_TRUE(replicas.apply(host.frame()).ok());
  auto found = replicas.input(
      1, core::terminal::FindRequest{"line 20", core::terminal::FindStep::Next});
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(found->local && found->snapshot && found->snapshot->search);
  EXPECT_GE(found->snapshot->search->total, 1u);
  EXPECT_GT(found->snapshot->scrollback_offset, 0u);
}

TEST(Replicas, ViewSizes) {
  Host host;
  Replicas replicas(std::make_shared<LimitCounts>());
  host.emulator.feed(lines(0, 30));
  ASSERT_TRUE(replicas.apply(host.frame()).ok());
  const TerminalSize small{20, 5, 8, 16};
  EXPECT_EQ(replicas.set_view_size(1, TerminalSize{1, 5, 8, 16}).error().message(),
            "invalid view size");
  auto resized = replicas.set_view_size(1, small);
  // Two checks: the call succeeded, and it holds a snapshot. An empty optional means success with
  // nothing to show.
  ASSERT_TRUE(resized.ok() && *resized);
  EXPECT_EQ((*resized)->size.cols, 20);
  EXPECT_EQ((*resized)->view_size, kSize) << "the host's own size travels along";
  EXPECT_FALSE(*replicas.set_view_size(1, small)) << "the same size again changes nothing";

  // Later frames keep the window's size.
  host.emulator.feed("more");
  // The host still sends 40 columns; the size set for the window must win over the one in the
  // frame.
  auto shown = replicas.apply(host.frame());
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown->size.cols, 20);

  // nullopt gives up the window's own size, and the replica goes back to that of the host.
  auto back = replicas.set_view_size(1, std::nullopt);
  ASSERT_TRUE(back.ok() && *back);
  // Read from the emulator directly, since host.snapshot() would use up a revision and just the
  // cells are compared.
  const TerminalSnapshot expected = host.emulator.snapshot_inner(false, true).value();
  EXPECT_EQ((*back)->cells, expected.cells);

  // Closed drops the view size with the replica; Detached only the replica.
  ASSERT_TRUE(*replicas.set_view_size(1, small));
  ASSERT_TRUE(replicas.process(event::Detached{1}).ok());
  EXPECT_EQ(replicas.replica(1), nullptr);
  // Empty because the size equals the one remembered, although there is no replica at this point.
  EXPECT_FALSE(*replicas.set_view_size(1, small)) << "the view size outlived the replica";
  ASSERT_TRUE(replicas.process(event::Closed{1}).ok());
  // Returns false because Closed has already removed the view size, which leaves nothing to
  // remove.
  EXPECT_FALSE(replicas.remove_view_size(1));
}

TEST(Replicas, ThemeChangesReRenderEveryReplica) {
  Replicas replicas(std::make_shared<LimitCounts>());
  std::vector<Host> hosts(2);
  // The id is set before the first frame, since the snapshot is stamped with it. 5 comes before 2
  // so that the order by id is visible in the result.
  hosts[0].id = 5;
  hosts[1].id = 2;
  for (Host& h : hosts) {
    h.emulator.feed("\x1b[31mred\x1b[m plain");
    ASSERT_TRUE(replicas.apply(h.frame()).ok());
  }
  TerminalTheme theme;
  // Palette entry 1 is the red that the host text selects with code 31.
  theme.palette[1] = {1, 2, 3};
  theme.background = {9, 9, 9};
  auto shown = replicas.set_theme(theme);
  ASSERT_TRUE(shown.ok());
  ASSERT_EQ(shown->size(), 2u);
  EXPECT_EQ((*shown)[0].session_id, 2u);
  EXPECT_EQ((*shown)[1].session_id, 5u);
  for (const auto& s : *shown) {
    EXPECT_EQ(s.theme_revision, 1u);
    EXPECT_EQ(s.cells[0].fg, (core::terminal::Rgb{1, 2, 3}));
    // In "red plain" cell 4 is the "p", written after the colour reset, so it shows the default
    // background of the theme.
    EXPECT_EQ(s.cells[4].bg, (core::terminal::Rgb{9, 9, 9}));
  }
  // An equal theme gives no snapshots and does not raise the generation.
  EXPECT_TRUE(replicas.set_theme(theme)->empty());
  EXPECT_EQ(replicas.theme_generation(), 1u);
}

} // namespace replicas_test
} // namespace terminal_engine
