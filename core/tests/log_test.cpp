/*
 * Follows a log filter from its text to the lines that get printed. parse_filter turns the text
 * into directives or rejects it, filter_from_env builds a Filter and falls back to info, and init
 * puts that filter in force. The last test changes this shared filter twice, so its checks depend
 * on the init call before them.
 */
#include "core/log/log.h"

#include <gtest/gtest.h>

namespace core::log {
namespace {

// Level words ignore case, and spaces or empty parts between commas are skipped. One bad part
// rejects the whole list. A level without a target is stored under an empty target and acts as the
// default.
TEST(LogFilter, ParsesDirectiveForms) {
  using D = std::vector<Directive>;
  struct Case {
    const char* text;
    std::optional<D> parsed;
  } cases[] = {
      {"info", D{{"", Level::Info}}},
      {"DEBUG", D{{"", Level::Debug}}},
      {"info,terminal_host::sessions=debug",
       D{{"", Level::Info}, {"terminal_host::sessions", Level::Debug}}},
      {" warn , quic = trace ,", D{{"", Level::Warn}, {"quic", Level::Trace}}},
      {"off", D{{"", Level::Off}}},
      {"", std::nullopt},
      {"verbose", std::nullopt},
      {"info,sessions=loud", std::nullopt},
      {"=debug", std::nullopt},
      {"a b=info", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_filter(c.text), c.parsed) << c.text;
}

TEST(LogFilter, MostSpecificTargetWinsAndUnparsableFallsBackToInfo) {
  Filter f = filter_from_env("warn,terminal_host=info,terminal_host::sessions=trace");
  EXPECT_EQ(f.level_for("quic"), Level::Warn);
  EXPECT_EQ(f.level_for("terminal_host::workspace"), Level::Info);
  EXPECT_EQ(f.level_for("terminal_host::sessions"), Level::Trace);
  EXPECT_EQ(f.level_for("terminal_host::sessions::pty"), Level::Trace);
  // Targets match by whole "::" segments, so terminal_hostile is not under terminal_host and gets
  // the default, warn.
  EXPECT_EQ(f.level_for("terminal_hostile"), Level::Warn);

  EXPECT_EQ(filter_from_env(nullptr).level_for("x"), Level::Info);
  EXPECT_EQ(filter_from_env("info,=bad").level_for("x"), Level::Info);
  EXPECT_EQ(filter_from_env("nonsense").level_for("x"), Level::Info);
  // A list naming only targets leaves the rest off.
  EXPECT_EQ(filter_from_env("quic=debug").level_for("x"), Level::Off);
}

TEST(LogTarget, FollowsFilterChanges) {
  // The target is created once, before either init, and must follow each new filter.
  static const Target target("terminal_host::sessions");
  init(filter_from_env("terminal_host::sessions=debug"), false);
  EXPECT_TRUE(target.enabled(Level::Debug));
  EXPECT_FALSE(target.enabled(Level::Trace));
  init(filter_from_env("error"), false);
  EXPECT_FALSE(target.enabled(Level::Warn));
  EXPECT_TRUE(target.enabled(Level::Error));
  testing::internal::CaptureStdout();
  target.error("shell {} failed", 7);
  target.info("hidden");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("error terminal_host::sessions: shell 7 failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos);
}

} // namespace
} // namespace core::log
