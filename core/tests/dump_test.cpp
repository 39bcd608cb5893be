#include "core/shared/dump.h"

#include <gtest/gtest.h>

namespace core::shared::dump {
namespace {

using terminal::Cell;
using terminal::TerminalSnapshot;

// A snapshot whose rows hold the given texts, one cell per character, padded with blanks.
TerminalSnapshot screen(std::vector<std::string> rows, std::uint16_t cols,
                        std::vector<std::uint16_t> wrapped = {}) {
  TerminalSnapshot s;
  s.size = {cols, static_cast<std::uint16_t>(rows.size()), 9, 18};
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < cols; ++c) {
      Cell cell;
      if (c < row.size()) cell.text = std::string(1, row[c]);
      s.cells.push_back(cell);
    }
  }
  s.links.wrapped_rows = std::move(wrapped);
  return s;
}

TEST(DumpText, LeadingEmptyRowsAddNothing) {
  EXPECT_EQ(text(screen({"", "", "ab", ""}, 4)), "ab\n");
}

TEST(DumpText, SoftWrapKeepsTheBlankAtTheWrap) {
  // "hello " fills the first row exactly and the line goes on: the space is a real character.
  EXPECT_EQ(text(screen({"hello ", "world"}, 6, {0})), "hello world");
  // Without the wrap, trailing blanks go.
  EXPECT_EQ(text(screen({"hello ", "world"}, 6)), "hello\nworld");
}

TEST(DumpText, WideCharacterShownOnce) {
  TerminalSnapshot s = screen({"a  "}, 3);
  s.cells[1].text = "漢";
  s.cells[1].width = 2;
  s.cells[2].text = "";
  s.cells[2].width = 0;
  EXPECT_EQ(text(s), "a漢");
  EXPECT_EQ(html(s), "<pre style=\"font-family:monospace;white-space:pre-wrap;margin:0\">"
                     "<span style=\"color:#abb2bf;background:#282c34\">a漢</span></pre>");
}

TEST(DumpText, ShortCellListEndsRowsEarly) {
  TerminalSnapshot s = screen({"abc", "def"}, 3);
  s.cells.resize(4);
  EXPECT_EQ(text(s), "abc\nd");
  s.cells.clear();
  EXPECT_EQ(text(s), "");
  EXPECT_EQ(html(s), "<pre style=\"font-family:monospace;white-space:pre-wrap;margin:0\">"
                     "<br></pre>");
}

TEST(DumpHtml, RunsStylesAndEscaping) {
  TerminalSnapshot s = screen({"<&>", "xy", ""}, 3);
  s.cells[3].bold = s.cells[3].underline = s.cells[3].strikethrough = true;
  s.cells[4].fg = {255, 0, 16};
  s.cells[4].strikethrough = true;
  const std::string span = "<span style=\"color:#abb2bf;background:#282c34\">";
  EXPECT_EQ(html(s),
            "<pre style=\"font-family:monospace;white-space:pre-wrap;margin:0\">" + span +
                "&lt;&amp;&gt;</span><br>"
                "<span style=\"color:#abb2bf;background:#282c34;font-weight:bold;"
                "text-decoration:underline line-through\">x</span>"
                "<span style=\"color:#ff0010;background:#282c34;text-decoration:line-through\">"
                "y</span>" +
                span + " </span><br>" + span + "   </span></pre>");
}

TEST(DumpHtml, WrappedRowHasNoBreak) {
  const std::string out = html(screen({"ab", "cd"}, 2, {0}));
  EXPECT_EQ(out.find("<br>"), std::string::npos);
}

// A dump past its limit stops at the row that took it there: what it holds is never mistaken for
// the screen (it is longer than the limit), and building it costs no more than those rows.
TEST(DumpLimit, StopsAtTheRowThatPassesIt) {
  const TerminalSnapshot s = screen(std::vector<std::string>(100, "0123456789"), 10);
  const std::string whole_text = text(s);
  const std::string whole_html = html(s);
  EXPECT_EQ(text(s, whole_text.size()), whole_text);
  EXPECT_EQ(html(s, whole_html.size()), whole_html);
  for (const std::size_t limit : {std::size_t{0}, std::size_t{25}, std::size_t{500}}) {
    SCOPED_TRACE(limit);
    const std::string cut_text = text(s, limit);
    EXPECT_GT(cut_text.size(), limit);
    EXPECT_LE(cut_text.size(), limit + 11);
    EXPECT_TRUE(whole_text.starts_with(cut_text));
    const std::string cut_html = html(s, limit);
    EXPECT_GT(cut_html.size(), limit);
    EXPECT_LT(cut_html.size(), std::max<std::size_t>(limit, 65) + 100);
    EXPECT_TRUE(whole_html.starts_with(cut_html.substr(0, cut_html.size() - 6))); // "</pre>"
  }
}

} // namespace
} // namespace core::shared::dump
