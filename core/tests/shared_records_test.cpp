/*
 * Checks the rules the shared records keep apart from their JSON form: how session names are
 * picked, which git places and run ids are valid, which tunnel hosts lead to loopback, and what a
 * connect request shows when printed for debugging. Most tests are tables that pair an input with
 * its result, with cases on both sides of a limit.
 */
#include "core/shared/catalog.h"
#include "core/shared/tunnel.h"
#include "core/shared/views.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace core::shared {
namespace {

TEST(SessionName, WordsFromTheLowFiveBits) {
  EXPECT_EQ(session_name_from(0x00, 0x00), "amber-badger");
  EXPECT_EQ(session_name_from(0xFF, 0xFF), "wild-valley");
  // Each byte picks a word by its low five bits, one of 32: 0x25 gives 5 and 0xE3 gives 3. The
  // next case keeps only high bits, so both indexes are 0 and the first name comes back.
  EXPECT_EQ(session_name_from(0x25, 0xE3), "clear-brook");
  EXPECT_EQ(session_name_from(0x20, 0x40), "amber-badger");
  const auto name = random_session_name();
  ASSERT_TRUE(name.ok());
  // The words are random, so only the length can be checked, hyphen included.
  EXPECT_GE(name->size(), 8u);
  EXPECT_LE(name->size(), 15u);
}

TEST(GitPlace, Validity) {
  // The head may have 256 characters, not 257, and must be valid UTF-8 without control characters.
  // U+0085 is such a control although it takes two bytes, while U+00A0 is not. The first member
  // may be unset but not empty.
  const std::vector<std::pair<GitPlace, bool>> cases = {
      {{std::nullopt, std::string(256, 'h')}, true},
      {{std::nullopt, std::string(257, 'h')}, false},
      {{std::nullopt, ""}, false},
      {{std::nullopt, "a\tb"}, false},
      {{std::nullopt, "a\x7f"}, false},
      {{std::nullopt, "a\u0085"}, false},
      {{std::nullopt, "a\u00a0"}, true},
      {{std::nullopt, "bad\xff"}, false},
      {{"", "main"}, false},
      {{"wt", "main"}, true},
  };
  for (const auto& [place, valid] : cases) EXPECT_EQ(place.is_valid(), valid) << place.head;
}

TEST(TunnelTarget, OnlyLoopbackAddresses) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"localhost", {"127.0.0.1:22", "[::1]:22"}},
      {"LocalHost..", {"127.0.0.1:22", "[::1]:22"}},
      {".localhost", {"127.0.0.1:22", "[::1]:22"}},
      {"app.LOCALHOST.", {"127.0.0.1:22", "[::1]:22"}},
      {"xlocalhost", {}},
      {"example.com", {}},
      {"127.0.0.1", {"127.0.0.1:22"}},
      {"127.1.2.3", {"127.1.2.3:22"}},
      {"0.0.0.0", {"127.0.0.1:22"}},
      {"::1", {"[::1]:22"}},
      {"[::1]", {"[::1]:22"}},
      {"[[::1]]", {"[::1]:22"}},
      {"::", {"[::1]:22"}},
      {"[127.0.0.1]", {"127.0.0.1:22"}},
      {"127.0.0.1..", {"127.0.0.1:22"}},
      {"192.168.1.5", {}},
      {"10.0.0.1", {}},
      {"::ffff:127.0.0.1", {}},
      {"127.000.000.001", {}},
      {"127.0.0.1:22", {}},
      {"::1%lo", {}},
      {"[localhost]", {}},
      {"", {}},
      {"...", {}},
  };
  for (const auto& [host, expected] : cases) {
    std::vector<std::string> got;
    for (const auto& endpoint : TunnelTarget{host, 22}.loopback_addresses()) {
      std::ostringstream out;
      out << endpoint;
      got.push_back(out.str());
    }
    EXPECT_EQ(got, expected) << host;
  }
  // The port is passed through unchanged, at both ends of its range.
  for (std::uint16_t port : {std::uint16_t{0}, std::uint16_t{65535}}) {
    for (const auto& endpoint : TunnelTarget{"localhost", port}.loopback_addresses()) {
      EXPECT_EQ(endpoint.port(), port);
    }
  }
}

TEST(ConnectRequest, DebugFormNeverShowsTheGrant) {
  const ConnectRequest request{"10.0.0.2:4433", "host", "-----BEGIN", "secret-grant-token"};
  const std::string text = request.debug_string();
  EXPECT_EQ(text.find("secret-grant-token"), std::string::npos);
  // The placeholder must be present too, so leaving the field out would not pass.
  EXPECT_NE(text.find("<redacted>"), std::string::npos);
  EXPECT_NE(text.find("10.0.0.2:4433"), std::string::npos);
}

TEST(RunId, Parse) {
  EXPECT_TRUE(RunId::parse("run_0123456789abcdef0123456789abcdef").ok());
  // In turn: capital digits, too few digits, another prefix, one digit too many, and a last
  // character that is not hex.
  for (const char* bad : {"run_0123456789ABCDEF0123456789abcdef", "run_0123",
                          "job_0123456789abcdef0123456789abcdef",
                          "run_0123456789abcdef0123456789abcdef0", "run_0123456789abcdef0123456789abcdeg"}) {
    const auto r = RunId::parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "RunId must be run_ followed by 32 lowercase hex digits");
  }
}

} // namespace
} // namespace core::shared
