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

// A sequence longer than the limit is carried as its kind: a terminal resumed inside it reads its
// rest up to its end and drops it, printing nothing of it, and shows what the terminal that read
// it whole shows. Until that end comes it is carried the same way again.
TEST(Continuation, ASequenceOverTheLimitIsResumedAndDroppedToItsEnd) {
  const std::string body(200, 'Q');
  struct Dropped {
    const char* name;
    std::string begun;
    std::string rest;
    vt::DroppedSequence kind;
  };
  const std::vector<Dropped> cases = {
      {"clipboard write ended by BEL", "\x1b]52;c;" + body, body + "\x07", vt::DroppedSequence::osc},
      {"clipboard write ended by ST", "\x1b]52;c;" + body, body + "\x1b\\", vt::DroppedSequence::osc},
      {"sixel image", "\x1bP0;1;0q\"1;1;8;8#0;2;0;0;0" + body, body + "-\x1b\\",
       vt::DroppedSequence::string},
      {"parameters of a dcs", "\x1bP" + std::string(200, '1'), "q" + body + "\x1b\\",
       vt::DroppedSequence::string},
      {"apc", "\x1b_G" + body, body + "\x1b\\", vt::DroppedSequence::string},
      {"pm ended by CAN", "\x1b^" + body, body + "\x18", vt::DroppedSequence::string},
      // (A control sequence is dropped where the whole one would act: these would reset
      // attributes that were never set.)
      {"csi with a long parameter list", "\x1b[" + std::string(200, ';'), "0m",
       vt::DroppedSequence::control},
      {"csi executes the controls inside it", "\x1b[" + std::string(200, '0'), "\r\nm",
       vt::DroppedSequence::control},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string after = "after\x1b[1mbold";
    auto live = tracked();
    live->feed("before ");
    live->feed(c.begun);
    EXPECT_EQ(live->continuation(), std::nullopt);
    ASSERT_EQ(live->dropped_continuation(), c.kind);

    auto resumed = tracked();
    resumed->feed("before ");
    ASSERT_TRUE(resumed->resume_dropped(c.kind));
    EXPECT_EQ(resumed->dropped_continuation(), c.kind);
    EXPECT_FALSE(resumed->resume_dropped(c.kind));  // only from the ground state
    // Cut again halfway through its rest: still carried as the same kind.
    resumed->feed(c.rest.substr(0, c.rest.size() / 2));
    if (c.rest.size() > 8) EXPECT_EQ(resumed->dropped_continuation(), c.kind);

    resumed->feed(c.rest.substr(c.rest.size() / 2) + after);
    live->feed(c.rest + after);
    EXPECT_EQ(vt::testing::lines(*resumed), vt::testing::lines(*live));
    EXPECT_EQ(vt::testing::describe_state(*resumed), vt::testing::describe_state(*live));
    EXPECT_EQ(resumed->dropped_continuation(), std::nullopt);
    EXPECT_EQ(resumed->continuation(), "");
  }
}

// Within the limit nothing is dropped; with tracking off nothing is carried either way.
TEST(Continuation, ASequenceWithinTheLimitIsNotDropped) {
  auto t = tracked();
  t->feed("\x1b]52;c;" + std::string(40, 'Q'));
  EXPECT_EQ(t->dropped_continuation(), std::nullopt);
  vt::Terminal off(options(20, 4));
  off.feed("\x1b]52;c;" + std::string(400, 'Q'));
  EXPECT_EQ(off.dropped_continuation(), std::nullopt);
}

}  // namespace continuation_test
