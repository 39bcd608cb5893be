// Output a program may print, however hostile, leaves its terminal working: the text after it
// shows, and snapshots, checkpoints (bounded by the 16 MiB cap whatever the screens hold) and
// restores from them all succeed.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "terminal-engine/checkpoint.h"
#include "terminal-engine/tests/support/engine_test.h"
#include "terminal-engine/vt/tests/support/vt_test.h"

namespace terminal_engine {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

void feed_in_chunks(Emulator &e, std::string_view bytes) {
  constexpr std::size_t kChunk = 64 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk)
    e.feed(bytes.substr(at, kChunk));
}

// Everything a window and the host do with a terminal works: a snapshot with its cells (a dump)
// and its checkpoint, which rebuilds a terminal showing the same screen.
void expect_usable(Emulator &e, std::string_view shown) {
  auto snapshot = e.snapshot_inner(true, true);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message();
  ASSERT_TRUE(snapshot->checkpoint);
  EXPECT_LE(snapshot->checkpoint->size(), kCheckpointMaxBytes);
  EXPECT_NE(e.terminal().viewport_text().find(shown), std::string::npos);
  Emulator rebuilt = testing::make_emulator(e.size().cols, e.size().rows);
  ASSERT_TRUE(rebuilt.restore_checkpoint(*snapshot->checkpoint, e.size()).ok());
  EXPECT_EQ(rebuilt.terminal().viewport_text(), e.terminal().viewport_text());
}

TEST(OutputBounds, TenMillionCombiningMarksOnOneCell) {
  Emulator e = testing::make_emulator(80, 24);
  std::string output = "x" + repeat("\xcc\x81", 10'000'000) + "\r\nDONE\r\n";
  feed_in_chunks(e, output);
  output = {};
  const vt::RowView row = e.terminal().grid_row(0);
  ASSERT_TRUE(row.grapheme(0));
  EXPECT_EQ(row.grapheme(0)->size(), vt::kMaxGraphemeTail);
  expect_usable(e, "DONE");
  // The cell costs its bounded grapheme, not the marks sent: the whole terminal's text is small
  // and leaves nothing out.
  auto exported = export_checkpoint_cut(e.terminal(), 20);
  ASSERT_TRUE(exported.ok()) << exported.error().message();
  EXPECT_EQ(exported->fidelity, vt::Fidelity::full);
  EXPECT_LT(exported->text.size(), 64u * 1024);
}

TEST(OutputBounds, AMillionDistinctLinksThenOneThatResolves) {
  // Far more distinct links than the table holds, each on a line of its own that goes to the
  // history: the link printed after them still resolves, and so does its replay.
  Emulator e = testing::make_emulator(80, 24);
  std::string out;
  for (int i = 0; i < 1'000'000; ++i) {
    const std::string n = std::to_string(i);
    out += "\x1b]8;;https://example.com/" + n + "\x1b\\" + n + "\x1b]8;;\x1b\\\r\n";
    if (out.size() > (64u << 10)) e.feed(std::exchange(out, {}));
  }
  out += "\x1b]8;;https://example.com/last\x1b\\last\x1b]8;;\x1b\\\r\nDONE\r\n";
  e.feed(out);
  ASSERT_LE(e.terminal().links().size(), vt::LinkTable::kMaxLinks);
  ASSERT_LE(e.terminal().links().bytes(), vt::LinkTable::kMaxBytes);
  const auto uri_at = [](const vt::Terminal &t, std::uint16_t y) {
    return std::string(t.hyperlink_uri(*t.grid_ref(vt::Point{vt::PointSpace::active, 0, y})));
  };
  const std::uint16_t y = e.terminal().screen().cursor.y - 2;
  EXPECT_EQ(uri_at(e.terminal(), y), "https://example.com/last");
  EXPECT_EQ(uri_at(e.terminal(), y - 1), "https://example.com/999999");
  expect_usable(e, "DONE");
  auto snapshot = e.snapshot_inner(true, false);
  ASSERT_TRUE(snapshot.ok());
  Emulator rebuilt = testing::make_emulator(80, 24);
  ASSERT_TRUE(rebuilt.restore_checkpoint(*snapshot->checkpoint, e.size()).ok());
  EXPECT_EQ(uri_at(rebuilt.terminal(), y), "https://example.com/last");
}

// Screens whose every cell costs as much text as it can: a style of its own, a long link, a full
// grapheme of four-byte marks, alternating protection. Both screens are filled.
std::string costly_screens(std::uint16_t cols, std::uint16_t rows) {
  std::string out;
  for (int screen = 0; screen < 2; ++screen) {
    out += "\x1b[H";
    for (int i = 0; i < cols * rows; ++i) {
      const std::string n = std::to_string(i % 256);
      out += "\x1b[0;1;3;4:3;9;53;38;2;" + n + ";1;2;48;2;3;" + n + ";4;58;2;5;6;" + n + "m";
      out += "\x1b]8;id=" + std::string(200, 'a' + i % 2) + ";https://example.com/" +
             std::string(500, 'a' + i % 2) + "\x1b\\";
      out += i % 2 ? "\x1b[1\"q" : "\x1b[0\"q";
      out += "\xf0\x9d\x90\x80" + repeat("\xf0\x9d\x85\xa7", 15); // U+1D400, U+1D167
    }
    out += "\x1b]8;;\x1b\\\x1b[m\x1b[0\"q";
    if (screen == 0) out += "\x1b[?1049h";
  }
  return out;
}

TEST(OutputBounds, ScreensOverTheCapAreWrittenWithLessNotRefused) {
  Emulator e = testing::make_emulator(40, 10);
  e.feed(costly_screens(40, 10));
  const std::size_t whole = export_checkpoint_cut(e.terminal(), 20)->text.size();
  struct Case {
    std::size_t cap;
    vt::Fidelity fidelity;
  };
  // Each step leaves out several times what the next keeps.
  const std::vector<Case> cases = {
      {whole, vt::Fidelity::full},
      {whole / 3, vt::Fidelity::without_links},
      {whole / 12, vt::Fidelity::without_marks},
      {whole / 40, vt::Fidelity::without_styles},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cap);
    PageCache cache;
    for (bool cached : {false, true}) {
      auto exported = cached ? export_checkpoint_cut_cached(e.terminal(), 20, cache, c.cap)
                             : export_checkpoint_cut(e.terminal(), 20, c.cap);
      ASSERT_TRUE(exported.ok()) << exported.error().message();
      EXPECT_EQ(exported->fidelity, c.fidelity);
      EXPECT_LE(exported->text.size(), c.cap);
      EXPECT_LE(exported->rows, exported->tail);
      // The text left out is what the fidelity names, and nothing else.
      Emulator replay = testing::make_emulator(40, 10);
      ASSERT_TRUE(replay.restore_checkpoint(exported->text, e.size()).ok());
      for (vt::ScreenKind screen : {vt::ScreenKind::primary, vt::ScreenKind::alternate}) {
        const vt::RowView want = e.terminal().line(screen, 0);
        const vt::RowView got = replay.terminal().line(screen, 0);
        const auto *tail = got.grapheme(3);
        EXPECT_EQ(got.cell(3).codepoint(), want.cell(3).codepoint());
        EXPECT_EQ(got.cell(3).is_protected(), want.cell(3).is_protected());
        EXPECT_EQ(tail != nullptr, c.fidelity < vt::Fidelity::without_marks);
        EXPECT_EQ(got.cell(3).link != 0, c.fidelity < vt::Fidelity::without_links);
        EXPECT_EQ(replay.terminal().styles().get(got.cell(3).style),
                  c.fidelity < vt::Fidelity::without_styles
                      ? e.terminal().styles().get(want.cell(3).style)
                      : vt::Style{});
      }
    }
  }
  // Below what even the plainest text takes, the export fails rather than cut the screens.
  EXPECT_FALSE(export_checkpoint_cut(e.terminal(), 20, 4000).ok());
}

TEST(OutputBounds, TheLargestScreensFitTheCapWithoutStyles) {
  // Without styles a cell costs at most a few bytes, so that a terminal of the largest size, both
  // screens full of the costliest cells, fits the cap with room for what else the text holds (a
  // working directory of up to 1 MiB, the palette, the tab stops).
  constexpr std::uint16_t cols = 60, rows = 20;
  Emulator e = testing::make_emulator(cols, rows);
  e.feed(costly_screens(cols, rows));
  Emulator blank = testing::make_emulator(cols, rows);
  blank.feed("\x1b[?1049h");
  auto text_of = [](const vt::Terminal &t) {
    std::string text;
    vt::SnapshotWriter writer([&](std::string_view bytes) {
      text += bytes;
      return true;
    });
    vt::SnapshotContentOptions options;
    options.fidelity = vt::Fidelity::without_styles;
    EXPECT_TRUE(vt::snapshot_write(t, writer, options) && writer.finish());
    return text;
  };
  const double per_cell =
      double(text_of(e.terminal()).size() - text_of(blank.terminal()).size()) / (2.0 * cols * rows);
  EXPECT_LE(per_cell * 2 * 1000 * 500 + (1u << 20) + 64 * 1024, double(kCheckpointMaxBytes))
      << per_cell << " bytes a cell";
}

TEST(OutputBounds, ADumpHoldsOneCopyOfEachLink) {
  // Two long links alternating cell by cell: every run is a link of its own, all sharing the two
  // texts.
  Emulator e = testing::make_emulator(80, 4);
  const std::string a = "https://a.example/" + std::string(4000, 'a');
  const std::string b = "https://b.example/" + std::string(4000, 'b');
  std::string out;
  for (int i = 0; i < 4 * 80; ++i)
    out += "\x1b]8;;" + (i % 2 ? b : a) + "\x1b\\x";
  e.feed(out);
  auto snapshot = e.snapshot_inner(false, true);
  ASSERT_TRUE(snapshot.ok());
  const auto &links = snapshot->links.hyperlinks;
  ASSERT_EQ(links.size(), 4u * 80);
  std::set<const std::string *> texts;
  for (const auto &link : links) {
    EXPECT_EQ(*link.uri, link.start_col % 2 ? b : a);
    texts.insert(link.uri.get());
  }
  EXPECT_EQ(texts.size(), 2u);
}

TEST(OutputBounds, ACachedCheckpointFollowsLinksTakenOffTheHistory) {
  // Long links fill the table's bytes while the history holds them: the oldest are taken off
  // their rows, in pages whose text a cache holds, which must not stand for them any more.
  Emulator e = testing::make_emulator(20, 5);
  e.set_page_cache(true);
  auto links = [](int first, int count) {
    std::string out;
    for (int i = first; i < first + count; ++i)
      out += "\x1b]8;;u:" + std::string(8000, 'p') + std::to_string(i) + "\x1b\\" +
             std::to_string(i) + "\x1b]8;;\x1b\\\r\n";
    return out;
  };
  e.feed(links(0, 100) + repeat("plain\r\n", 2000));
  ASSERT_GT(e.terminal().screen().history().pages().size(), 2u);
  ASSERT_TRUE(e.snapshot_inner(true, false).ok());
  e.feed(links(100, 500));
  EXPECT_EQ(e.terminal().links().get(e.terminal().grid_row(3).cell(0).link)->uri(),
            "u:" + std::string(8000, 'p') + "599");
  const std::string cached = *e.snapshot_inner(true, false)->checkpoint;
  EXPECT_GT(e.page_cache()->size(), 0u);
  e.set_page_cache(false);
  EXPECT_TRUE(cached == *e.snapshot_inner(true, false)->checkpoint);
  // The oldest links are gone from the text, the newest are there.
  EXPECT_EQ(cached.find("u:" + std::string(8000, 'p') + "0\x1b"), std::string::npos);
  EXPECT_NE(cached.find("u:" + std::string(8000, 'p') + "599\x1b"), std::string::npos);
}

} // namespace
} // namespace terminal_engine
