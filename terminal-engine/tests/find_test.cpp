/*
 * Checks text search on two levels. search::Query finds hits in a plain string, and Emulator::find
 * runs a query over the terminal's text, including its history, leaving the result in the search
 * status that later snapshots carry. The selected match lives on between find calls, so the order
 * of steps matters within a test, until Close removes the search.
 */
#include <gtest/gtest.h>

#include "terminal-engine/tests/support/engine_test.h"

namespace terminal_engine {
namespace find_test {

using core::terminal::FindRequest;
using core::terminal::FindStep;

Emulator make(std::uint16_t cols = 10, std::uint16_t rows = 4) {
  return testing::make_emulator(cols, rows);
}

// A missing search status fails the expectation, and value_or then hands back a default one, so
// the caller can go on without reading an empty optional.
core::terminal::TerminalSearchStatus status(Emulator& e) {
  auto s = e.snapshot_inner(false, true);
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(s->search.has_value());
  return s->search.value_or(core::terminal::TerminalSearchStatus{});
}

// Lines the view is scrolled back from the live screen; 0 means the live screen itself.
std::uint64_t offset(Emulator& e) { return e.snapshot_inner(false, false)->scrollback_offset; }

TEST(SearchQuery, CaseRules) {
  // A query in lower case matches either case, while a capital makes the match exact: "foo" hits
  // three words, "Foo" just one.
  struct Case {
    std::string query;
    std::string text;
    std::size_t hits;
  } cases[] = {
      {"foo", "Foo FOO foo", 3},
      {"Foo", "Foo FOO foo", 1},
      {"\xc3\x9f",
       "STRASSE stra\xc3\x9f"
       "e",
       1}, // lowering is per character, no folding
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", 1},
      {"", "anything", 0},
      {"aa", "aaaa", 2}, // not overlapping
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search::Query::make(c.query).occurrences(c.text).size(), c.hits) << c.query;
  }
  // Offsets refer to the original text when lowering changed byte lengths.
  const auto hits = search::Query::make("x").occurrences("\xc3\x89x");
  ASSERT_EQ(hits.size(), 1u);
  // The accented capital takes two bytes, so the x starts at byte 2; the second number is the end,
  // one past the hit.
  EXPECT_EQ(hits[0], (std::pair<std::size_t, std::size_t>{2, 3}));
}

TEST(SearchQuery, LongQueriesAreCutOnCharacters) {
  EXPECT_EQ(search::Query::make(std::string(300, 'q')).text.size(), 256u);
  // 255 letters and a two-byte character make 257 bytes. Cutting at 256 would split the character,
  // so it is dropped whole and 255 bytes remain.
  const std::string straddling = std::string(255, 'q') + "\xc3\xa9";
  EXPECT_EQ(search::Query::make(straddling).text, std::string(255, 'q'));
}

TEST(Find, NextSelectsAndScrollsToTheMatch) {
  Emulator e = make();
  e.feed("foo here\r\n");
  // Thirty lines push the first one out of the four-row screen, so showing the match requires
  // scrolling.
  for (int i = 0; i < 30; ++i)
    e.feed("filler\r\n");
  ASSERT_TRUE(e.find({"foo", FindStep::Refresh}).ok());
  EXPECT_EQ(offset(e), 0u); // a refresh never scrolls
  auto s = status(e);
  EXPECT_EQ(s.total, 1u);
  EXPECT_EQ(s.selected, std::nullopt);

  ASSERT_TRUE(e.find({"foo", FindStep::Next}).ok());
  s = status(e);
  EXPECT_EQ(s.selected, 0u);
  EXPECT_GT(offset(e), 0u);
  ASSERT_EQ(s.visible_matches.size(), 1u);
  EXPECT_EQ(s.visible_matches[0].first_col, 0);
  // Columns are inclusive: three letters from column 0 end at column 2.
  EXPECT_EQ(s.visible_matches[0].last_col, 2);
  EXPECT_EQ(s.selected_matches, s.visible_matches);
  EXPECT_FALSE(s.stale);

  ASSERT_TRUE(e.find({"foo", FindStep::Close}).ok());
  EXPECT_FALSE(e.snapshot_inner(false, true)->search.has_value());
}

TEST(Find, WrappedMatchIsFoundOnceWithTwoSpans) {
  Emulator e = make();
  // In ten columns the digits leave room for "fo" at columns 8 and 9, and "obar" wraps to columns
  // 0 to 3 of the next row. The lone "foo" at the end must not count.
  e.feed("12345678foobar\r\n1234567890\r\nxx foo");
  ASSERT_TRUE(e.find({"foobar", FindStep::Next}).ok());
  auto s = status(e);
  EXPECT_EQ(s.total, 1u);
  ASSERT_EQ(s.visible_matches.size(), 2u);
  EXPECT_EQ(s.visible_matches[0], (core::terminal::RowSpan{0, 8, 9}));
  EXPECT_EQ(s.visible_matches[1], (core::terminal::RowSpan{1, 0, 3}));

  // Broken by a real line end, it is not one word.
  Emulator broken = make();
  broken.feed("foo\r\nbar");
  ASSERT_TRUE(broken.find({"foobar", FindStep::Refresh}).ok());
  EXPECT_EQ(status(broken).total, 0u);
}

TEST(Find, WideCharactersCoverBothColumns) {
  Emulator e = make();
  e.feed("a\xe4\xb8\xad"
         "b");
  ASSERT_TRUE(e.find({"\xe4\xb8\xad"
                      "b",
                      FindStep::Next})
                  .ok());
  const auto s = status(e);
  ASSERT_EQ(s.visible_matches.size(), 1u);
  EXPECT_EQ(s.visible_matches[0], (core::terminal::RowSpan{0, 1, 3}));
}

TEST(Find, StepsWrapAndSelectionReanchorsAfterOutput) {
  Emulator e = make(20, 6);
  e.feed("foo 1\r\nfoo 2\r\nfoo 3");
  // With nothing selected, Previous starts from the last match, index 2, and Next wraps from there
  // to 0.
  ASSERT_TRUE(e.find({"foo", FindStep::Previous}).ok());
  EXPECT_EQ(status(e).selected, 2u);
  ASSERT_TRUE(e.find({"foo", FindStep::Next}).ok());
  EXPECT_EQ(status(e).selected, 0u);
  ASSERT_TRUE(e.find({"foo", FindStep::Next}).ok());
  EXPECT_EQ(status(e).selected, 1u);

  // Output above the selected match: the selection stays on the same text.
  e.feed("\x1b[H\x1b[Lfoo 0");
  EXPECT_TRUE(status(e).stale);
  ASSERT_TRUE(e.find({"foo", FindStep::Refresh}).ok());
  auto s = status(e);
  EXPECT_FALSE(s.stale);
  EXPECT_EQ(s.total, 4u);
  // The inserted line moves "foo 1" to row 1, where "foo 2" was. Index 1 is therefore "foo 1" now,
  // and the following Next reaches "foo 2" at index 2.
  EXPECT_EQ(s.selected, 1u); // the first match at or after "foo 2"'s old place
  ASSERT_TRUE(e.find({"foo", FindStep::Next}).ok());
  EXPECT_EQ(status(e).selected, 2u);

  // A new query starts afresh, and so does the old one after Close.
  ASSERT_TRUE(e.find({"foo", FindStep::Close}).ok());
  ASSERT_TRUE(e.find({"foo", FindStep::Refresh}).ok());
  EXPECT_EQ(status(e).selected, std::nullopt);
}

TEST(Find, MatchListStopsAt5000) {
  Emulator e = make(100, 10);
  std::string line;
  // Each line holds 50 matches, so 110 lines give 5500, which is 500 over the limit.
  for (int i = 0; i < 50; ++i)
    line += "x ";
  for (int i = 0; i < 110; ++i)
    e.feed(line + "\r\n");
  ASSERT_TRUE(e.find({"x", FindStep::Refresh}).ok());
  const auto s = status(e);
  EXPECT_EQ(s.total, 5000u);
  EXPECT_TRUE(s.truncated);
}

} // namespace find_test
} // namespace terminal_engine
