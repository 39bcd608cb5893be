// What output can make a terminal hold is bounded, whatever a program prints: a cell keeps at
// most kMaxGraphemeCodepoints code points, the link table stays within its count and bytes while
// links in use keep working, the scrollback counts grapheme tails toward its limit, and saved
// titles are bounded in bytes, and so is the title.
#include <gtest/gtest.h>

#include <string>

#include "terminal-engine/vt/formatter.h"
#include "terminal-engine/vt/tests/support/vt_test.h"

namespace {

using vt::Point;
using vt::PointSpace;
using vt::testing::options;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::u32string cell_codepoints(const vt::Terminal& t, uint16_t x, uint16_t y) {
  return t.graphemes(*t.grid_ref(Point{PointSpace::active, x, y}));
}

std::u32string codepoints(char32_t base, char32_t mark, size_t marks) {
  return std::u32string(1, base) + std::u32string(marks, mark);
}

const std::string kAcute = "\xcc\x81";  // U+0301, combining
const std::string kZwj = "\xe2\x80\x8d";
const std::string kVs16 = "\xef\xb8\x8f";
const std::string kWoman = "\xf0\x9f\x91\xa9";  // U+1F469

struct GraphemeCase {
  const char* name;
  std::string input;      // printed at the top left of a 20 x 3 terminal
  std::u32string first;   // what cell (0, 0) holds
  uint16_t second_x;      // where the character after the grapheme went
  std::string mode = "";  // sent first
};

TEST(GraphemeBound, ACellKeepsAtMostSixteenCodePoints) {
  const std::vector<GraphemeCase> cases = {
      {"a few marks are all kept", "e" + repeat(kAcute, 3) + "z", codepoints(U'e', 0x301, 3), 1},
      {"fifteen marks fill the cell", "e" + repeat(kAcute, 15) + "z", codepoints(U'e', 0x301, 15),
       1},
      {"marks past fifteen are dropped", "e" + repeat(kAcute, 100000) + "z",
       codepoints(U'e', 0x301, 15), 1},
      {"and so while clustering graphemes", "e" + repeat(kAcute, 100000) + "z",
       codepoints(U'e', 0x301, 15), 1, "\x1b[?2027h"},
      {"a wide character's marks too", "\xe4\xb8\xad" + repeat(kAcute, 40) + "z",
       codepoints(0x4E2D, 0x301, 15), 2},
      {"a joined sequence longer than a cell keeps its width",
       kWoman + repeat(kZwj + kWoman, 12) + "z",
       [] {
         std::u32string s(1, 0x1F469);
         for (int i = 0; i < 12 && s.size() < 16; ++i) {
           s += char32_t{0x200D};
           if (s.size() < 16) s += char32_t{0x1F469};
         }
         return s;
       }(),
       2, "\x1b[?2027h"},
      {"a full cell is not widened by VS16", "\xe2\x9d\xa4" + repeat(kAcute, 15) + kVs16 + "z",
       codepoints(0x2764, 0x301, 15), 1, "\x1b[?2027h"},
  };
  for (const GraphemeCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(chunk);
      vt::Terminal t(options(20, 3));
      t.feed(c.mode);
      vt::testing::feed_chunked(t, c.input, chunk);
      EXPECT_EQ(cell_codepoints(t, 0, 0), c.first);
      EXPECT_EQ(t.grid_row(0).cell(c.second_x).codepoint(), U'z');
      EXPECT_EQ(t.screen().cursor.x, c.second_x + 1);
    }
  }
}

TEST(GraphemeBound, TheNextCellTakesMarksAgain) {
  vt::Terminal t(options(20, 3));
  t.feed("a" + repeat(kAcute, 50) + "b" + repeat(kAcute, 2) + "\r\nc" + repeat(kAcute, 20));
  EXPECT_EQ(cell_codepoints(t, 0, 0), codepoints(U'a', 0x301, 15));
  EXPECT_EQ(cell_codepoints(t, 1, 0), codepoints(U'b', 0x301, 2));
  EXPECT_EQ(cell_codepoints(t, 0, 1), codepoints(U'c', 0x301, 15));
}

// Full cells keep their bound wherever they go: scrolled into the history, copied by an edit,
// reflowed, replayed from the terminal's own text.
TEST(GraphemeBound, FullCellsStayFullThroughScrollingEditsAndReplay) {
  vt::Terminal t(options(10, 3));
  const std::string full = "x" + repeat(kAcute, 30);
  for (int row = 0; row < 6; ++row) t.feed(repeat(full, 10));  // three rows go to the history
  t.feed("\x1b[1;1H\x1b[2@");                                  // insert cells: tails move right
  const vt::History& history = t.screen().history();
  ASSERT_EQ(history.size(), 3u);
  for (size_t r = 0; r < t.total_rows(vt::ScreenKind::primary); ++r) {
    const vt::RowView row = t.line(vt::ScreenKind::primary, r);
    for (uint16_t x = 0; x < row.used; ++x)
      if (const auto* tail = row.grapheme(x)) EXPECT_LE(tail->size(), vt::kMaxGraphemeTail);
  }
  EXPECT_EQ(cell_codepoints(t, 2, 0), codepoints(U'x', 0x301, 15));

  vt::Terminal replay(options(10, 3));
  replay.feed(vt::format_vt(t));
  EXPECT_EQ(vt::testing::describe_state(replay), vt::testing::describe_state(t));

  t.resize({7, 3, 1, 1});
  EXPECT_EQ(cell_codepoints(t, 0, 2).size(), vt::kMaxGraphemeCodepoints);
}

TEST(GraphemeBound, TailsCountTowardTheHistoryLimit) {
  // Rows of cells with full tails: the history's bytes count the tails and stay within its limit,
  // so it keeps fewer such rows than plain ones.
  const size_t limit = 64 * 1024;
  vt::Terminal plain(options(40, 5, limit));
  vt::Terminal marked(options(40, 5, limit));
  for (int i = 0; i < 400; ++i) plain.feed(std::string(40, 'x') + "\r\n");
  const std::string marked_row = repeat("x" + repeat(kAcute, 15), 40) + "\r\n";
  for (int i = 0; i < 100; ++i) marked.feed(marked_row);
  for (const vt::Terminal* t : {&plain, &marked}) {
    const vt::History& h = t->screen().history();
    size_t bytes = 0;
    for (const auto& page : h.pages()) bytes += page->bytes();
    EXPECT_EQ(h.bytes(), bytes);
    EXPECT_LE(h.bytes(), limit);
    EXPECT_GT(h.size(), 0u);
  }
  EXPECT_LT(marked.screen().history().size(), plain.screen().history().size() / 4);
}

// A linked line shows its text and links to "u:" + padding + text: a link that survives must
// still be that line's own.
std::string linked(const std::string& text, size_t uri_padding) {
  return "\x1b]8;;u:" + std::string(uri_padding, 'p') + text + "\x1b\\" + text + "\x1b]8;;\x1b\\";
}

// Checks every linked cell of the primary screen against its line's text, and that each of the
// newest `newest` rows that shows text still has its link.
void check_links(const vt::Terminal& t, size_t uri_padding, size_t newest) {
  const vt::Screen& screen = t.screen(vt::ScreenKind::primary);
  const size_t total = t.total_rows(vt::ScreenKind::primary);
  size_t r = 0;
  auto check = [&](const vt::Cell* cells, uint16_t used) {
    std::string text;
    for (uint16_t x = 0; x < used; ++x) text += static_cast<char>(cells[x].codepoint());
    const vt::LinkId id = used > 0 ? cells[0].link : 0;
    if (id == 0) {
      EXPECT_TRUE(text.empty() || r + newest < total) << "a recent row lost its link: " << text;
    } else if (const auto* link = t.links().get(id); !link) {
      ADD_FAILURE() << "row " << r << " refers to a freed link";
    } else {
      EXPECT_EQ(link->uri(), "u:" + std::string(uri_padding, 'p') + text);
    }
    ++r;
  };
  for (const auto& page : screen.history().pages())
    for (uint32_t i = 0; i < page->size(); ++i)
      check(page->row(i), std::min(page->meta(i).used, page->cols()));
  for (uint16_t y = 0; y < screen.rows(); ++y) check(screen.row(y), screen.meta(y).used);
}

struct LinkCase {
  const char* name;
  int lines;
  size_t uri_padding;
  size_t scrollback;
};

TEST(LinkTable, ManyDistinctLinksKeepTheNewestWorkingWithinBothBounds) {
  const std::vector<LinkCase> cases = {
      // Far more than the table holds, each line in the history referring to its own.
      {"many short links", 70000, 0, 4 << 20},
      // Long URIs: the bytes fill before the count.
      {"long links", 300, vt::LinkTable::kMaxUriBytes - 8, 4 << 20},
      // Without a history every link but the visible ones is unused.
      {"no history", 100000, 0, 0},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    vt::Terminal t(options(20, 5, c.scrollback));
    std::string out;
    for (int i = 0; i < c.lines; ++i) {
      out += linked(std::to_string(i), c.uri_padding) + "\r\n";
      if (out.size() > (1u << 20)) t.feed(std::exchange(out, {}));
      ASSERT_LE(t.links().size(), vt::LinkTable::kMaxLinks);
      ASSERT_LE(t.links().bytes(), vt::LinkTable::kMaxBytes);
    }
    t.feed(out);
    // The link printed after all of them resolves; so do the recent lines'.
    t.feed(linked("last", c.uri_padding));
    EXPECT_EQ(t.hyperlink_uri(*t.grid_ref(Point{PointSpace::active, 0, 4})),
              "u:" + std::string(c.uri_padding, 'p') + "last");
    check_links(t, c.uri_padding, 100);
  }
}

TEST(LinkTable, LinksNoCellShowsAreCollected) {
  // One cell, linked over and over: the table holds the one link in use, not every link seen.
  vt::Terminal t(options(10, 2, 0));
  for (int i = 0; i < 70000; ++i)
    t.feed("\x1b[H\x1b]8;;u:" + std::to_string(i) + "\x1b\\x\x1b]8;;\x1b\\");
  EXPECT_EQ(t.hyperlink_uri(*t.grid_ref(Point{PointSpace::active, 0, 0})), "u:69999");
  EXPECT_LT(t.links().size(), vt::LinkTable::kMaxLinks / 2 + 10);
  t.feed(
      "\x1b"
      "c");
  EXPECT_EQ(t.links().size(), 0u);
  EXPECT_EQ(t.links().slots(), 1u);
}

TEST(LinkTable, ATooLongLinkIsNotTaken) {
  vt::Terminal t(options(30, 2));
  const std::string too_long(vt::LinkTable::kMaxUriBytes + 1, 'u');
  const std::string longest(vt::LinkTable::kMaxUriBytes, 'u');
  t.feed("\x1b]8;;https://a/\x1b\\a\x1b]8;;" + too_long + "\x1b\\b\x1b]8;;" + longest + "\x1b\\c" +
         "\x1b]8;id=" + std::string(vt::LinkTable::kMaxIdBytes + 1, 'i') + ";https://d/\x1b\\d");
  auto uri = [&](uint16_t x) {
    return std::string(t.hyperlink_uri(*t.grid_ref(Point{PointSpace::active, x, 0})));
  };
  EXPECT_EQ(uri(0), "https://a/");
  EXPECT_EQ(uri(1), "");  // unlinked, not the link before it
  EXPECT_EQ(uri(2), longest);
  EXPECT_EQ(uri(3), "");
}

TEST(LinkTable, FreedIdsAreGivenOutAgainAndTheSlotsShrink) {
  vt::LinkTable table;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(table.intern("https://x/" + std::to_string(i), ""));
  EXPECT_EQ(table.size(), 1000u);
  EXPECT_EQ(table.intern("https://x/7", ""), ids[7]);
  std::vector<bool> keep(table.slots(), false);
  keep[ids[3]] = keep[ids[10]] = true;
  table.release(keep);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.slots(), ids[10] + 1u);  // the free ids past the last kept one are gone
  EXPECT_EQ(table.get(static_cast<vt::LinkId>(ids[7])), nullptr);
  EXPECT_EQ(table.get(static_cast<vt::LinkId>(ids[3]))->uri(), "https://x/3");
  // A freed id below the last kept one comes back first; the kept ones stay as they were.
  EXPECT_EQ(table.intern("https://y/", ""), 1u);
  EXPECT_EQ(table.intern("https://x/3", ""), ids[3]);
  EXPECT_EQ(table.bytes(), vt::LinkTable::cost(std::string_view("https://x/3").size(), 0) +
                               vt::LinkTable::cost(std::string_view("https://x/10").size(), 0) +
                               vt::LinkTable::cost(std::string_view("https://y/").size(), 0));
}

TEST(TitleStack, SavedTitlesAreBoundedInBytes) {
  vt::Terminal t(options(20, 2));
  const std::string big(40 * 1024, 't');
  t.feed("\x1b]2;" + big + "\x07\x1b[22t\x1b[22t\x1b]2;small\x07\x1b[22t");
  ASSERT_EQ(t.title_stack().size(), 2u);  // the second big title did not fit
  EXPECT_EQ(t.title_stack()[0], big);
  EXPECT_EQ(t.title_stack()[1], "small");
}

struct TitleCase {
  const char* name;
  std::string title;  // set with OSC 2 on a terminal that keeps at most 10 bytes of a title
  std::string kept;
};

class TitleLimit : public ::testing::TestWithParam<TitleCase> {};

// A title past the limit is cut at the start of the character the limit falls in.
TEST_P(TitleLimit, KeepsWholeCharactersWithinTheLimit) {
  vt::TerminalOptions o = options(20, 2);
  o.max_title_bytes = 10;
  vt::Terminal t(o);
  t.feed("\x1b]2;" + GetParam().title + "\x07");
  EXPECT_EQ(t.title(), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Titles, TitleLimit,
    ::testing::Values(TitleCase{"AtTheLimit", "0123456789", "0123456789"},
                      TitleCase{"OneByteOver", "0123456789a", "0123456789"},
                      TitleCase{"TwoByteCharacterAcrossTheLimit", "012345678" + kAcute,
                                "012345678"},
                      TitleCase{"FourByteCharacterAcrossTheLimit", "0123456" + kWoman + "x",
                                "0123456"},
                      TitleCase{"FourByteCharacterEndingAtTheLimit", "012345" + kWoman + "x",
                                "012345" + kWoman},
                      TitleCase{"AMegabyteOfIt", repeat(kZwj, 330000), repeat(kZwj, 3)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
