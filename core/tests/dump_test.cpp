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

} // namespace
} // namespace core::shared::dump
