// Cursor movement and editing sequences on small screens: each case is an input, the screen it
// leaves and the cursor position; every case also holds when fed one byte at a time.
#include <gtest/gtest.h>

#include "terminal-engine/vt/tests/support/vt_test.h"

namespace screen_ops_test {

using vt::testing::lines;
using vt::testing::options;

// The cursor position is zero-based, while positions inside the sequences are one-based:
// "\x1b[3;3H" means x 2, y 2.
struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> screen;
  uint16_t x, y;
  uint16_t cols = 10, rows = 5;
};

// Blank rows at the end are left out, so {} is an empty screen and {"", "X"} has its text on the
// second row. In the margin scroll case, rows 1 and 2 and columns 2 and 3 form the region, so the
// line feed moves just "56" up: "0123" over "4567" becomes "0563" over "4  7". For rep, "x" and 12
// repeats make 13 letters, 10 on the first row and 3 on the second.
const std::vector<Case> kCases = {
    {"print and wrap", "0123456789ab", {"0123456789", "ab"}, 2, 1},
    {"pending wrap at last column", "0123456789", {"0123456789"}, 9, 0},
    {"cr lf", "ab\r\ncd", {"ab", "cd"}, 2, 1},
    {"lf keeps column", "ab\ncd", {"ab", "  cd"}, 4, 1},
    {"lnm makes lf a newline", "\x1b[20hab\ncd", {"ab", "cd"}, 2, 1},
    {"backspace", "abc\b\bX", {"aXc"}, 2, 0},
    {"backspace at margin stays", "\bX", {"X"}, 1, 0},
    {"tab stops", "a\tb", {"a       b"}, 9, 0},
    {"tab clamps at right edge", "\t\t\tX", {"         X"}, 9, 0},
    {"hts and tbc", "\x1b[3g\x1b[4G\x1bH\rA\tB", {"A  B"}, 4, 0},
    {"cbt", "\x1b[10G\x1b[Zx", {"        x"}, 9, 0},
    {"cup is one-based and clamps", "\x1b[2;3HX\x1b[99;99HY", {"", "  X", "", "", "         Y"}, 9, 4},
    {"cuu cud cuf cub", "\x1b[3;3H\x1b[AA\x1b[2BB\x1b[3CC\x1b[9DD",
     {"", "  A", "", "D  B   C"}, 1, 3},
    {"cnl cpl", "ab\x1b[2Ecd\x1b[Fef", {"ab", "ef", "cd"}, 2, 1},
    {"cha vpa hpr vpr", "\x1b[5GA\x1b[3dB\x1b[2aC\x1b[eD", {"    A", "", "     B  C", "         D"}, 9, 3},
    {"ed below", "aaaaa\r\nbbbbb\r\nccccc\x1b[2;3H\x1b[J", {"aaaaa", "bb"}, 2, 1},
    {"ed above", "aaaaa\r\nbbbbb\r\nccccc\x1b[2;3H\x1b[1J", {"", "   bb", "ccccc"}, 2, 1},
    {"ed all", "aaaaa\r\nbbbbb\x1b[2J", {}, 5, 1},
    {"el right left all", "abcdef\x1b[4G\x1b[K\r\nabcdef\x1b[3G\x1b[1K\r\nabc\x1b[2K",
     {"abc", "   def"}, 3, 2},
    {"ich", "abcdef\x1b[2G\x1b[2@", {"a  bcdef"}, 1, 0},
    {"dch", "abcdef\x1b[2G\x1b[2P", {"adef"}, 1, 0},
    {"ech", "abcdef\x1b[2G\x1b[3X", {"a   ef"}, 1, 0},
    {"il", "a\r\nb\r\nc\x1b[2H\x1b[L", {"a", "", "b", "c"}, 0, 1},
    {"dl", "a\r\nb\r\nc\x1b[1H\x1b[M", {"b", "c"}, 0, 0},
    {"su sd", "a\r\nb\r\nc\x1b[S\x1b[2T", {"", "", "b", "c"}, 1, 2},
    {"rep", "ab\x1b[3b", {"abbbb"}, 5, 0},
    {"rep wraps", "x\x1b[12b", {"xxxxxxxxxx", "xxx"}, 3, 1},
    {"decaln", "\x1b#8", {"EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE"}, 0, 0},
    {"index and reverse index", "a\x1b" "Db\x1bMc\x1b" "Ed", {"a c", "db"}, 1, 1},
    {"ri at top scrolls down", "a\x1bM\x1bMb", {" b", "", "a"}, 2, 0},
    {"scroll at bottom", "1\r\n2\r\n3\r\n4\r\n5\r\n6", {"2", "3", "4", "5", "6"}, 1, 4},
    {"scroll region", "\x1b[2;3r\x1b[2H1\r\n2\r\n3\r\n4", {"", "3", "4"}, 1, 2},
    {"cursor below region moves to last row", "\x1b[1;2r\x1b[4H\n\n\nX", {"", "", "", "", "X"}, 1, 4},
    {"origin mode", "\x1b[2;4r\x1b[?6h\x1b[HA\x1b[9;1HB", {"", "A", "", "B"}, 1, 3},
    {"left right margins", "\x1b[?69h\x1b[3;6s\x1b[1;3Habcdefgh", {"  abcd", "  efgh"}, 5, 1},
    {"lr margin scroll", "0123\r\n4567\x1b[?69h\x1b[2;3s\x1b[1;2r\x1b[2;2H\n",
     {"0563", "4  7"}, 1, 1},
    {"autowrap off overwrites last column", "\x1b[?7l0123456789abc", {"012345678c"}, 9, 0},
    {"insert mode", "abc\x1b[4h\x1b[1GXY", {"XYabc"}, 2, 0},
    {"decsc decrc", "ab\x1b" "7\x1b[3;3Hx\x1b" "8y", {"aby", "", "  x"}, 3, 0},
    {"scosc scorc", "ab\x1b[s\x1b[3;3Hx\x1b[uy", {"aby", "", "  x"}, 3, 0},
    {"dec special graphics", "\x1b(0lqk\x1b(Bq", {"\u250c\u2500\u2510q"}, 4, 0},
    {"shift out to g1", "\x1b)0a\x0eq\x0fq", {"a\u2500q"}, 3, 0},
    {"single shift", "\x1b*0\x1bNqq", {"\u2500q"}, 2, 0},
    {"wide characters", "a\u4e2db", {"a\u4e2db"}, 4, 0},
    {"wide at last column wraps", "012345678\u4e2d", {"012345678", "\u4e2d"}, 2, 1},
    {"overwriting half a wide char", "\u4e2d\u4e2d\x1b[2Gx", {" x\u4e2d"}, 2, 0},
    {"text over the left half of a wide char", "\u4e2d\u4e2d\x1b[3Gxy", {"\u4e2dxy"}, 4, 0},
    {"text after a combining mark", "e\u0301\x1b[1Gab", {"ab"}, 2, 0},
    {"wide character over the halves of two", "\u4e2d\u4e2d\x1b[2G\u4e8c", {" \u4e8c"}, 3, 0},
    {"narrow letter over a wide character", "\u4e2d\x1b[1G\u00e9\u00e8", {"\u00e9\u00e8"}, 2, 0},
    {"letter over a combining mark", "e\u0301\x1b[1G\u00e9", {"\u00e9"}, 1, 0},
    {"wide character over a combining mark", "ae\u0301\x1b[2G\u4e2d", {"a\u4e2d"}, 3, 0},
    {"combining mark joins its base", "e\u0301x", {"e\u0301x"}, 2, 0},
    {"emoji is wide", "\U0001F600x", {"\U0001F600x"}, 3, 0},
    {"hidden cursor and soft reset", "\x1b[?25l\x1b[2;3r\x1b[!pA", {"A"}, 1, 0},
    {"alternate screen 1049", "main\x1b[?1049halt\x1b[?1049l!", {"main!"}, 5, 0},
    {"alternate screen 1047 clears on leave", "m\x1b[?1047hA\x1b[?1047l\x1b[?47h", {}, 2, 0},
    {"ris", "abc\x1b[?6h\x1b" "c", {}, 0, 0},
    {"decic decdc", "abcd\r\nefgh\x1b[?69h\x1b[1;2H\x1b['}\x1b[2;3H\x1b['~",
     {"a cd", "e gh"}, 2, 1},
    {"bce: erase takes the background", "\x1b[41m\x1b[2J\x1b[m", {}, 0, 0},
};

TEST(ScreenOps, Table) {
  for (const auto& c : kCases) {
    // Each case runs whole and then byte by byte, so a shortcut for complete sequences must agree
    // with the state machine.
    for (size_t chunk : {c.input.size(), size_t{1}}) {
      vt::Terminal t(options(c.cols, c.rows));
      // The maximum keeps the chunk size from being 0 should a case have an empty input.
      vt::testing::feed_chunked(t, c.input, std::max<size_t>(chunk, 1));
      EXPECT_EQ(lines(t), c.screen) << c.name << " (chunk " << chunk << ")";
      EXPECT_EQ(t.screen().cursor.x, c.x) << c.name;
      EXPECT_EQ(t.screen().cursor.y, c.y) << c.name;
    }
  }
}

TEST(ScreenOps, EraseUsesCurrentBackground) {
  vt::Terminal t(options(10, 3));
  t.feed("\x1b[44m\x1b[2K");
  // Column 9 was never written to, yet it has the colour: an erase paints cells that hold no text.
  EXPECT_EQ(vt::testing::style_at(t, 9, 0).bg, vt::Color::palette_index(4));
  // The row below shows that the colour goes to the erased cells and is not spread over the
  // screen.
  EXPECT_TRUE(vt::testing::style_at(t, 0, 1).bg.is_none());
}

TEST(ScreenOps, ScrolledInRowsAreBlankWithTheCurrentBackground) {
  // Row storage is reused as rows scroll: a row brought in must carry nothing of its past (text,
  // combining marks, wrap flags) and take the background colour set at the time of the scroll.
  struct Case {
    const char* name;
    std::string input;
    // Zero-based, unlike the rows in the input.
    uint16_t row;  // the row brought in
  };
  // The 11 columns of text in each input wrap on a 10-column screen, so the wrap flags are in use
  // before the scroll. The expected row depends on the direction: a region of rows 2 to 4 gains
  // index 3 when it scrolls up and index 1 when it scrolls down. Scrolling five rows up by three
  // brings in indexes 2 to 4, and the first of them is checked.
  const std::vector<Case> cases = {
      {"line feed at the bottom", "e\u0301abcdefghij\x1b[5H\x1b[44m\n", 4},
      {"line feed in a region", "\x1b[2;4re\u0301abcdefghij\x1b[4H\x1b[44m\n", 3},
      {"three lines up", "e\u0301abcdefghij\x1b[44m\x1b[3S", 2},
      {"reverse index at the top", "\x1b[5He\u0301abcdefghij\x1b[H\x1b[44m\x1bM", 0},
      {"reverse index in a region", "\x1b[4He\u0301abcdefghij\x1b[2;4r\x1b[2H\x1b[44m\x1bM", 1},
  };
  for (const auto& c : cases) {
    vt::Terminal t(options(10, 5));
    // Fill every row first, so that whichever storage comes back has held text and a mark.
    for (int y = 0; y < 5; ++y) t.feed("\x1b[" + std::to_string(y + 1) + "He\u0301xyz");
    // Several of the inputs print at once and count on starting from the top left.
    t.feed("\x1b[H");
    t.feed(c.input);
    EXPECT_EQ(vt::testing::row_text(t, c.row), "") << c.name;
    auto row = t.grid_row(c.row);
    // Both flags are checked, since a stale one would join the blank row to a neighbour when lines
    // are rewrapped or copied.
    EXPECT_FALSE(row.flags & (vt::row_flag::wrapped | vt::row_flag::wrap_continuation)) << c.name;
    for (uint16_t x = 0; x < 10; ++x) {
      // Checked over the full width: the colour has to cover columns where nothing was written.
      EXPECT_EQ(vt::testing::style_at(t, x, c.row).bg, vt::Color::palette_index(4)) << c.name;
      EXPECT_EQ(row.grapheme(x), nullptr) << c.name;
    }
    // Text written there afterwards stands alone, with only its own marks.
    t.feed("\x1b[" + std::to_string(c.row + 1) + ";1H\x1b[mq\u0300");
    EXPECT_EQ(vt::testing::row_text(t, c.row), "q\u0300") << c.name;
  }
}

TEST(ScreenOps, SoftWrapMarksRows) {
  vt::Terminal t(options(5, 3));
  t.feed("abcdefg\r\nxy");
  // Seven letters on five columns: row 0 runs on, row 1 is its continuation and ends with a real
  // line break. The two flags are separate, and a row in the middle of a long line would need
  // both.
  EXPECT_TRUE(t.grid_row(0).wrapped());
  EXPECT_TRUE(t.grid_row(1).flags & vt::row_flag::wrap_continuation);
  EXPECT_FALSE(t.grid_row(1).wrapped());
}

TEST(ScreenOps, ProtectedCellsSurviveSelectiveErase) {
  vt::Terminal t(options(10, 2));
  // Protection is on for "b" and "c" alone, so the selective erase removes "a" and "d" and leaves
  // the two in their columns.
  t.feed("a\x1b[1\"qbc\x1b[0\"qd\x1b[?2K");
  EXPECT_EQ(vt::testing::row_text(t, 0), " bc");
  t.feed("\x1b[2K");
  EXPECT_EQ(vt::testing::row_text(t, 0), "");  // DECSCA protects only from selective erase
  // "p" is written between the start and end of the guarded area and "q" after it, so an ordinary
  // erase takes only the "q".
  t.feed("\r\x1bVp\x1bWq\x1b[2K");
  EXPECT_EQ(vt::testing::row_text(t, 0), "p");  // SPA/EPA protect from every erase
}

TEST(ScreenOps, GraphemeClusteringJoinsEmojiSequences) {
  vt::Terminal t(options(10, 2));
  std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  // Mode 2027 turns clustering on. Without it the joined sequence would not be treated as one
  // character.
  t.feed("\x1b[?2027h" + family + "x");
  EXPECT_EQ(vt::testing::row_text(t, 0), family + "x");
  // The whole family takes two columns and "x" the third.
  EXPECT_EQ(t.screen().cursor.x, 3);
  // VS16 turns a text-default emoji wide under clustering.
  t.feed("\r\n\u2764\uFE0Fy");
  EXPECT_EQ(t.grid_row(1).cell(0).wide(), vt::Wide::wide);
  // The heart counts as two columns because of the selector after it, so "y" is at column 2 and
  // the cursor at 3.
  EXPECT_EQ(t.screen().cursor.x, 3);
}

// Cursor positioning of up to three digits a parameter is read by hand when it lies whole in a
// write; every other shape of it takes the general path. Both must land where the state machine
// (one byte at a time) puts the cursor, including defaults, clamping and origin mode.
TEST(ScreenOps, CursorPositionReadWholeMatchesByteByByte) {
  // Forms within the short path and just outside it: omitted and zero values, leading zeros,
  // values past the edge, four digits, one or three parameters, a marker, an intermediate and a
  // colon.
  const char* const kForms[] = {
      "3;4H",   "0;0H",  ";5H",   "5;H",   "1;1H",    "99;999H", "999;1H",  "1234;2H",
      "2;1234H", "2;3;4H", "H",    "7H",    "12;003H", "?2;3H",   "2;3 H",   "2:3H",
  };
  // The prefixes change where a position lands: no mode, origin mode with a region of rows 2 to 4,
  // and origin mode with left and right margins.
  for (const char* prefix : {"", "\x1b[?6h\x1b[2;4r", "\x1b[?69h\x1b[3;7s\x1b[?6h"}) {
    for (const char* form : kForms) {
      // Each form is used twice, once with a letter after it and once with another positioning
      // sequence right behind it. The 11 characters at the end start in the second column, so
      // without margins they run past the edge and wrap from a position that was just set.
      const std::string input = std::string(prefix) + "ab\x1b[" + form + "X" + "\x1b[" + form +
                                "\x1b[2;2HYZ.........";
      // The last argument turns scrollback off, so the comparison is about the screen.
      vt::Terminal whole(options(10, 5, 0));
      vt::Terminal bytes(options(10, 5, 0));
      whole.feed(input);
      vt::testing::feed_chunked(bytes, input, 1);
      // The description of the whole state is compared, so a difference other than the cursor
      // position also fails the test.
      EXPECT_EQ(vt::testing::describe_state(whole), vt::testing::describe_state(bytes))
          << prefix << " / " << form;
    }
  }
}

}  // namespace screen_ops_test
