// A page's forge request read from a route's body: the asks it gives and the refusals, with the
// path of the failing value.

#include "client/forge/ask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace forge {
namespace {

// 69 bytes long. The columns expected below count these bytes, so a change here shifts them.
const std::string kAskRepoJson = R"({"forge":"github","site":"github.com","path":"o/r","remote":"origin"})";

// Folds the result into one string, status before text, so that a case can expect either a refusal
// or the word "read".
std::string refused(std::string_view body) {
  auto read = read_ask(body);
  if (const auto* r = std::get_if<Refusal>(&read)) return std::to_string(r->status) + " " + r->text;
  return "read";
}

TEST(ForgeAsk, BodiesThatAreRefused) {
  // 400 is mostly for text that breaks off or goes on where it should not, including a surplus
  // array element or a second request key; 422 is for readable JSON of the wrong shape.
  const std::string parse = "400 Failed to parse the request body as JSON: ";
  const std::string shape = "422 Failed to deserialize the JSON body into the target type: ";
  const std::string head(40, 'a');
  // Five of the six elements of an act, with the array left open: a case closes it at once,
  // leaving out the optional body, or goes on to a seventh element.
  const std::string act5 = "[" + kAskRepoJson + ",1,\"I\",\"" + head + "\",\"approve\"";
  struct Case {
    std::string body;
    std::string expected;
  };
  // Columns are counted from 1 and point at the last byte read. For the page 4294967296, ten bytes
  // of opening, 69 of repository and three of ",1," make 82, and the ten digits end at 92. One
  // less, 4294967295, is the largest u32 and is read. Unknown fields such as "extra" are skipped,
  // but a repeated field is refused at its second key, before the missing repository is noticed.
  const std::vector<Case> cases = {
      {R"({"act":)" + act5 + "]}", "read"},
      {R"({"act":[)" + kAskRepoJson + R"(,1,"I","h"]})",
       shape + "act: invalid length 4, expected struct variant Ask::Act with 6 elements at line 1 "
               "column 88"},
      {R"({"act":)" + act5 + R"(,null,1]})", parse + "act: trailing characters at line 1 column 143"},
      {R"({"act":{"repository":)" + kAskRepoJson + R"(,"number":1,"id":"I","head":"h","act":"merge"}})",
       shape + "act.act.merge: invalid type: unit variant, expected newtype variant at line 1 column 136"},
      {R"("list")", shape + "list: invalid type: unit variant, expected struct variant"},
      {R"({"files":{"repository":)" + kAskRepoJson + R"(,"number":1}})",
       shape + "files: missing field `page` at line 1 column 104"},
      {R"({"detail":{"number":1,"number":2}})",
       shape + "detail: duplicate field `number` at line 1 column 30"},
      {R"({"files":[)" + kAskRepoJson + R"(,1,4294967296]})",
       shape + "files[2]: invalid value: integer `4294967296`, expected u32 at line 1 column 92"},
      {R"({"files":[)" + kAskRepoJson + R"(,1,4294967295]})", "read"},
      {R"({"files":[)" + kAskRepoJson + R"(,-1,1]})",
       shape + "files[1]: invalid value: integer `-1`, expected u64 at line 1 column 82"},
      {R"({"files":[)" + kAskRepoJson + R"(,"1",1]})",
       shape + "files[1]: invalid type: string \"1\", expected u64 at line 1 column 83"},
      {"{}", parse + "expected value at line 1 column 2"},
      {R"({"viewer":["github"],"list":[]})", parse + "expected value at line 1 column 20"},
      {R"({"lists":[]})",
       shape + "lists: unknown variant `lists`, expected one of `list`, `compare`, `files`, "
               "`texts`, `viewer`, `detail`, `branch`, `delete_branch`, `act` at line 1 column 8"},
      {R"({"texts":{"repository":)" + kAskRepoJson +
           R"(,"sides":[["c","p"],{"commit":5,"path":"p"}]}})",
       shape + "texts.sides[1].commit: invalid type: integer `5`, expected a string at line 1 "
               "column 123"},
      {R"({"viewer":{"forge":"github"}} x)", parse + "trailing characters at line 1 column 31"},
      {R"({"viewer":{"forge":"git)", parse + "viewer.forge: EOF while parsing a string at line 1 column 23"},
      {R"({"list":{"repository":)" + kAskRepoJson + R"(,"extra":[1,2]}})", "read"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.body), c.expected) << c.body;
}

// Fields may come by name in any order or by position. The merge method may be a bare string or an
// object with a null value, and a null body means the same as one left out.
TEST(ForgeAsk, ObjectAndArrayFormsGiveTheSameAsk) {
  const std::string head(40, 'b');
  const auto a = read_ask(R"({"act":{"act":{"merge":"squash"},"repository":)" + kAskRepoJson +
                          R"(,"number":12,"id":"PR_1","head":")" + head + R"(","body":null}})");
  const auto b = read_ask(R"({"act":[)" + kAskRepoJson + R"(,12,"PR_1",")" + head +
                          R"(",{"merge":{"squash":null}}]})");
  // The streamed text is evaluated only when the assertion fails, so taking the Refusal out of the
  // variant does not throw on a good read.
  ASSERT_TRUE(std::holds_alternative<Ask>(a)) << std::get<Refusal>(a).text;
  ASSERT_TRUE(std::holds_alternative<Ask>(b)) << std::get<Refusal>(b).text;
  const auto& x = std::get<ask::Act>(std::get<Ask>(a));
  const auto& y = std::get<ask::Act>(std::get<Ask>(b));
  EXPECT_EQ(x.repository, y.repository);
  EXPECT_EQ(x.act, y.act);
  // Compared with a spelled-out value too, since two equally wrong reads would still be equal to
  // each other.
  EXPECT_EQ(x.act, (Act{Act::Kind::Merge, MergeMethod::Squash}));
  EXPECT_EQ(x.number, 12u);
  EXPECT_FALSE(x.body);
  EXPECT_FALSE(y.body);
  EXPECT_EQ(debug_text(x.act), "Merge(Squash)");
  EXPECT_EQ(debug_text(Act{Act::Kind::RequestChanges}), "RequestChanges");

  // Forge names are case-sensitive, and an unfamiliar one is not refused here: "GitHub" is read as
  // an ask whose forge is Unknown.
  const auto viewer = read_ask(R"({"viewer":{"forge":"GitHub"}})");
  EXPECT_EQ(forge_of(std::get<Ask>(viewer)), Forge::Unknown);
}

} // namespace
} // namespace forge
