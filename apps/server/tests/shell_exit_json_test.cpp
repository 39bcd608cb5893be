// How a handed-over terminal's shell exit is written and read back.

#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/shell_exit_json.h"

namespace terminal_host::sessions {
namespace {

// Checks the JSON form of a shell's exit in both directions: the first test writes each value,
// compares the exact text and parses it back, while the second feeds hand-written JSON to the
// parser alone. Code and signal are both optional, but an absent code is written as null and an
// absent signal leaves its key out.
TEST(ShellExitJson, WritesTheCodeAlwaysAndTheSignalOnlyWhenThereIsOne) {
  struct Case {
    ShellExit exit;
    const char *json;
  };
  for (const Case &c : {Case{{3, std::nullopt}, R"({"code":3})"},
                        Case{{std::nullopt, 9}, R"({"code":null,"signal":9})"},
                        Case{{std::nullopt, std::nullopt}, R"({"code":null})"}}) {
    auto written = core::json::to_string(c.exit);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, c.json);
    EXPECT_EQ(core::json::parse<ShellExit>(*written).value(), c.exit);
  }
}

TEST(ShellExitJson, ReadsObjectsAndShortArraysAndRefusesTheRest) {
  struct Case {
    const char *json;
    std::optional<ShellExit> exit; // none: refused
  };
  const std::vector<Case> cases = {
      {R"({"signal":15})", ShellExit{std::nullopt, 15}},
      {R"({"code":1,"future":[1]})", ShellExit{1, std::nullopt}},
      {R"({})", ShellExit{}},
      {R"({"code":1,"code":2})", std::nullopt},
      {"[0,null]", ShellExit{0, std::nullopt}},
      {"[5]", ShellExit{5, std::nullopt}},
      {"[null,9]", ShellExit{std::nullopt, 9}},
      {"[]", std::nullopt},
      {"[1,2,3]", std::nullopt},
      {R"({"code":"3"})", std::nullopt},
      {"3", std::nullopt},
  };
  for (const Case &c : cases) {
    auto read = core::json::parse<ShellExit>(c.json);
    // A refused case holds no expected value, so success has to agree with has_value(). The values
    // are compared only when both exist, which keeps a mismatch from dereferencing an empty one.
    EXPECT_EQ(read.ok(), c.exit.has_value()) << c.json;
    if (read.ok() && c.exit) EXPECT_EQ(*read, *c.exit) << c.json;
  }
}

} // namespace
} // namespace terminal_host::sessions
