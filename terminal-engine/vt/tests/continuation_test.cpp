// The stream continuation: what a terminal holds of an unfinished sequence, and that feeding it
// to a rebuilt terminal lets the live output complete the sequence.
#include <gtest/gtest.h>

#include <memory>

#include "terminal-engine/vt/tests/support/vt_test.h"

namespace continuation_test {

using vt::testing::options;

std::unique_ptr<vt::Terminal> tracked() {
  auto t = std::make_unique<vt::Terminal>(options(20, 4));
  t->set_continuation_limit(64);
  return t;
}

struct Case {
  const char* name;
  std::string fed;
  std::optional<std::string> continuation;
};

const std::vector<Case> kCases = {
    {"ground", "plain text\r\n", ""},
    {"half a title", "abc\x1b]0;half", "\x1b]0;half"},
    {"two of three utf-8 bytes", "x\xe2\x82", "\xe2\x82"},
    {"csi cut before its final byte", "\x1b[1;", "\x1b[1;"},
    {"line feed inside a csi is left out", "\x1b[1\n2", "\x1b[12"},
    {"finished sequences leave nothing", "\x1b[1m\x1b]2;t\x07", ""},
    {"dcs string", "\x1bP$q", "\x1bP$q"},
    {"longer than the limit", "\x1b]2;" + std::string(100, 'x'), std::nullopt},
};

TEST(Continuation, WhatIsHeld) {
  for (const auto& c : kCases) {
    auto t = tracked();
    t->feed(c.fed);
    EXPECT_EQ(t->continuation(), c.continuation) << c.name;
  }
}

TEST(Continuation, SpansWritesAndEndsWithTheSequence) {
  auto t = tracked();
  t->feed("\x1b]2;one ");
  t->feed("two ");
  EXPECT_EQ(t->continuation(), "\x1b]2;one two ");
  t->feed("three\x07");
  EXPECT_EQ(t->continuation(), "");
  EXPECT_EQ(t->title(), "one two three");
}

TEST(Continuation, RebuiltTerminalCompletesTheSequence) {
  for (std::string first : {std::string("\x1b]0;split ti"), std::string("\xe2\x82"),
                            std::string("\x1b[1\n;3")}) {
    auto live = tracked();
    live->feed(first);
    auto held = live->continuation();
    ASSERT_TRUE(held);
    auto rebuilt = tracked();
    rebuilt->feed(*held);
    std::string rest = "tle\x07" "\xac" "H!";
    live->feed(rest);
    rebuilt->feed(rest);
    EXPECT_EQ(rebuilt->title(), live->title());
    EXPECT_EQ(rebuilt->screen().cursor.x, live->screen().cursor.x);
  }
}

TEST(Continuation, OffOrStartedMidSequenceGivesNone) {
  vt::Terminal t(options(20, 4));
  t.feed("\x1b]2;x");
  EXPECT_EQ(t.continuation(), std::nullopt);  // tracking is off
  t.set_continuation_limit(64);
  EXPECT_EQ(t.continuation(), std::nullopt);  // its start was never seen
  t.feed("\x07");
  EXPECT_EQ(t.continuation(), "");
  t.set_continuation_limit(0);
  EXPECT_EQ(t.continuation_limit(), 0u);
  EXPECT_EQ(t.continuation(), std::nullopt);
}

}  // namespace continuation_test
