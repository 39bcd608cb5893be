// Welcome: the tolerant reader, the flags the writer leaves out, and what this host offers.

#include "core/events/server_event.h"
#include "core/tests/support/envelope_text.h"

#include <gtest/gtest.h>

#include <string>

namespace core::shared {
namespace {

using core::testing::written;

// ASSERT macros need a void function, so a refused payload is recorded with EXPECT and an empty
// Welcome is returned. That keeps std::get away from a failed result; it throws if the payload
// held another kind of event.
event::Welcome welcome_of(std::string_view payload) {
  auto event = ServerEvent::deserialize(payload);
  EXPECT_TRUE(event.ok()) << payload << ": " << event.error().message();
  if (!event.ok()) return {};
  return std::get<event::Welcome>(event->value);
}

TEST(Welcome, TheSmallestFormReadsWithEveryDefault) {
  const event::Welcome w = welcome_of(R"({"Welcome":{"client_id":3,"sessions":[]}})");
  // Comparing with a fresh Welcome also covers the fields that the checks below do not name.
  event::Welcome expected;
  expected.client_id = 3;
  EXPECT_EQ(w, expected);
  EXPECT_EQ(w.terminal_limits, (terminal::TerminalLimits{240, 120, 10000}));
  EXPECT_FALSE(w.identity);
  EXPECT_FALSE(w.build);
  EXPECT_TRUE(w.automation.is_empty());
  EXPECT_EQ(w.machine, host_info::Machine::Unknown);
  EXPECT_TRUE(w.platform.empty());
  // native_selection and terminal_limits are written even at their defaults, while the other
  // optional fields leave no key.
  EXPECT_EQ(written(w),
            R"({"Welcome":{"client_id":3,"sessions":[],"native_selection":false,"terminal_limits":{"max_cols":240,"max_rows":120,"max_terminals":10000}}})");
}

TEST(Welcome, AThreeElementArrayReadsWithDefaults) {
  // By position the elements are attention, client_id and sessions.
  EXPECT_EQ(welcome_of(R"({"Welcome":[true,5,[]]})").client_id, 5u);
  EXPECT_TRUE(welcome_of(R"({"Welcome":[true,5,[]]})").attention);
  EXPECT_EQ(welcome_of(R"({"Welcome":{"client_id":1,"sessions":[],"terminal_limits":{}}})")
                .terminal_limits,
            (terminal::TerminalLimits{240, 120, 10000}));
}

TEST(Welcome, UnknownMachinesAndPlatformsAreLeftOut) {
  // An unknown machine name reads as Unknown and an unknown key is skipped, but a null machine is
  // still an error.
  const event::Welcome w = welcome_of(
      R"({"Welcome":{"client_id":1,"sessions":[],"machine":"mainframe","platform":{},"later":1}})");
  EXPECT_EQ(w.machine, host_info::Machine::Unknown);
  EXPECT_EQ(written(w).find("machine"), std::string::npos);
  EXPECT_EQ(written(w).find("platform"), std::string::npos);
  EXPECT_FALSE(ServerEvent::deserialize(R"({"Welcome":{"client_id":1,"sessions":[],"machine":null}})").ok());

  event::Welcome ubuntu;
  ubuntu.platform.os = platform::Os::Ubuntu;
  ubuntu.machine = host_info::Machine::Laptop;
  const std::string text = written(ubuntu);
  // The two closing braces end platform and then Welcome, so this also pins platform as the last
  // key, right after machine.
  EXPECT_NE(text.find(R"("machine":"laptop","platform":{"os":"ubuntu"}})"), std::string::npos)
      << text;
}

TEST(Welcome, TheIdentityIsWrittenOnlyWithAnIdentityStore) {
  event::Welcome w;
  EXPECT_EQ(written(w).find("identity"), std::string::npos);
  // An identity that is present but empty is written, and the round trip keeps it distinct from an
  // absent one.
  w.identity = grant::HostIdentity{};
  EXPECT_NE(written(w).find(R"("identity":{"owners":[],"kids":[]})"), std::string::npos);
  EXPECT_EQ(welcome_of(written(w)), w);
}

TEST(Welcome, ThisHostOffersEveryFeature) {
  // The argument becomes max_terminals; the column and row limits are the host's own.
  event::Welcome w = event::Welcome::offered(64);
  EXPECT_TRUE(w.native_selection && w.tunnel && w.listening && w.agent_turns && w.kamal);
  EXPECT_EQ(w.terminal_limits, (terminal::TerminalLimits{1000, 500, 64}));
  EXPECT_EQ(w.build, std::optional<std::uint64_t>(172));
  EXPECT_EQ(w.automation, AutomationCapabilities::all());
  const std::string text = written(w);
  EXPECT_EQ(welcome_of(text), w);
  // Flags that are false again must drop their keys, not be written as false.
  w.tunnel = w.listening = false;
  EXPECT_EQ(written(w).find("\"tunnel\""), std::string::npos);
  EXPECT_EQ(written(w).find("\"listening\""), std::string::npos);
}

} // namespace
} // namespace core::shared
