// Rebuilding a terminal from its checkpoint, colour origins, program status, title and the
// unfinished sequence its output ended in.
#include <gtest/gtest.h>

#include "terminal-engine/tests/support/engine_test.h"

namespace terminal_engine {
namespace restore_test {

constexpr TerminalSize kSize{20, 5, 8, 16};

Emulator make() { return testing::make_emulator(kSize.cols, kSize.rows); }

// The way the host rebuilds a parked terminal: checkpoint, status, colours, then continuation.
Emulator rebuild(Emulator& from) {
  auto snapshot = from.snapshot_inner(true, false);
  EXPECT_TRUE(snapshot.ok());
  Emulator to = make();
  EXPECT_TRUE(to.restore_checkpoint(*snapshot->checkpoint, kSize).ok());
  EXPECT_TRUE(to.restore_program_status(from.program_status()).ok());
  EXPECT_TRUE(to.restore_color_origins(*snapshot->color_origins).ok());
  EXPECT_TRUE(to.restore_continuation(from.continuation()).ok());
  if (auto dropped = from.dropped_continuation()) {
    EXPECT_TRUE(to.restore_dropped_continuation(*dropped).ok());
  }
  return to;
}

TEST(Restore, OutputCutInsideATitleCompletesWithTheLiveRest) {
  Emulator live = make();
  live.feed("prompt$ \x1b]0;hello wo");
  EXPECT_EQ(live.continuation(), "\x1b]0;hello wo");
  Emulator rebuilt = rebuild(live);
  rebuilt.feed("rld\x07");
  EXPECT_EQ(rebuilt.snapshot_inner(false, false)->title, "hello world");
}

TEST(Restore, HalfACharacterCompletesWithTheNextChunk) {
  Emulator live = make();
  live.feed("\xe2\x82"); // the first two bytes of the euro sign
  EXPECT_EQ(live.continuation(), "\xe2\x82");
  Emulator rebuilt = rebuild(live);
  rebuilt.feed("\xac");
  EXPECT_EQ(rebuilt.snapshot_inner(false, true)->cells[0].text, "\u20ac");
}

TEST(Restore, ScreenModesAndStatusSurvive) {
  Emulator live = make();
  live.feed("\x1b[?1h\x1b[1;31mred\x1b[0m\r\nplain\x1b]4;1;#102030\x07");
  live.feed("\x1b]7501;state=working:id=build:progress=40\x07");
  Emulator rebuilt = rebuild(live);
  auto a = live.snapshot_inner(false, true);
  auto b = rebuilt.snapshot_inner(false, true);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->cells, b->cells);
  EXPECT_EQ(a->cursor, b->cursor);
  EXPECT_EQ(a->color_origins, b->color_origins);
  ASSERT_TRUE(b->program_status);
  EXPECT_EQ(*a->program_status, *b->program_status);
  core::terminal::KeyInput key;
  key.key = "up";
  auto up = rebuilt.encode_input(key);
  EXPECT_EQ(*up, "\x1bOA");
}

// A full-screen program that saved the cursor before entering the alternate screen finds it
// where it left it after a rebuild: leaving the alternate screen and DECRC land on the same cell.
TEST(Restore, ASavedCursorAcrossTheAlternateScreenSurvives) {
  Emulator live = make();
  live.feed("shell\x1b[4;10H\x1b[1m\x1b" "7\x1b[?1049h\x1b[Hfull screen\r\n");
  Emulator rebuilt = rebuild(live);
  for (Emulator* e : {&live, &rebuilt})
    e->feed("\x1b[?1049l\x1b" "8X\x1b[?1049h\x1b[?1049lY\x1b[m");
  auto a = live.snapshot_inner(false, true);
  auto b = rebuilt.snapshot_inner(false, true);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->cells, b->cells);
  EXPECT_EQ(b->cursor.row, 3);
  EXPECT_EQ(b->cursor.col, 11);
  EXPECT_TRUE(b->cells[3 * kSize.cols + 9].bold);
}

TEST(Restore, ReplayLeavesNoRepliesBellsOrStatus) {
  Emulator e = make();
  ASSERT_TRUE(e.restore_checkpoint("\x1b"
                                   "c\x1b[6n\x07\x1b]7501;state=idle\x07text",
                                   kSize)
                  .ok());
  EXPECT_EQ(e.take_replies(), "");
  EXPECT_FALSE(e.take_bell());
  EXPECT_EQ(e.program_status(), nullptr);
  EXPECT_EQ(e.snapshot_inner(false, true)->cells[0].text, "t");
  // The store is on again afterwards.
  e.feed("\x1b]7501;state=idle\x07");
  EXPECT_TRUE(e.program_status());
}

TEST(Restore, Refusals) {
  Emulator e = make();
  e.feed("kept");
  const auto not_ris = e.restore_checkpoint("\x1b[2J", kSize);
  ASSERT_FALSE(not_ris.ok());
  EXPECT_EQ(not_ris.error().message(), "checkpoint must begin with RIS");
  EXPECT_EQ(e.snapshot_inner(false, true)->cells[0].text, "k");

  EXPECT_TRUE(e.restore_continuation(std::string(kContinuationMaxBytes, 'x')).ok());
  const auto too_large = e.restore_continuation(std::string(kContinuationMaxBytes + 1, 'x'));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().message(), "terminal continuation is too large");

  core::terminal::ColorOrigins origins;
  origins.overrides = 8;
  EXPECT_FALSE(e.restore_color_origins(origins).ok());
}

TEST(Restore, UnfinishedSequenceLongerThanTheLimitIsCarriedAsDropped) {
  Emulator e = make();
  e.feed("\x1b]0;" + std::string(kContinuationMaxBytes + 10, 't'));
  EXPECT_EQ(e.continuation(), "");
  EXPECT_EQ(e.dropped_continuation(), vt::DroppedSequence::osc);
  e.feed("\x07");
  EXPECT_EQ(e.dropped_continuation(), std::nullopt);

  // Resumed only where nothing is under way.
  Emulator busy = make();
  ASSERT_TRUE(busy.restore_continuation("\x1b[").ok());
  const auto refused = busy.restore_dropped_continuation(vt::DroppedSequence::osc);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "a dropped sequence resumes only after a finished one");
}

// A clipboard write of 200,000 bytes and a sixel image of 150,000, cut anywhere by a rebuild:
// the rebuilt terminal shows what the one that read them whole shows, and none of their bytes.
TEST(Restore, LongStringsCutAnywhereLeaveTheScreenAsIfReadWhole) {
  const std::string osc = "\x1b]52;c;" + std::string(200000, 'Q') + "\x07";
  const std::string dcs = "\x1bP0;1;0q\"1;1;8;8#0;2;0;0;0" + std::string(150000, 'Q') + "\x1b\\";
  for (const std::string* sequence : {&osc, &dcs}) {
    for (const std::size_t cut : {std::size_t{12}, std::size_t{60000}, std::size_t{66000},
                                  sequence->size() - 2, sequence->size() - 1}) {
      SCOPED_TRACE(cut);
      const std::string before = "one\r\n\x1b[31mtwo ";
      const std::string after = "three\r\nfour";
      Emulator whole = make();
      whole.feed(before + *sequence + after);
      Emulator live = make();
      live.feed(before + sequence->substr(0, cut));
      Emulator rebuilt = rebuild(live);
      rebuilt.feed(sequence->substr(cut) + after);
      EXPECT_EQ(*rebuilt.snapshot_inner(true, false)->checkpoint,
                *whole.snapshot_inner(true, false)->checkpoint);
    }
  }
}

TEST(Restore, PresumedDefaultCursorOnlyForASteadyBlock) {
  struct Case {
    std::string style;
    bool default_after;
  } cases[] = {
      {"\x1b[2 q", true},  // steady block
      {"\x1b[1 q", false}, // blinking block
      {"\x1b[6 q", false}, // steady bar
  };
  for (const Case& c : cases) {
    Emulator e = make();
    e.feed(c.style);
    ASSERT_FALSE(e.snapshot_inner(false, false)->cursor.default_style);
    e.presume_default_cursor();
    EXPECT_EQ(e.snapshot_inner(false, false)->cursor.default_style, c.default_after) << c.style;
  }
}

// A copy rebuilt from a checkpoint taken when the journal began, fed the journal, is the live
// emulator again: what was fed in between (a sequence cut in two included) arrives once.
TEST(Restore, ACopyFedTheJournalCatchesUpWithTheLiveEmulator) {
  Emulator live = make();
  live.feed("one\r\ntwo\x1b]0;ti");
  Emulator copy = rebuild(live);
  live.start_journal(1024);
  live.feed("tle\x07\r\nthree\x1b[1;32mgreen\r\n");
  live.feed("\x1b[6n"); // a query: its reply is the live emulator's, not the copy's
  const std::optional<std::string> journal = live.take_journal();
  ASSERT_TRUE(journal);
  EXPECT_FALSE(live.take_journal()) << "taking the journal ends it";
  copy.feed(*journal);
  auto a = live.snapshot_inner(true, true);
  auto b = copy.snapshot_inner(true, true);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a->checkpoint, *b->checkpoint);
  EXPECT_EQ(a->cells, b->cells);
  EXPECT_EQ(a->title, "title");
  EXPECT_EQ(b->title, "title");
}

// Whatever changes the emulator beside its output, or output beyond the limit, breaks the
// journal: the caller then takes a whole checkpoint instead.
TEST(Restore, AJournalBreaksOnAnyOtherChangeAndAtItsLimit) {
  struct Case {
    const char* name;
    void (*change)(Emulator&);
  };
  const Case cases[] = {
      {"resize", [](Emulator& e) { ASSERT_TRUE(e.resize({30, 6, 8, 16}).ok()); }},
      {"program status", [](Emulator& e) { e.program_status_store().prompt(); }},
      {"restored status", [](Emulator& e) { ASSERT_TRUE(e.restore_program_status(nullptr).ok()); }},
      {"continuation", [](Emulator& e) { ASSERT_TRUE(e.restore_continuation("\x1b[").ok()); }},
      {"dropped sequence",
       [](Emulator& e) {
         ASSERT_TRUE(e.restore_dropped_continuation(vt::DroppedSequence::string).ok());
       }},
      {"default cursor", [](Emulator& e) { e.presume_default_cursor(); }},
      {"over the limit", [](Emulator& e) { e.feed(std::string(17, 'x')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator live = make();
    live.start_journal(16);
    live.feed("ab");
    c.change(live);
    live.feed("cd");
    EXPECT_FALSE(live.take_journal());
  }
  Emulator live = make();
  live.start_journal(16);
  live.feed(std::string(16, 'x'));
  EXPECT_EQ(live.take_journal(), std::string(16, 'x')) << "exactly the limit is kept";
  EXPECT_FALSE(make().take_journal()) << "no journal was started";
}

} // namespace restore_test
} // namespace terminal_engine
