// A laid-out row as a window receives it: lanes past 31 hidden, refs past 32 counted.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/server/terminal_host/git/history_row.h"
#include "core/json/json.h"

namespace terminal_host::git::index {
namespace {

using core::history::CommitRef;
using core::history::RefKind;

// A failed conversion gives its error message as the text, so the comparison fails and shows the
// reason.
std::string json(const core::history::HistoryRow& row) {
  auto text = core::json::to_string(row);
  return text.ok() ? *text : text.error().message();
}

TEST(HistoryRowOf, LanesBeyondThirtyOneAreHidden) {
  struct Case {
    graph_lanes::Row row;
    std::string expected;
  };
  // The lists of a row are through, ins, outs and dashed, then its own lane. `hidden` counts
  // distinct lanes: 33 and 40 in the second case, 32 and 60 in the third, where 32 stands in three
  // lists. The row's own lane is sent even when it is 33, and empty lists are left out.
  const std::vector<Case> cases = {
      {{}, R"({"id":"","time":0,"lane":0})"},
      {{{5, 33}, {40}, {5}, {5, 40}, 33},
       R"({"id":"","time":0,"lane":33,"through":[5],"outs":[5],"hidden":2,"dashed":[5]})"},
      {{{31, 32}, {32}, {32, 60}, {}, 0},
       R"({"id":"","time":0,"lane":0,"through":[31],"hidden":2})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json(lanes(c.row)), c.expected);
}

TEST(HistoryRowOf, ACommitsRowKeepsItsFirstThirtyTwoValidRefs) {
  ObjectId id;
  id.bytes[0] = 0xab;
  id.bytes[19] = 0x01;
  std::vector<CommitRef> refs;
  // An invalid ref at each end of 40 valid tags. Had this first one taken a place, the kept refs
  // would not run from t0 to t31; the 40 valid ones less the 32 kept leave 8 to count.
  refs.push_back({"bad\nname", RefKind::Branch, std::nullopt});
  for (int i = 0; i < 40; ++i) refs.push_back({"t" + std::to_string(i), RefKind::Tag, std::nullopt});
  refs.push_back({"", RefKind::Head, "relative"});
  const auto row = history_row(id, graph_lanes::Row{{}, {0}, {0}, {}, 0}, {"s", "a", 7}, refs);
  EXPECT_EQ(row.id, "ab" + std::string(36, '0') + "01");
  ASSERT_EQ(row.refs.size(), 32u);
  EXPECT_EQ(row.refs.front().name, "t0");
  EXPECT_EQ(row.refs.back().name, "t31");
  EXPECT_EQ(row.more_refs, 8u) << "invalid refs are neither sent nor counted";
  EXPECT_EQ(row.summary, "s");
  EXPECT_EQ(row.author, "a");
  EXPECT_EQ(row.time, 7);
  EXPECT_EQ(row.ins, std::vector<std::uint16_t>{0});
}

} // namespace
} // namespace terminal_host::git::index
