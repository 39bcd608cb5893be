/*
 * Feeds payload strings to parse_sequence and checks which of three outcomes comes back: a Query,
 * a Report or a SequenceError. Two helpers unpack that variant, error_of for payloads that may be
 * refused and report_of for those that must parse. The tables separate two kinds of bad input:
 * some values refuse the whole payload, while others just lose their field and leave the report
 * standing. The reply to a query is compared byte for byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal-engine/program_status_sequence.h"
#include "terminal-engine/tests/support/engine_test.h"

namespace terminal_engine::program_status {
namespace {

// Standard base64 with padding, from the URL-safe form.

std::string unpadded(std::string s) {
  // The padding sits at the end, so popping from the back removes it. The empty() test comes first
  // because back() on an empty string is undefined.
  while (!s.empty() && s.back() == '=')
    s.pop_back();
  return s;
}

// A nullopt means that the payload was not refused; it does not tell a Query from a Report.
std::optional<SequenceError> error_of(std::string_view payload) {
  const Sequence s = parse_sequence(payload, true);
  if (const auto* e = std::get_if<SequenceError>(&s)) return *e;
  return std::nullopt;
}

// EXPECT_TRUE records a failure without leaving the function, so a default Report is returned
// where std::get would otherwise throw.
Report report_of(std::string_view payload) {
  const Sequence s = parse_sequence(payload, true);
  EXPECT_TRUE(std::holds_alternative<Report>(s)) << payload;
  return std::holds_alternative<Report>(s) ? std::get<Report>(s) : Report{};
}

TEST(ProgramStatusSequence, QueryAndItsReply) {
  const Sequence bel = parse_sequence("?", true);
  ASSERT_TRUE(std::holds_alternative<Query>(bel));
  EXPECT_TRUE(std::get<Query>(bel).bel);
  // The two replies differ in their terminator: 78 bytes plus one for BEL give 79, plus two for
  // ESC and backslash give 80.
  EXPECT_EQ(query_reply(true).size(), 79u);
  EXPECT_EQ(query_reply(false).size(), 80u);
  EXPECT_EQ(
      query_reply(true),
      "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth\x07");
  EXPECT_TRUE(query_reply(false).ends_with("auth\x1b\\"));
  // Anything beside the "?" makes it a report, and one without a state.
  EXPECT_EQ(error_of("? "), SequenceError::InvalidState);
  EXPECT_EQ(error_of("?:state=idle"), std::nullopt);
}

TEST(ProgramStatusSequence, InvalidPayloads) {
  // Sixteen characters is the longest key that passes; the case with one more "k" is too long.
  const std::string key16(16, 'k');
  struct Case {
    std::string payload;
    // nullopt marks a payload that must be accepted. The long cases sit on both sides of a limit:
    // 2048 bytes of "m" make 2731 characters of unpadded base64, which pass, and 2732 do not.
    // "state=idle:x=" is 13 characters, so the last two payloads are 4087 and 4088 long in total.
    std::optional<SequenceError> error;
  } cases[] = {
      {"id=a", SequenceError::InvalidState},
      {"state=Idle", SequenceError::InvalidState},
      {"state=idle", std::nullopt},
      {"state=idle:" + key16 + "=x", std::nullopt},
      {"state=idle:" + key16 + "k=x", SequenceError::TooLong},
      {"state=idle:id=a/b/c/d/e/f/g/h/i", SequenceError::TooLong},
      {"state=idle:id=" + std::string(33, 'a'), SequenceError::TooLong},
      {"state=idle:id=" + std::string(129, 'a'), SequenceError::TooLong},
      {"state=idle:id=a//b", SequenceError::InvalidId},
      {"state=idle:id=", SequenceError::InvalidId},
      {"state=idle:id=a,b", SequenceError::InvalidId},
      {"state=idle:app=" + std::string(33, 'a'), SequenceError::TooLong},
      {"state=idle:title=" + std::string(257, 'A'), SequenceError::TooLong},
      {"state=idle:title=YWJj-A", SequenceError::InvalidText},
      {"state=idle:title=YQ=", SequenceError::InvalidText},
      {"state=idle:title=YR==", SequenceError::InvalidText}, // bits left over
      {"state=idle:title=YQ", std::nullopt},
      {"state=idle:title=" + testing::standard_base64("a\nb"), SequenceError::InvalidText},
      {"state=idle:title=" + testing::standard_base64("\xff\xfe"), SequenceError::InvalidText},
      {"state=idle:msg=" + std::string(2732, 'A'), SequenceError::TooLong},
      {"state=idle:msg=" + unpadded(testing::standard_base64(std::string(2048, 'm'))),
       std::nullopt},
      {"state=idle:x=" + std::string(4087 - 13, 'v'), std::nullopt},
      {"state=idle:x=" + std::string(4088 - 13, 'v'), SequenceError::TooLong},
  };
  // The message is cut to 80 characters because some payloads run to thousands.
  for (const Case& c : cases)
    EXPECT_EQ(error_of(c.payload), c.error) << c.payload.substr(0, 80);
}

TEST(ProgramStatusSequence, ReportFields) {
  const Report idle = report_of("state=idle");
  EXPECT_EQ(idle.state, ReportState::Idle);
  EXPECT_EQ(idle.id, "");
  EXPECT_EQ(idle.app, "");
  EXPECT_EQ(idle.title, "");
  EXPECT_EQ(idle.kind, std::nullopt);
  EXPECT_EQ(idle.progress, std::nullopt);

  // Report views point into the payload, which must outlive them.
  const std::string payload = " state = blocked :id=agent/1:app=claude:kind=question:"
                              "progress=007:title=" +
                              testing::standard_base64("Allow?") +
                              ":msg=" + unpadded(testing::standard_base64("run rm"));
  // Spaces around the state's key and value are trimmed, and leading zeros in the progress are
  // accepted, so "007" gives 7.
  const Report full = report_of(payload);
  EXPECT_EQ(full.state, ReportState::Blocked);
  EXPECT_EQ(full.id, "agent/1");
  EXPECT_EQ(full.app, "claude");
  EXPECT_EQ(full.kind, Kind::Question);
  EXPECT_EQ(full.progress, 7);
  EXPECT_EQ(full.title, "Allow?");
  EXPECT_EQ(full.message, "run rm");

  // These payloads all parse; a field that does not fit comes back as nullopt. Working loses its
  // kind but keeps progress 100, 101 is out of range, and done takes no progress.
  struct Case {
    std::string payload;
    std::optional<Kind> kind;
    std::optional<std::uint8_t> progress;
  } cases[] = {
      {"state=working:kind=auth:progress=100", std::nullopt, 100},
      {"state=working:progress=101", std::nullopt, std::nullopt},
      {"state=working:progress=4%", std::nullopt, std::nullopt},
      {"state=working:progress=", std::nullopt, std::nullopt},
      {"state=done:progress=5", std::nullopt, std::nullopt},
      {"state=blocked:kind=Question", std::nullopt, std::nullopt},
      {"state=blocked:kind=auth:kind=bad word", Kind::Auth, std::nullopt},
  };
  for (const Case& c : cases) {
    const Report r = report_of(c.payload);
    EXPECT_EQ(r.kind, c.kind) << c.payload;
    EXPECT_EQ(r.progress, c.progress) << c.payload;
  }

  // The last value that counts wins; a value with a space does not count.
  EXPECT_EQ(report_of("state=done:state=error").state, ReportState::Error);
  // Compare "id=a,b" above, which refuses the payload: the space here just drops the field and
  // leaves the id empty.
  EXPECT_EQ(report_of("state=idle:id=a b").id, "");
  // An app that passes the value check but holds no name character reaches the store empty.
  EXPECT_EQ(report_of("state=idle:app=a/b").app, "");
  EXPECT_EQ(report_of("state=clear:id=a").state, ReportState::Clear);
}

} // namespace
} // namespace terminal_engine::program_status
