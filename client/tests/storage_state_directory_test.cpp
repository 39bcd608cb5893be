// Naming the state folder from the environment.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "client/storage/state_directory.h"

namespace {

// No value removes the variable, while an empty string sets it to empty; the cases below need
// both. The change affects the whole process and is not undone.
void set(const char *name, std::optional<std::string> value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(StateDirectory, FollowsXdgStateHomeThenHome) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> xdg_state_home;
    std::string expected; // empty: "home directory is unavailable"
  };
  // HOME is required even when XDG_STATE_HOME alone would name the folder. An empty XDG_STATE_HOME
  // counts as unset, and bytes that are not UTF-8 pass through unchanged.
  const Case cases[] = {
      {"/home/u", "/var/x", "/var/x/calloverdine"},
      {"/home/u", std::nullopt, "/home/u/.local/state/calloverdine"},
      {"/home/u", "", "/home/u/.local/state/calloverdine"},
      {"/home/\xff", std::nullopt, "/home/\xff/.local/state/calloverdine"},
      {std::nullopt, "/var/x", ""},
      {std::nullopt, std::nullopt, ""},
      {"", "/var/x", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)") + " " + c.xdg_state_home.value_or("(unset)"));
    set("HOME", c.home);
    set("XDG_STATE_HOME", c.xdg_state_home);
    const auto result = local_host::state_directory();
    if (c.expected.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().joined(), "home directory is unavailable");
    } else {
      ASSERT_TRUE(result.ok());
      // Compares the exact bytes, since comparing as paths would accept a doubled slash.
      EXPECT_EQ(result->native(), c.expected);
    }
  }
}

} // namespace
