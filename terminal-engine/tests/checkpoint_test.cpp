// Checkpoints: replayed into a fresh terminal they rebuild the same state and write the very same
// text again; the history cut, the page cache and the 16 MiB cap keep that true.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/text/fit_text.h"
#include "terminal-engine/checkpoint.h"
#include "terminal-engine/tests/support/engine_test.h"
#include "terminal-engine/vt/tests/support/vt_test.h"

namespace terminal_engine {
namespace {

namespace fs = std::filesystem;

std::string numbered_lines(int count, std::string_view decoration = "") {
  std::string s;
  for (int i = 0; i < count; ++i)
    s += std::string(decoration) + "line " + std::to_string(i) + " of the history\x1b[m\r\n";
  return s;
}

// Checkpoint, replay with the colour origins, checkpoint again: the same text, the same snapshot.
void expect_round_trip(Emulator& original, const std::string& name) {
  SCOPED_TRACE(name);
  auto before = original.snapshot_inner(true, true);
  ASSERT_TRUE(before.ok()) << before.error().message();
  ASSERT_TRUE(before->checkpoint->starts_with("\x1b"
                                              "c"));
  Emulator replay = testing::make_emulator(original.size().cols, original.size().rows);
  ASSERT_TRUE(replay.restore_checkpoint(*before->checkpoint, original.size()).ok());
  ASSERT_TRUE(replay.restore_color_origins(*before->color_origins).ok());
  auto after = replay.snapshot_inner(true, true);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_TRUE(*after->checkpoint == *before->checkpoint) << "the replay writes another text";
  // The title and the program status are not part of a checkpoint.
  after->title = before->title;
  after->program_status = before->program_status;
  EXPECT_TRUE(*after == *before) << "the replay shows another snapshot";
}

struct Fixture {
  const char* name;
  std::uint16_t cols, rows;
  std::string input;
};

const std::vector<Fixture> kFixtures = {
    {"fresh terminal", 20, 5, ""},
    {"colours", 30, 6,
     "\x1b[1;31mred\x1b[0;38;2;1;2;3;48;5;200mrgb\x1b[4:3;58;5;9mcurl\x1b[m plain\r\n"
     "\x1b[44m\x1b[2Kpainted\x1b[m\r\n\x1b[7;3minverse italic"},
    {"alternate screen", 20, 5, "primary text\r\n\x1b[?1049h\x1b[2;5Halt \x1b[32mtext"},
    {"alternate screen left", 20, 5, "main\x1b[?1049h\x1b[3;3Halt\x1b[?1049l after"},
    {"scroll region", 20, 8, numbered_lines(20) + "\x1b[3;6r\x1b[6;1H\n\n\nregion"},
    {"origin mode", 20, 8, "\x1b[3;6r\x1b[?6h\x1b[2;4Hx\x1b[?69h\x1b[4;15s\x1b[1;1Hy"},
    {"wide characters", 12, 4,
     "a\u4e2d\u6587b\r\n0123456789\u4e2d\u6587 wraps\r\ne\u0301 \U0001F44D\U0001F3FD"},
    {"hyperlinks", 40, 4,
     "\x1b]8;id=x;https://a.example/\x1b\\link\x1b]8;;\x1b\\ no \x1b]8;;https://b/\x1b\\open"},
    {"palette overrides", 20, 4,
     "\x1b]4;1;#102030\x07\x1b]4;200;rgb:ff/00/7f\x1b\\\x1b]10;#aabbcc\x07\x1b]11;#0aff00\x07"
     "\x1b]12;#123456\x07\x1b[31mred"},
    {"modes and cursor", 20, 4,
     "\x1b[?1h\x1b[?1002h\x1b[?1006h\x1b[?2004h\x1b[4h\x1b[?25l\x1b[6 q\x1b[>4;2m\x1b[>1u"},
    {"long scrollback", 40, 6, numbered_lines(3000, "\x1b[33m")},
    {"wrapped scrollback", 16, 4, std::string(5000, 'w') + "\r\nend"},
};

TEST(Checkpoint, FixturesReplayToTheSameTextAndSnapshot) {
  for (const auto& f : kFixtures) {
    Emulator e = testing::make_emulator(f.cols, f.rows);
    e.feed(f.input);
    expect_round_trip(e, f.name);
  }
}

TEST(Checkpoint, RecordedCasesReplayToTheSameTextAndSnapshot) {
  const auto cases = vt::testing::reference_cases();
  if (!cases) GTEST_SKIP() << "no recorded cases";
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(*cases)) {
    if (!fs::exists(entry.path() / "recording")) continue;
    std::ifstream in(entry.path() / "recording", std::ios::binary);
    const std::string recording{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
    int cols = 0, rows = 0;
    std::ifstream(entry.path() / "size") >> cols >> rows;
    Emulator e = testing::make_emulator(static_cast<std::uint16_t>(cols),
                                        static_cast<std::uint16_t>(rows));
    e.feed(recording);
    expect_round_trip(e, entry.path().filename().string());
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

TEST(Checkpoint, TextOrderOfAFreshTerminal) {
  Emulator e = testing::make_emulator(20, 5);
  const std::string text = *e.snapshot_inner(true, false)->checkpoint;
  EXPECT_TRUE(text.starts_with("\x1b"
                               "c\x1b]4;0;rgb:"));
  EXPECT_EQ(text.find("\x1b[?47h"), std::string::npos) << "no alternate screen was used";
  EXPECT_NE(text.find("\x1b[?47l\x1b[2l\x1b[4l\x1b[12h\x1b[20l\x1b[?1l"), std::string::npos);
  EXPECT_EQ(text.find("\x1b]10;"), std::string::npos);
  EXPECT_EQ(text.find("\x1b]11;"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\x1b[0 q"));

  Emulator set_up = testing::make_emulator(20, 8);
  set_up.feed("\x1b]11;rgb:0a/ff/00\x07\x1b[3;6r\x1b[?6h\x1b[3;3H\x1b[3 q");
  const std::string set = *set_up.snapshot_inner(true, false)->checkpoint;
  // Origin mode: the cursor (row 4, column 2, 0-based) relative to the top margin 2.
  EXPECT_NE(set.find("\x1b[3;6r"), std::string::npos);
  EXPECT_NE(set.find("\x1b[?6h\x1b[3;3H\x1b]11;rgb:0a/ff/00\x1b\\\x1b[3 q"), std::string::npos);
  EXPECT_TRUE(set.ends_with("\x1b[3 q"));
}

TEST(Checkpoint, HistoryCutKeepsTwoScreensOfHistory) {
  Emulator e = testing::make_emulator(40, 6);
  // Without history there is nothing to cut.
  EXPECT_FALSE(e.snapshot_inner(true, false)->history_cut);
  e.feed(numbered_lines(5000));
  auto s = e.snapshot_inner(true, true);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->history_cut);
  const auto cut = *s->history_cut;
  EXPECT_LT(cut.rows, cut.tail);
  EXPECT_TRUE(cut.fits(*s->checkpoint));

  // The text without the cut history replays to the same screen, with the last rows of history.
  Emulator tail = testing::make_emulator(40, 6);
  ASSERT_TRUE(tail.restore_checkpoint(cut.tail_of(*s->checkpoint), {40, 6, 8, 16}).ok());
  auto t = tail.snapshot_inner(false, true);
  EXPECT_EQ(t->cells, s->cells);
  EXPECT_EQ(t->cursor, s->cursor);
  EXPECT_GE(t->scrollback_total, 12u);
  EXPECT_LT(t->scrollback_total, s->scrollback_total);
  tail.set_scroll_offset(12);
  const std::string above = tail.terminal().viewport_text();
  EXPECT_NE(above.find("line 4983 of the history"), std::string::npos) << above;

  // Asking for more history than there is cuts nothing.
  auto all = export_checkpoint_cut(e.terminal(), 1'000'000);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->rows, all->tail);
  EXPECT_TRUE(all->text == *s->checkpoint);
}

TEST(Checkpoint, NoCutInsideOneLongWrappedLine) {
  // Every history page continues the line of the page before it: no page may start the tail.
  Emulator e = testing::make_emulator(16, 4);
  e.feed(std::string(60000, 'x'));
  ASSERT_GT(e.terminal().screen().history().pages().size(), 2u);
  EXPECT_FALSE(e.snapshot_inner(true, false)->history_cut);
}

TEST(PageCache, UnchangedPagesAreCopiedNotFormatted) {
  Emulator e = testing::make_emulator(40, 6);
  e.feed(numbered_lines(6000, "\x1b[1;34m"));
  const std::size_t pages = e.terminal().screen().history().pages().size();
  ASSERT_GT(pages, 4u);
  const std::string plain = *e.snapshot_inner(true, false)->checkpoint;

  e.set_page_cache(true);
  const PageCache& cache = *e.page_cache();
  const std::string first = *e.snapshot_inner(true, false)->checkpoint;
  EXPECT_TRUE(first == plain);
  // Every history page but the newest goes through the cache.
  EXPECT_EQ(cache.pages_formatted(), pages - 1);
  EXPECT_EQ(cache.size(), pages - 1);
  const std::string second = *e.snapshot_inner(true, false)->checkpoint;
  EXPECT_TRUE(second == first);
  EXPECT_EQ(cache.pages_formatted(), pages - 1) << "the second export formatted a cached page";

  // New output: the cached pages stay right, the new ones are formatted once.
  e.feed(numbered_lines(3000, "\x1b[2;35m"));
  const std::string grown = *e.snapshot_inner(true, false)->checkpoint;
  e.set_page_cache(false);
  EXPECT_TRUE(grown == *e.snapshot_inner(true, false)->checkpoint);

  // Resizing rebuilds the pages: the cache starts again and stays right.
  e.set_page_cache(true);
  ASSERT_TRUE(e.snapshot_inner(true, false).ok());
  ASSERT_TRUE(e.resize({33, 7, 8, 16}).ok());
  EXPECT_EQ(e.page_cache()->size(), 0u);
  const std::string resized = *e.snapshot_inner(true, false)->checkpoint;
  e.set_page_cache(false);
  EXPECT_TRUE(resized == *e.snapshot_inner(true, false)->checkpoint);

  // A full reset from the program starts new pages; none of them is taken for an old one.
  e.set_page_cache(true);
  ASSERT_TRUE(e.snapshot_inner(true, false).ok());
  e.feed("\x1b" "c" + numbered_lines(6000, "\x1b[4m"));
  const std::string after_reset = *e.snapshot_inner(true, false)->checkpoint;
  e.set_page_cache(false);
  EXPECT_TRUE(after_reset == *e.snapshot_inner(true, false)->checkpoint);
}

// A history at its limit drops its oldest page whole while output flows, as a busy terminal's
// does between two publications: each export stays the text an uncached export gives, and only
// the pages that changed place are formatted again, not the whole history.
TEST(PageCache, AHistoryAtItsLimitKeepsItsPagesCached) {
  auto made = Emulator::new_with_scrollback({40, 6, 8, 16}, 256 * 1024);
  ASSERT_TRUE(made.ok());
  Emulator& e = *made;
  const vt::History& history = e.terminal().screen().history();
  e.feed(numbered_lines(20000, "\x1b[1;34m"));
  ASSERT_GT(history.dropped(), 0u) << "the history is not at its limit";
  ASSERT_GT(history.pages().size(), 4u);
  const int page_rows = int(history.size() / history.pages().size());
  e.set_page_cache(true);
  ASSERT_TRUE(e.snapshot_inner(true, false).ok());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t dropped_before = history.dropped();
    e.feed(numbered_lines(2 * page_rows, round % 2 ? "\x1b[2;35m" : ""));
    ASSERT_GT(history.dropped(), dropped_before);
    const std::uint64_t formatted = e.page_cache()->pages_formatted();
    const std::string cached = *e.snapshot_inner(true, false)->checkpoint;
    // Every page but the newest is held; formatted again are only the pages that filled since
    // (two or three) and the page that became the oldest.
    EXPECT_EQ(e.page_cache()->size(), history.pages().size() - 1);
    EXPECT_LE(e.page_cache()->pages_formatted() - formatted, 4u);
    auto plain = export_checkpoint_cut(e.terminal(), 12);
    ASSERT_TRUE(plain.ok());
    EXPECT_TRUE(cached == plain->text);
  }
}

TEST(PageCache, AFailedExportLeavesACacheThatStillGivesTheRightText) {
  Emulator e = testing::make_emulator(40, 6);
  e.feed(numbered_lines(6000));
  PageCache cache;
  ASSERT_TRUE(export_checkpoint_cut_cached(e.terminal(), 12, cache).ok());
  // Far too small a cap even for the screens: the export fails.
  EXPECT_FALSE(export_checkpoint_cut_cached(e.terminal(), 12, cache, 1000).ok());
  auto again = export_checkpoint_cut_cached(e.terminal(), 12, cache);
  auto plain = export_checkpoint_cut(e.terminal(), 12);
  ASSERT_TRUE(again.ok() && plain.ok());
  EXPECT_TRUE(again->text == plain->text);
  EXPECT_EQ(again->tail, plain->tail);
}

TEST(CheckpointCap, ATextOverTheCapLeavesOutTheOldestHistory) {
  Emulator e = testing::make_emulator(40, 6);
  e.feed(numbered_lines(6000, "\x1b[38;2;1;2;3;48;2;4;5;6m"));
  auto whole = export_checkpoint_cut(e.terminal(), 12);
  ASSERT_TRUE(whole.ok());
  const std::size_t length = whole->text.size();

  // Exactly at the cap: the whole text.
  auto exact = export_checkpoint_cut(e.terminal(), 12, length);
  ASSERT_TRUE(exact.ok());
  EXPECT_TRUE(exact->text == whole->text);

  for (const std::size_t cap : {length - 1, length / 2, std::size_t{40'000}}) {
    SCOPED_TRACE(cap);
    PageCache cache;
    for (bool cached : {false, true}) {
      auto fitted = cached ? export_checkpoint_cut_cached(e.terminal(), 12, cache, cap)
                           : export_checkpoint_cut(e.terminal(), 12, cap);
      ASSERT_TRUE(fitted.ok()) << fitted.error().message();
      EXPECT_LE(fitted->text.size(), cap);
      EXPECT_LE(fitted->rows, fitted->tail);
      Emulator replay = testing::make_emulator(40, 6);
      ASSERT_TRUE(replay.restore_checkpoint(fitted->text, {40, 6, 8, 16}).ok());
      EXPECT_EQ(replay.terminal().viewport_text(), e.terminal().viewport_text());
      EXPECT_LT(replay.terminal().screen().history().size(),
                e.terminal().screen().history().size());
      replay.set_scroll_offset(1);
      EXPECT_NE(replay.terminal().viewport_text().find("line 5994 of the history"),
                std::string::npos);
    }
  }
}

TEST(CheckpointWriter, DeliversInPiecesOfTheBufferSize) {
  Emulator e = testing::make_emulator(40, 6);
  e.feed(numbered_lines(500));
  std::vector<std::size_t> pieces;
  std::string text;
  ASSERT_TRUE(vt::snapshot_stream(e.terminal(), [&](std::string_view bytes) {
    pieces.push_back(bytes.size());
    text += bytes;
    return true;
  }));
  EXPECT_TRUE(text == vt::format_vt(e.terminal()));
  // Few and large pieces: small writes are gathered, a page larger than the buffer goes alone.
  ASSERT_GT(pieces.size(), 2u);
  EXPECT_LE(pieces.size(), 2 * (text.size() / vt::SnapshotWriter::kBufferBytes) + 2);

  // A refused piece fails the whole text at once.
  int calls = 0;
  EXPECT_FALSE(vt::snapshot_stream(e.terminal(), [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);

  std::vector<char> buffer(text.size());
  std::size_t length = 0;
  EXPECT_FALSE(vt::snapshot_export(e.terminal(), std::span(buffer).first(text.size() - 1), length));
  EXPECT_EQ(length, 0u);
  ASSERT_TRUE(vt::snapshot_export(e.terminal(), buffer, length));
  EXPECT_EQ(std::string_view(buffer.data(), length), text);
}

TEST(Checkpoint, BytesAProgramGaveAsTextAreWrittenAsUtf8) {
  // A working directory and a link that are not UTF-8: the text stays UTF-8 (a client takes it as
  // text) and replays to itself.
  Emulator e = testing::make_emulator(20, 4);
  e.feed("\x1b]7;file://h/\xff\xfe\x07\x1b]8;id=\xc3;http://\xff/\x1b\\x\x1b]8;;\x1b\\");
  auto s = e.snapshot_inner(true, false);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(core::is_valid_utf8(*s->checkpoint));
  EXPECT_NE(s->checkpoint->find("file://h/\ufffd\ufffd"), std::string::npos);
  expect_round_trip(e, "invalid bytes");
}

} // namespace
} // namespace terminal_engine

