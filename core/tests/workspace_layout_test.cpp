// Block trees, Files panes, History and Changes settings, tabs, sessions, block keys, pins and
// block moves: each record's object and array forms, defaults and failures, read and written back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/tests/support/json_cases.h"
#include "core/workspace/block_layout.h"
#include "core/workspace/moves.h"
#include "core/workspace/side_blocks.h"
#include "core/workspace/tab_layout.h"

namespace core::workspace {
namespace {

using json::testing::Case;
using json::testing::failure_of;

using json::testing::again;
using json::testing::check;

// The failures for a wrong type and for a wrong number of keys both end in this text, so it is
// written once here.
const std::string kBlockExpected = "a block: its kind, or an object with one key naming it";

// A block is named by a string or by an object with exactly one key. These cases settle how the
// name alone decides between a known kind, a known kind that lacks its fields, and an unknown
// block that must be kept.
TEST(BlockLayoutJson, Kinds) {
  // Names are matched by case, so "history" is an unknown block and is kept, not read as History.
  // Known kinds without fields shrink from {"History":null} to the string, but {"Notes":null}
  // stays as it is, since nothing is known about its form. Inside an unknown block a repeated key
  // keeps its first place and takes the last value, and numbers are rewritten: 1.50 becomes 1.5
  // and 1e2 becomes 100.0. So the content survives, though not necessarily its spelling.
  check<BlockLayout>({
      {R"("History")", R"("History")"},
      {R"({"History":null})", R"("History")"},
      {R"({"Changes":null})", R"("Changes")"},
      {R"({"History":{}})", "invalid type: map, expected unit"},
      {R"("Terminal")", R"(invalid value: string "Terminal", expected a block with its fields)"},
      {R"("Split")", R"(invalid value: string "Split", expected a block with its fields)"},
      {R"("Files")", R"(invalid value: string "Files", expected a block with its fields)"},
      {R"("Notes")", R"("Notes")"},
      {R"("history")", R"("history")"},
      {R"("")", R"("")"},
      {R"({"Notes":{"b":1,"a":[true,null]}})", R"({"Notes":{"b":1,"a":[true,null]}})"},
      {R"({"Notes":null})", R"({"Notes":null})"},
      {R"({"Notes":{"a":1,"b":2,"a":3}})", R"({"Notes":{"a":3,"b":2}})"},
      {R"({ "Notes" : [ 1.50, -0, 1e2 ] })", R"({"Notes":[1.5,-0.0,100.0]})"},
      {"{}", "invalid length 0, expected " + kBlockExpected},
      {R"({"Terminal":{"terminal_id":1},"Notes":1})",
       "invalid length 2, expected " + kBlockExpected},
      {R"({"Notes":1,"Other":2})", "invalid length 2, expected " + kBlockExpected},
      {"null", "invalid type: null, expected " + kBlockExpected},
      {"5", "invalid type: integer `5`, expected " + kBlockExpected},
      {"true", "invalid type: boolean `true`, expected " + kBlockExpected},
      {"[]", "invalid type: sequence, expected " + kBlockExpected},
  });
}

// The fields of known kinds follow the usual record rules, while unknown fields and defaults
// disappear on writing. The cases go kind by kind because each has its own mix of required,
// optional and defaulted fields.
TEST(BlockLayoutJson, Fields) {
  // Plain strings such as a browser address are left out when empty and refuse null; an optional
  // one such as workflow takes null as absent and keeps an empty string as a value. The location
  // in the Files case gives no pane, so 0 is filled in and written. Split ratios aren't limited to
  // 0 to 1: 2 and -1 are kept, and just a number too large for f32, such as 1e300, fails. Split
  // directions are capitalized, workflow directions are lowercase with underscores, and neither
  // accepts the other style.
  check<BlockLayout>({
      {R"({"Terminal":{}})", "missing field `terminal_id`"},
      {R"({"Terminal":{"terminal_id":1,"terminal_id":2}})", "duplicate field `terminal_id`"},
      {R"({"Terminal":{"terminal_id":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"Terminal":{"terminal_id":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"Terminal":[7]})", R"({"Terminal":{"terminal_id":7}})"},
      {R"({"Terminal":[]})", "invalid length 0, expected struct Terminal with 1 element"},
      {R"({"Terminal":[7,8]})", "trailing characters"},
      {R"({"Terminal":"7"})", R"(invalid type: string "7", expected struct Terminal)"},
      {R"({"Terminal":null})", "invalid type: null, expected struct Terminal"},
      {R"({"Browser":{}})", R"({"Browser":{}})"},
      {R"({"Browser":[]})", R"({"Browser":{}})"},
      {R"({"Browser":{"address":""}})", R"({"Browser":{}})"},
      {R"({"Browser":{"address":"docs"}})", R"({"Browser":{"address":"docs"}})"},
      {R"({"Browser":{"address":null}})", "invalid type: null, expected a string"},
      {R"({"Files":{"file":"a.txt"}})", "missing field `folder`"},
      {R"({"Files":{"folder":"/srv/app","file":"","tabs":[],"preview":"","panes":null,"location":null}})",
       R"({"Files":{"folder":"/srv/app"}})"},
      {R"({"Files":["/srv/app","a",["a","b"],"b",{"Tabs":{"id":1}},{"path":"a","request":3}]})",
       R"({"Files":{"folder":"/srv/app","file":"a","tabs":["a","b"],"preview":"b",)"
       R"("panes":{"Tabs":{"id":1}},"location":{"path":"a","pane":0,"request":3}}})"},
      {R"({"Workflows":{"root":"/srv/app","workflow":null,"direction":null}})",
       R"({"Workflows":{"root":"/srv/app"}})"},
      {R"({"Workflows":{"root":"/srv/app","workflow":""}})",
       R"({"Workflows":{"root":"/srv/app","workflow":""}})"},
      {R"({"Workflows":{"root":"/srv/app","direction":"top_to_bottom"}})",
       R"({"Workflows":{"root":"/srv/app","direction":"top_to_bottom"}})"},
      {R"({"Workflows":{"root":"/srv/app","direction":"TopToBottom"}})",
       "unknown variant `TopToBottom`, expected `top_to_bottom` or `left_to_right`"},
      {R"({"Kamal":{"root":"/srv/app","hide_deploys":false}})", R"({"Kamal":{"root":"/srv/app"}})"},
      {R"({"Kamal":["/srv/app"]})", R"({"Kamal":{"root":"/srv/app"}})"},
      {R"({"Kamal":{"root":"/srv/app","topology":true}})",
       R"({"Kamal":{"root":"/srv/app","topology":true}})"},
      {R"({"Kamal":{"root":"/srv/app","destination":"eu","service_cards":true}})",
       R"({"Kamal":{"root":"/srv/app","destination":"eu","service_cards":true}})"},
      {R"({"Terraform":{"root":"/srv/infra","module":"net","list":true}})",
       R"({"Terraform":{"root":"/srv/infra","module":"net","list":true}})"},
      {R"({"Terraform":{"module":"net"}})", "missing field `root`"},
      {R"({"Split":{"first":"History","second":"Changes","ratio":0.5}})",
       "missing field `direction`"},
      {R"({"Split":["Vertical",0.25,"History","Changes"]})",
       R"({"Split":{"direction":"Vertical","ratio":0.25,"first":"History","second":"Changes"}})"},
      {R"({"Split":["Vertical",0.25,"History"]})",
       "invalid length 3, expected struct Split with 4 elements"},
      {R"({"Split":{"direction":"horizontal","ratio":0.5,"first":"History","second":"History"}})",
       "unknown variant `horizontal`, expected `Horizontal` or `Vertical`"},
      {R"({"Split":{"direction":{"Horizontal":null},"ratio":2,"first":"History","second":"History"}})",
       R"({"Split":{"direction":"Horizontal","ratio":2.0,"first":"History","second":"History"}})"},
      {R"({"Split":["Vertical",0.3,{"Terminal":[1]},{"Split":["Horizontal",-1,{"Notes":7},"Changes"]}]})",
       R"({"Split":{"direction":"Vertical","ratio":0.3,"first":{"Terminal":{"terminal_id":1}},)"
       R"("second":{"Split":{"direction":"Horizontal","ratio":-1.0,"first":{"Notes":7},)"
       R"("second":"Changes"}}}})"},
      {R"({"Split":["Vertical",1e300,"History","History"]})",
       "invalid value: floating point `1" + std::string(300, '0') + ".0`, expected f32"},
  });
}

// Reading a tree recurses into its children, so the depth of the input has to be bounded; without
// a limit a long chain of splits could exhaust the stack.
TEST(BlockLayoutJson, DeepTreesStopAtTheNestingLimit) {
  std::string text;
  // Every level opens an object and an array, so 64 splits put 128 open containers around the
  // innermost block. Each new split stands in the second place of the one before.
  for (int k = 0; k < 64; ++k)
    text += R"({"Split":["Vertical",0.5,"History",)";
  text += "\"Changes\"";
  // Closing every level keeps the text well formed, so that depth is the one reason left for it to
  // fail.
  for (int k = 0; k < 64; ++k)
    text += "]}";
  EXPECT_EQ(again<BlockLayout>(text), "recursion limit exceeded");
}

// Comparing unknown blocks works through a key made from their text, and comparing known ones
// through their fields. Both matter to code that checks whether a layout has changed.
TEST(BlockLayoutJson, UnknownBlocksAndEquality) {
  const auto a = json::parse<BlockLayout>(R"({"Notes":{"a":1,"b":2}})").value();
  const auto b = json::parse<BlockLayout>(R"({"Notes":{"a":1,"b":2}})").value();
  // This has the same members as the other two in another order. JSON would call the objects
  // equal, but the key is text, so the blocks differ.
  const auto c = json::parse<BlockLayout>(R"({"Notes":{"b":2,"a":1}})").value();
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c); // the key follows the compact text
  // The key has to be the same whether the block came through the layout reader or was built from
  // a parsed value; otherwise equal blocks from the two paths would compare as different.
  EXPECT_EQ(
      std::get<UnknownBlock>(a.kind).key,
      UnknownBlock::from_value(json::parse<json::Value>(R"({"Notes":{"a":1,"b":2}})").value()).key);
  // Neither kind has fields, so the kind itself has to take part in the comparison.
  EXPECT_NE(json::parse<BlockLayout>("\"Changes\"").value(),
            json::parse<BlockLayout>("\"History\"").value());
  // The two splits differ in the ratio alone, 0.25 against 0.5, with the same direction and
  // children. Equality that looked just at the shape of the tree would miss a moved divider.
  const auto s1 =
      json::parse<BlockLayout>(R"({"Split":["Vertical",0.25,"History","Changes"]})").value();
  const auto s2 =
      json::parse<BlockLayout>(R"({"Split":["Vertical",0.5,"History","Changes"]})").value();
  EXPECT_NE(s1, s2);
  BlockLayout copy = s1;
  EXPECT_EQ(copy, s1);
  // The child is reached through a pointer-like member. If the copy shared it with s1, this write
  // would change both trees and the next check would find them equal.
  std::get<BlockLayout::Split>(copy.kind).first->kind = BlockLayout::Changes{};
  EXPECT_NE(copy, s1); // the copy is deep
}

// Panes are stricter than blocks: a name other than Tabs or Group is an error and is not kept, so
// a pane of an unknown kind makes the whole text fail.
TEST(FilePanesJson, Panes) {
  // Tabs needs its id, and empty file, tabs and preview are left out. Group always writes its
  // members, even when empty, and leaves out down while it is false. In {"Group":[]} the first
  // position takes its default and members at position 1 has none, so the length reported is 1,
  // the same as for [true]. The id 4294967296 is one more than a u32 can hold. An empty object and
  // one with two keys both fail with "expected value", not with a length as blocks do.
  check<FilePaneLayout>({
      {R"({"Tabs":{"id":1}})", R"({"Tabs":{"id":1}})"},
      {R"({"Tabs":{"id":1,"file":"","tabs":[],"preview":""}})", R"({"Tabs":{"id":1}})"},
      {R"({"Tabs":{}})", "missing field `id`"},
      {R"({"Tabs":{"id":1,"id":2}})", "duplicate field `id`"},
      {R"({"Tabs":{"id":1,"file":null}})", "invalid type: null, expected a string"},
      {R"({"Tabs":{"id":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"Group":{"members":[]}})", R"({"Group":{"members":[]}})"},
      {R"({"Group":{"down":false,"members":[]}})", R"({"Group":{"members":[]}})"},
      {R"({"Group":{"down":true}})", "missing field `members`"},
      {R"("Tabs")", "invalid type: unit variant, expected struct variant"},
      {R"({"tabs":{"id":1}})", "unknown variant `tabs`, expected `Tabs` or `Group`"},
      {R"("Pane")", "unknown variant `Pane`, expected `Tabs` or `Group`"},
      {"{}", "expected value"},
      {R"({"Tabs":{"id":1},"Group":{"members":[]}})", "expected value"},
      {R"({"Tabs" {"id":1}})", "expected `:`"},
      {R"({"Tabs":null})", "invalid type: null, expected struct variant FilePaneLayout::Tabs"},
      {R"({"Tabs":[]})",
       "invalid length 0, expected struct variant FilePaneLayout::Tabs with 4 elements"},
      {R"({"Tabs":[7]})", R"({"Tabs":{"id":7}})"},
      {R"({"Tabs":[7,"a",[],"b","c"]})", "trailing characters"},
      {R"({"Group":[]})",
       "invalid length 1, expected struct variant FilePaneLayout::Group with 2 elements"},
      {R"({"Group":[true]})",
       "invalid length 1, expected struct variant FilePaneLayout::Group with 2 elements"},
      {R"({"Group":[true,[]]})", R"({"Group":{"down":true,"members":[]}})"},
      {R"({"Group":{"members":[{"Tabs":{"id":1,"width":3}},{"Group":{"down":true,"members":[{"Tabs":[2,"x"]},{"Tabs":{"id":3}}]}}]}})",
       R"({"Group":{"members":[{"Tabs":{"id":1}},{"Group":{"down":true,"members":[{"Tabs":{"id":2,"file":"x"}},{"Tabs":{"id":3}}]}}]}})"},
      {"5", "expected value"},
  });
}

// A location has five fields, of which the path and the request must be given. The pane is
// different from line and column: it defaults to 0 and is written even then.
TEST(FilePanesJson, Locations) {
  // The array ["a"] reports length 4, not 1: line, pane and column at positions 1 to 3 take
  // defaults, and the request at position 4 is the first one without. The array with four elements
  // stops at the same place and gives the same message.
  check<file_links::FileLocation>({
      {R"({"path":"a.txt","request":9})", R"({"path":"a.txt","pane":0,"request":9})"},
      {R"({"path":"a","line":3,"pane":2,"column":4,"request":1})",
       R"({"path":"a","line":3,"pane":2,"column":4,"request":1})"},
      {R"({"path":"a","line":null,"column":null,"request":1})",
       R"({"path":"a","pane":0,"request":1})"},
      {R"({"line":1})", "missing field `path`"},
      {R"({"path":"a"})", "missing field `request`"},
      {"[]", "invalid length 0, expected struct FileLocation with 5 elements"},
      {R"(["a",1,2,3])", "invalid length 4, expected struct FileLocation with 5 elements"},
      {R"(["a"])", "invalid length 4, expected struct FileLocation with 5 elements"},
      {R"(["a",1,2,3,4,5])", "trailing characters"},
      {"true", "invalid type: boolean `true`, expected struct FileLocation"},
  });
  // An optional value reads null as empty and writes it back as null. The word has to be complete:
  // a wrong letter and an early end of the text are different failures.
  check<std::optional<file_links::FileLocation>>(
      {{"null", "null"}, {"nux", "expected ident"}, {"nul", "EOF while parsing a value"}});
}

// The two side blocks share worktree and share, but History has three more settings with defaults,
// while Changes has none.
TEST(SideBlocksJson, HistoryAndChanges) {
  // Columns are left out when no width is set, so {"graph":null} disappears like {}. As an array
  // they go by position: [null,80] leaves the first unset and makes the second, date, 80.0, and a
  // fifth element is one too many. The scope keeps the order given, z before a, since it is a list
  // and not a set. Leaving columns out is fine, but null is refused because the field is a record
  // and not optional.
  check<HistoryBlock>({
      {R"({"worktree":"/w","share":0.4})", R"({"worktree":"/w","share":0.4})"},
      {R"({"worktree":"/w","share":0.4,"columns":{}})", R"({"worktree":"/w","share":0.4})"},
      {R"({"worktree":"/w","share":0.4,"columns":{"graph":null}})",
       R"({"worktree":"/w","share":0.4})"},
      {R"({"worktree":"/w","share":0.4,"columns":null})",
       "invalid type: null, expected struct HistoryColumns"},
      {R"({"worktree":"/w","share":0.4,"columns":{"date":120}})",
       R"({"worktree":"/w","share":0.4,"columns":{"date":120.0}})"},
      {R"({"worktree":"/w","share":0.4,"details":{"Right":null}})",
       R"({"worktree":"/w","share":0.4,"details":"Right"})"},
      {R"({"worktree":"/w","share":0.4,"details":"right"})",
       "unknown variant `right`, expected `Below` or `Right`"},
      {R"(["/w",0.5])", R"({"worktree":"/w","share":0.5})"},
      {R"(["/w"])", "invalid length 1, expected struct HistoryBlock with 5 elements"},
      {"[]", "invalid length 0, expected struct HistoryBlock with 5 elements"},
      {R"(["/w",0.5,{},null,[],1])", "trailing characters"},
      {R"(["/w",0.5,[null,80]])", R"({"worktree":"/w","share":0.5,"columns":{"date":80.0}})"},
      {R"(["/w",0.5,[1,2,3,4,5]])", "trailing characters"},
      {"{}", "missing field `worktree`"},
      {R"({"worktree":"/w","share":1,"theme":{"x":[]}})", R"({"worktree":"/w","share":1.0})"},
      {R"({"worktree":"/w","share":0.5,"scope":[]})", R"({"worktree":"/w","share":0.5})"},
      {R"({"worktree":"/w","share":0.5,"scope":["refs/heads/z","refs/heads/a"]})",
       R"({"worktree":"/w","share":0.5,"scope":["refs/heads/z","refs/heads/a"]})"},
      {R"({"worktree":"/w","share":0.5,"share":0.6})", "duplicate field `share`"},
      {"3", "invalid type: integer `3`, expected struct HistoryBlock"},
  });
  // Both fields are required in either form, so an array must have exactly two elements: one is
  // too short, and a third is trailing characters.
  check<ChangesBlock>({
      {R"(["/w",0.5])", R"({"worktree":"/w","share":0.5})"},
      {R"(["/w",0.5,1])", "trailing characters"},
      {"[]", "invalid length 0, expected struct ChangesBlock with 2 elements"},
      {R"(["/w"])", "invalid length 1, expected struct ChangesBlock with 2 elements"},
      {"{}", "missing field `worktree`"},
      {R"({"worktree":"/w"})", "missing field `share`"},
      {"null", "invalid type: null, expected struct ChangesBlock"},
  });
  // NaN is unequal to itself, and the share is compared as a plain float, so such a block differs
  // even from itself. Code that saves whenever a layout differs from the last one would never see
  // it settle.
  const auto nan_share = HistoryBlock{"/w", NAN, {}, std::nullopt, {}};
  EXPECT_NE(nan_share, nan_share);
  // The blocks differ just in one column width that is set on one side and absent on the other.
  EXPECT_NE((HistoryBlock{"/w", 0.5f, {1.0f, {}, {}, {}}, {}, {}}),
            (HistoryBlock{"/w", 0.5f, {}, {}, {}}));
}

// Every field of a tab has a default, so an empty object and an empty array both read as a valid
// tab, and a tab at its defaults is written as {}.
TEST(TabLayoutJson, Tabs) {
  // Absent pins and an empty list are different states: null is left out on writing, [] is kept.
  // The list is read leniently: entries that aren't valid block keys, such as "Notes",
  // {"Terminal":-1} or 2, are dropped without failing the tab. Repeats merge, and the rest is
  // sorted, terminals by number before History, so 12 and 3 come out as 3 and 12. Leniency ends at
  // the syntax and the outer type: a trailing comma or a list that is no array still fails.
  check<TabLayout>({
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"id":0,"pinned":false})", "{}"},
      {R"({"pinned":true})", R"({"pinned":true})"},
      {R"({"pinned_blocks":null})", "{}"},
      {R"({"pinned_blocks":[]})", R"({"pinned_blocks":[]})"},
      {R"({"pinned_blocks":["History",{"Terminal":12},"History",{"Terminal":3},"Notes",{"Terminal":-1},2,"Terminal"]})",
       R"({"pinned_blocks":[{"Terminal":3},{"Terminal":12},"History"]})"},
      {R"({"pinned_blocks":[{"Changes":null},{"Kamal":{}},{"Files":null,"Kamal":null},{"Terminal":1.0},true,null,[]]})",
       R"({"pinned_blocks":["Changes"]})"},
      {R"({"pinned_blocks":{}})", "invalid type: map, expected a sequence"},
      {R"({"pinned_blocks":"History"})", R"(invalid type: string "History", expected a sequence)"},
      {R"({"pinned_blocks":[1,]})", "trailing comma"},
      {R"([5,"main"])", R"({"id":5,"name":"main"})"},
      {R"([5,"main",null,true,["Files"],null,null,null])",
       R"({"id":5,"name":"main","pinned":true,"pinned_blocks":["Files"]})"},
      {R"([5,"main",null,true,["Files"],null,null,null,1])", "trailing characters"},
      {R"({"id":"5"})", R"(invalid type: string "5", expected u64)"},
      {R"({"pinned":null})", "invalid type: null, expected a boolean"},
      {R"({"name":null,"panes":null,"changes":null,"history":null,"arrangement":null})", "{}"},
      {R"({"id":2,"name":"t","panes":{"Terminal":{"terminal_id":4}},"pinned":true,"pinned_blocks":["History"],)"
       R"("changes":["/w",0.5],"history":{"worktree":"/w","share":0.5},"arrangement":"History","x":1})",
       R"({"id":2,"name":"t","panes":{"Terminal":{"terminal_id":4}},"pinned":true,"pinned_blocks":["History"],)"
       R"("changes":{"worktree":"/w","share":0.5},"history":{"worktree":"/w","share":0.5},"arrangement":"History"})"},
      {R"({"id":1,"id":2})", "duplicate field `id`"},
      {"null", "invalid type: null, expected struct TabLayout"},
  });
}

// A session needs its group and its tabs, and the group needs both id and name; no defaults apply
// at this level.
TEST(TabLayoutJson, Sessions) {
  // Forms can be mixed at any depth: in [[3,"main"],[[],{"id":9}]] the first tab is an empty array
  // and comes out as {}. An empty list of tabs is valid and still written, but null is accepted
  // neither for the list nor for a tab in it.
  check<SessionLayout>({
      {R"({"group":{"id":3,"name":"main"},"tabs":[]})",
       R"({"group":{"id":3,"name":"main"},"tabs":[]})"},
      {R"([[3,"main"],[[],{"id":9}]])", R"({"group":{"id":3,"name":"main"},"tabs":[{},{"id":9}]})"},
      {R"({"group":{"id":3,"name":"main"}})", "missing field `tabs`"},
      {R"({"group":{"id":3,"name":"main"},"tabs":[null]})",
       "invalid type: null, expected struct TabLayout"},
      {R"({"group":{"id":3,"name":"main"},"tabs":null})",
       "invalid type: null, expected a sequence"},
      {R"([[3,"main"]])", "invalid length 1, expected struct SessionLayout with 2 elements"},
      {R"([[3,"main"],[],1])", "trailing characters"},
      {R"({"group":{"id":3},"tabs":[]})", "missing field `name`"},
      {R"({"group":[3],"tabs":[]})",
       "invalid length 1, expected struct SessionGroup with 2 elements"},
      {R"({"group":null,"tabs":[]})", "invalid type: null, expected struct SessionGroup"},
      {"7", "invalid type: integer `7`, expected struct SessionLayout"},
  });
  // The key 9 appears twice and the later session replaces the earlier one, so the name is "c".
  // Numeric order then puts 2 first.
  check<Sessions>({
      {R"({"9":{"group":[9,"b"],"tabs":[]},"2":{"group":[2,"a"],"tabs":[]},"9":{"group":[9,"c"],"tabs":[]}})",
       R"({"2":{"group":{"id":2,"name":"a"},"tabs":[]},"9":{"group":{"id":9,"name":"c"},"tabs":[]}})"},
      {"[]", "invalid type: sequence, expected a map"},
      {R"({"x":{"group":[9,"b"],"tabs":[]}})",
       "invalid value: expected key to be a number in quotes"},
  });
}

// A key read on its own is strict, in contrast to the list of pins, which drops what it can't
// read.
TEST(BlockKeyJson, StrictReaderAndWriter) {
  // {"Terminal":-1} is an error here, though the same entry in a list of pins just disappears. A
  // terminal key needs its number and the other kinds are plain names. Unknown exists as a kind in
  // the code but is not a name the reader accepts.
  check<BlockKey>({
      {R"({"Terminal":12})", R"({"Terminal":12})"},
      {R"("History")", R"("History")"},
      {R"({"Terraform":null})", R"("Terraform")"},
      {R"("Terminal")", "invalid type: unit variant, expected newtype variant"},
      {R"("Unknown")",
       "unknown variant `Unknown`, expected one of `Terminal`, `Changes`, `History`, "
       "`Browser`, `Files`, `Workflows`, `Kamal`, `Terraform`"},
      {R"({"Terminal":-1})", "invalid value: integer `-1`, expected u64"},
  });
  // An Unknown key has no text form, so writing one gives an error instead of text that the reader
  // would refuse.
  EXPECT_EQ(json::to_string(BlockKey{BlockKey::Kind::Unknown, 7}).error().message(),
            "the enum variant BlockKey::Unknown cannot be serialized");
  PinSet pins;
  // The set turns away an Unknown key, and the result says so. If it got in, the tab holding it
  // could no longer be written.
  EXPECT_FALSE(pins.insert(BlockKey{BlockKey::Kind::Unknown, 7}));
  EXPECT_TRUE(pins.empty());
  EXPECT_TRUE(pins.insert(BlockKey::of(BlockKey::Kind::Terraform)));
  EXPECT_TRUE(pins.insert(BlockKey::terminal(40)));
  // Terraform was added first, but the terminal is written first: the set orders by kind, not by
  // insertion. The other fields of the tab are at their defaults and leave no trace in the text.
  EXPECT_EQ(json::to_string(TabLayout{.pinned_blocks = pins}).value(),
            R"({"pinned_blocks":[{"Terminal":40},"Terraform"]})");
}

// A move has two halves, what is moved and where it goes. Both are tagged by name like file panes,
// so an unknown tag is an error.
TEST(MovesJson, MovingAndMoveTo) {
  // Tab carries a bare number, whereas Block carries a record of the tab and the block's key. The
  // key uses the short form {"Terminal":12}, not the {"Terminal":{"terminal_id":12}} of a block
  // tree. Fields may come in any order but are written with the tab first.
  check<Moving>({
      {R"({"Tab":4})", R"({"Tab":4})"},
      {R"("Tab")", "invalid type: unit variant, expected newtype variant"},
      {R"("Block")", "invalid type: unit variant, expected struct variant"},
      {R"({"tab":4})", "unknown variant `tab`, expected `Tab` or `Block`"},
      {R"({"Block":{"tab":4}})", "missing field `block`"},
      {R"({"Block":[4]})",
       "invalid length 1, expected struct variant Moving::Block with 2 elements"},
      {R"({"Block":[4,"History"]})", R"({"Block":{"tab":4,"block":"History"}})"},
      {R"({"Block":{"block":{"Terminal":12},"tab":4}})",
       R"({"Block":{"tab":4,"block":{"Terminal":12}}})"},
      {R"({"Block":7})", "invalid type: integer `7`, expected struct variant Moving::Block"},
      {R"({"Tab":-4})", "invalid value: integer `-4`, expected u64"},
      {R"({"Tab":4.5})", "invalid type: floating point `4.5`, expected u64"},
  });
  // A position of 0 is a real place and is written; null or a missing position means none was
  // given and is left out. The same goes for beside, but once it is present it needs both block
  // and direction. A target has exactly one tag: giving NewTab and IntoTab together fails.
  check<MoveTo>({
      {R"({"NewTab":{"session":2}})", R"({"NewTab":{"session":2}})"},
      {R"({"NewTab":{"session":2,"position":null}})", R"({"NewTab":{"session":2}})"},
      {R"({"NewTab":[2]})", R"({"NewTab":{"session":2}})"},
      {R"({"NewTab":{"session":2,"position":0}})", R"({"NewTab":{"session":2,"position":0}})"},
      {R"({"NewTab":{"position":0}})", "missing field `session`"},
      {R"({"NewTab":{"session":2,"session":3}})", "duplicate field `session`"},
      {R"({"NewTab":[]})",
       "invalid length 0, expected struct variant MoveTo::NewTab with 2 elements"},
      {R"({"IntoTab":[]})",
       "invalid length 0, expected struct variant MoveTo::IntoTab with 2 elements"},
      {R"({"IntoTab":{"tab":5,"beside":null}})", R"({"IntoTab":{"tab":5}})"},
      {R"({"IntoTab":{"tab":5,"beside":{"block":"History"}}})", "missing field `direction`"},
      {R"({"IntoTab":{"tab":5,"beside":["Changes","Horizontal"]}})",
       R"({"IntoTab":{"tab":5,"beside":{"block":"Changes","direction":"Horizontal"}}})"},
      {R"({"IntoTab":{"tab":5,"beside":["Changes"]}})",
       "invalid length 1, expected struct Beside with 2 elements"},
      {R"({"IntoTab":{"tab":5,"beside":3}})", "invalid type: integer `3`, expected struct Beside"},
      {R"({"NewTab":{"session":1},"IntoTab":{"tab":2}})", "expected value"},
      {R"({"NewTab":{"session":1,"focus":true}})", R"({"NewTab":{"session":1}})"},
  });
}

} // namespace
} // namespace core::workspace
