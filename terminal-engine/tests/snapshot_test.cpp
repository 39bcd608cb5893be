#include <gtest/gtest.h>

#include "core/shared/dump.h"
#include "core/text/fit_text.h"
#include "terminal-engine/tests/support/engine_test.h"

namespace terminal_engine {
namespace snapshot_test {

using core::terminal::Cell;
using core::terminal::CursorShape;

Emulator make(std::uint16_t cols = 10, std::uint16_t rows = 3) {
  return testing::make_emulator(cols, rows);
}

TerminalSnapshot snap(Emulator& e, bool checkpoint = false, bool cells = true) {
  auto s = e.snapshot_inner(checkpoint, cells);
  EXPECT_TRUE(s.ok());
  return s.ok() ? std::move(s).value() : TerminalSnapshot{};
}

// A program's title of a megabyte, in characters of two and three bytes: the emulator keeps as
// much as a snapshot carries, cut between characters, and later output goes on as before.
TEST(Snapshot, ALongTitleIsCutBetweenCharactersToWhatASnapshotCarries) {
  Emulator e = make();
  std::string title;
  while (title.size() < 1000000) title += "\xc3\xa9\xe2\x82\xac"; // e acute, euro sign
  e.feed("\x1b]2;" + title + "\x07ok");
  const TerminalSnapshot s = snap(e);
  EXPECT_LE(s.title.size(), TerminalSnapshot::kMaxTitle);
  EXPECT_GT(s.title.size(), TerminalSnapshot::kMaxTitle - 3);
  EXPECT_TRUE(title.starts_with(s.title));
  EXPECT_TRUE(core::is_valid_utf8(s.title));
  EXPECT_EQ(s.cells[0].text, "o");
  EXPECT_TRUE(s.check_for_client().ok());

  // Invalid bytes become U+FFFD, three bytes each: the text a client gets stays within the limit.
  e.feed("\x1b]2;" + std::string(5000, '\xff') + "\x07");
  const TerminalSnapshot invalid = snap(e);
  EXPECT_LE(invalid.title.size(), TerminalSnapshot::kMaxTitle);
  EXPECT_TRUE(core::is_valid_utf8(invalid.title));
}

// A copy of the screen, made into cells later, shows what a snapshot with cells shows, whatever
// the screen holds; and output after the copy leaves the copy as it was.
TEST(ScreenCopy, ItsCellsAreTheSnapshotsCellsAsTheyWereWhenCopied) {
  struct Case {
    const char* name;
    std::string output;
  };
  const Case cases[] = {
      {"Blank", ""},
      {"StylesAndColours", "\x1b[1;3;4;9;31;42mab\x1b[0m\x1b[38;2;1;2;3;48;5;200mc\x1b[7md\x1b[2me"
                           "\x1b[0m\x1b[8mhid\x1b[0m\x1b]10;#102030\x07f"},
      {"WideAndGraphemes", "\xe7\x95\x8c|e\xcc\x81\xcc\x82|\xf0\x9f\x91\xa9\xe2\x80\x8d"
                           "\xf0\x9f\x92\xbb|"},
      {"WrappedRowsAndReverseVideo", "\x1b[?5h0123456789abcdefghijklmnop\r\nq"},
      {"Links", "\x1b]8;;https://x\x1b\\ab\x1b]8;;\x1b\\c"},
      // A column's cell as the row above's, with and without a grapheme tail, in another style.
      {"RepeatedDownAColumn",
       "e\xcc\x81" "ab\r\neab\r\ne\x1b[31mab\x1b[0m\r\ne\xcc\x81" "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator e = make(10, 4);
    e.feed(c.output);
    const ScreenCopy copy = e.screen_copy();
    const TerminalSnapshot expected = snap(e);
    e.feed("\x1b[2J\x1b[Hlater");
    const TerminalSnapshot copied = copy.snapshot();
    EXPECT_EQ(copied.size, expected.size);
    EXPECT_EQ(copied.cells, expected.cells);
    EXPECT_EQ(copied.links.wrapped_rows, expected.links.wrapped_rows);
    // A dump reads the copy row by row, as it would read the snapshot.
    ScreenCopy::Rows rows(copy);
    EXPECT_EQ(core::shared::dump::text(rows), core::shared::dump::text(expected));
    EXPECT_EQ(core::shared::dump::html(rows), core::shared::dump::html(expected));
  }
}

// A copy made a row at a time is the screen of one moment: the screen as it was when nothing
// changed between the slices, else as it is after the change, never rows of both.
TEST(ScreenCopy, ACopyMadeInSlicesIsTheScreenOfOneMoment) {
  struct Case {
    const char* name;
    std::string between; // fed after the second slice
    std::optional<TerminalSize> resize;
  };
  const Case cases[] = {
      {"Unchanged", "", std::nullopt},
      {"OutputBetweenSlices", "\x1b[2J\x1b[H\x1b[31mnew\r\nrows\r\nhere", std::nullopt},
      {"ResizedBetweenSlices", "", TerminalSize{6, 3, 8, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator e = make(10, 4);
    e.feed("one\r\n\x1b[1mtwo\r\nthree\x1b[0m\r\n\xe7\x95\x8c" "four");
    ScreenCopier copier(e);
    EXPECT_FALSE(copier.copy_slice(e, 1));
    EXPECT_FALSE(copier.copy_slice(e, 1));
    if (!c.between.empty()) e.feed(c.between);
    if (c.resize) ASSERT_TRUE(e.resize(*c.resize).ok());
    const TerminalSnapshot expected = snap(e);
    int slices = 0;
    while (!copier.copy_slice(e, 1)) ++slices;
    EXPECT_LE(slices, expected.size.rows);
    const TerminalSnapshot copied = std::move(copier).take().snapshot();
    EXPECT_EQ(copied.size, expected.size);
    EXPECT_EQ(copied.cells, expected.cells);
  }
}

TEST(Snapshot, WithoutCellsKeepsTheRest) {
  Emulator e = make();
  e.feed("\x1b]2;build\x07hi\x1b]8;;https://x\x1b\\ab\x1b]8;;\x1b\\");
  const TerminalSnapshot s = snap(e, false, false);
  EXPECT_TRUE(s.cells.empty());
  EXPECT_TRUE(s.links.hyperlinks.empty());
  EXPECT_EQ(s.title, "build");
  EXPECT_EQ(s.cursor.col, 4);
  EXPECT_TRUE(s.cursor.visible);
  EXPECT_TRUE(s.color_origins.has_value());
  EXPECT_EQ(s.terminal_background, core::terminal::kDefaultBackground);
  EXPECT_EQ(s.checkpoint, nullptr);
  EXPECT_EQ(s.size, (TerminalSize{10, 3, 8, 16}));

  const TerminalSnapshot with = snap(e, true, true);
  ASSERT_TRUE(with.checkpoint);
  EXPECT_TRUE(with.checkpoint->starts_with("\x1b"
                                           "c"));
  EXPECT_EQ(with.cells.size(), 30u);
}

TEST(Snapshot, WideAndBlankCells) {
  Emulator e = make();
  e.feed("\xe4\xb8\xad");
  const TerminalSnapshot s = snap(e);
  EXPECT_EQ(s.cells[0].text, "\xe4\xb8\xad");
  EXPECT_EQ(s.cells[0].width, 2);
  EXPECT_EQ(s.cells[1].text, "");
  EXPECT_EQ(s.cells[1].width, 0);
  EXPECT_EQ(s.cells[2], Cell::default_cell());
}

TEST(Snapshot, InverseFaintAndProgramColours) {
  Emulator e = make();
  e.feed("\x1b[7mi\x1b[0m\x1b[2;38;2;200;0;0mf\x1b[0m\x1b[1;3;4;9mx\x1b[0m\x1b[8;4mh");
  const TerminalSnapshot s = snap(e);
  EXPECT_EQ(s.cells[0].fg, core::terminal::kDefaultBackground);
  EXPECT_EQ(s.cells[0].bg, core::terminal::kDefaultForeground);
  EXPECT_EQ(s.cells[0].default_colors, 0);
  const auto bg = core::terminal::kDefaultBackground;
  EXPECT_EQ(s.cells[1].fg, (core::terminal::Rgb{static_cast<std::uint8_t>((200 + bg[0]) / 2),
                                                static_cast<std::uint8_t>(bg[1] / 2),
                                                static_cast<std::uint8_t>(bg[2] / 2)}));
  EXPECT_EQ(s.cells[1].default_colors, core::terminal::kDefaultBg);
  EXPECT_TRUE(s.cells[2].bold && s.cells[2].italic && s.cells[2].underline &&
              s.cells[2].strikethrough);
  // Invisible text shows as a blank and drops its underline.
  EXPECT_EQ(s.cells[3].text, " ");
  EXPECT_FALSE(s.cells[3].underline);

  // A program's own default background clears the default bit of every cell.
  e.feed("\x1b]11;#010203\x07");
  const TerminalSnapshot changed = snap(e);
  EXPECT_EQ(changed.cells[9].default_colors, core::terminal::kDefaultFg);
  EXPECT_EQ(changed.cells[9].bg, (core::terminal::Rgb{1, 2, 3}));
  EXPECT_EQ(changed.color_origins->overrides, core::terminal::kProgramSetBackground);
}

// Reverse video (a visual bell's flash) swaps the colours of every cell, inverse ones back.
TEST(Snapshot, ReverseVideoSwapsEveryCell) {
  Emulator e = make();
  e.feed("p\x1b[7mi\x1b[0m\x1b[31;42mr\x1b[0m\x1b[2;38;2;200;0;0mf");
  const TerminalSnapshot plain = snap(e);
  e.feed("\x1b[?5h");
  const TerminalSnapshot flash = snap(e);
  ASSERT_EQ(flash.cells.size(), plain.cells.size());
  for (std::size_t i = 0; i < plain.cells.size(); ++i) {
    if (i == 3) continue; // faint mixes its colours: checked below
    EXPECT_EQ(flash.cells[i].fg, plain.cells[i].bg) << i;
    EXPECT_EQ(flash.cells[i].bg, plain.cells[i].fg) << i;
  }
  EXPECT_EQ(flash.cells[3].bg, (core::terminal::Rgb{200, 0, 0}));
  EXPECT_EQ(flash.cells[0].default_colors, 0);
  EXPECT_EQ(flash.terminal_background, core::terminal::kDefaultForeground);

  e.feed("\x1b[?5l");
  const TerminalSnapshot back = snap(e);
  EXPECT_EQ(back.cells, plain.cells);
  EXPECT_EQ(back.terminal_background, core::terminal::kDefaultBackground);
}

TEST(Snapshot, HyperlinksAndWrappedRows) {
  Emulator e = make();
  e.feed("\x1b]8;;https://a\x1b\\abc\x1b]8;;\x1b\\-\x1b]8;;https://a\x1b\\d\x1b]8;;\x1b\\xxxxxyy");
  const TerminalSnapshot s = snap(e);
  ASSERT_EQ(s.links.hyperlinks.size(), 2u);
  EXPECT_EQ(*s.links.hyperlinks[0].uri, "https://a");
  EXPECT_EQ(s.links.hyperlinks[0].start_col, 0);
  EXPECT_EQ(s.links.hyperlinks[0].end_col, 2);
  EXPECT_EQ(s.links.hyperlinks[1].start_col, 4);
  EXPECT_EQ(s.links.wrapped_rows, std::vector<std::uint16_t>{0});
}

TEST(Snapshot, CursorStyleAndPlace) {
  Emulator e = make();
  EXPECT_TRUE(snap(e, false, false).cursor.default_style);
  e.feed("\x1b[5 q");
  auto s = snap(e, false, false);
  EXPECT_FALSE(s.cursor.default_style);
  EXPECT_EQ(s.cursor.shape, CursorShape::Beam);
  EXPECT_TRUE(s.cursor.blinking);
  e.feed("\x1b[0 q");
  EXPECT_TRUE(snap(e, false, false).cursor.default_style);

  // Scrolled back far enough, the cursor is below the viewport.
  for (int i = 0; i < 10; ++i)
    e.feed("line\r\n");
  ASSERT_TRUE(e.encode_input(core::terminal::ScrollInput{5}).ok());
  s = snap(e, false, false);
  EXPECT_EQ(s.scrollback_offset, 5u);
  EXPECT_EQ(s.scrollback_total, 8u);
  EXPECT_EQ(s.cursor.col, 0);
  EXPECT_EQ(s.cursor.row, 0);
  EXPECT_FALSE(s.cursor.visible);
}

} // namespace snapshot_test
} // namespace terminal_engine
