// The event envelope: the forms an event takes on the wire, the exact text and place of every way
// a payload can be refused, and the writer's one failure.

#include "core/events/server_event.h"

#include "core/json/json.h"
#include "core/tests/support/envelope_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace core::shared {
namespace {

// A payload that is accepted gives "read as" and the event's name, so a case that expected a
// refusal fails with a readable difference, and tests can also use it to confirm a successful
// read.
std::string read_error(std::string_view payload) {
  auto event = ServerEvent::deserialize(payload);
  if (event.ok()) return "read as " + std::string(event->name());
  return event.error().message();
}

using core::testing::written;

// Lists the names in the order of kServerEventNames, each in backquotes, as the unknown-variant
// error does. Building it from the table keeps the expected texts in step when an event is added.
std::string all_names() {
  std::string names;
  for (std::string_view name : kServerEventNames) {
    if (!names.empty()) names += ", ";
    names += "`" + std::string(name) + "`";
  }
  return names;
}

TEST(EventEnvelope, RefusedPayloadsGiveTheirTextAndPlace) {
  // An object carries exactly one event, so a second key is refused at column 26, just before the
  // comma. An array with too many elements fails at the first extra one, column 14 for [7,8]. The
  // value of an unknown key is skipped but must still be valid JSON, hence the refused \q. The
  // deeply nested session list fails at its first inner bracket, column 25, because the wrong type
  // is noticed before the depth matters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t\r\n", "EOF while parsing a value at line 2 column 0"},
      {R"("TunnelOpened" x)", "trailing characters at line 1 column 16"},
      {R"("Closed")", "invalid type: unit variant, expected struct variant"},
      {R"("PathsOpened")", "invalid type: unit variant, expected struct variant"},
      {R"("Snapshot")", "invalid type: unit variant, expected newtype variant"},
      {R"("tunnelOpened")",
       "unknown variant `tunnelOpened`, expected one of " + all_names() + " at line 1 column 14"},
      {R"({"Nope":{}})",
       "unknown variant `Nope`, expected one of " + all_names() + " at line 1 column 7"},
      {R"({"TunnelOpened":{}})", "invalid type: map, expected unit at line 1 column 16"},
      {"{}", "expected value at line 1 column 2"},
      {R"({"Closed":{"session_id":7},"Detached":{"session_id":7}})",
       "expected value at line 1 column 26"},
      {R"({"TunnelOpened":null)", "EOF while parsing an object at line 1 column 20"},
      {R"({"Closed")", "EOF while parsing an object at line 1 column 9"},
      {R"({"Closed" 1})", "expected `:` at line 1 column 11"},
      {R"({"Closed":{"session_id":7})", "EOF while parsing an object at line 1 column 26"},
      {"{5:1}", "key must be a string at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {R"({"Closed":null})",
       "invalid type: null, expected struct variant ServerEvent::Closed at line 1 column 14"},
      {R"({"Closed":"7"})",
       "invalid type: string \"7\", expected struct variant ServerEvent::Closed at line 1 column "
       "13"},
      {R"({"Closed":{}})", "missing field `session_id` at line 1 column 12"},
      {R"({"Closed":[]})", "invalid length 0, expected struct variant ServerEvent::Closed with 1 "
                           "element at line 1 column 12"},
      {R"({"Closed":[7,8]})", "trailing characters at line 1 column 14"},
      {R"({"Welcome":[false,1,[],null,null,false,{},null,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,false,null,{},"server",{},42]})",
       "trailing characters at line 1 column 242"},
      {R"({"Closed":{"session_id":7,"x":"\q"}})", "invalid escape at line 1 column 33"},
      {std::string(128, '[') + std::string(128, ']'),
       "expected value at line 1 column 1"},
      {R"({"Catalog":{"sessions":[)" + std::string(130, '[') + std::string(130, ']') + "]}}",
       "invalid type: sequence, expected u64 at line 1 column 25"},
  };
  for (const auto& [payload, error] : cases)
    EXPECT_EQ(read_error(payload), error) << payload;
}

TEST(EventEnvelope, NestingBeyondTheLimitIsRefused) {
  // An unknown key's value is skipped without spending the budget; a nested record's is not.
  std::string deep = R"({"Closed":{"session_id":7,"x":)" + std::string(200, '[') +
                     std::string(200, ']') + "}}";
  // The 200 nested arrays sit under a key that Closed does not have, so they do not count against
  // the limit.
  EXPECT_EQ(read_error(deep), "read as Closed");
  // (A block kind this build does not know keeps its value whole.)
  std::string nested =
      R"({"Workspace":{"sessions":{"1":{"tabs":[{"arrangement":{"LaterKind":)";
  // The brackets are never closed. The reader must therefore give up on depth while going down; if
  // it reached the end of the text, the error would be about EOF instead.
  for (int i = 0; i < 130; ++i)
    nested += "[";
  EXPECT_NE(read_error(nested).find("recursion limit exceeded"), std::string::npos);
}

TEST(EventEnvelope, WhitespaceAroundTokensIsAccepted) {
  // Spaces, tabs and line breaks may stand between any two tokens and after the last one, and
  // writing the event back drops them.
  auto event = ServerEvent::deserialize(" {\n\"Closed\" :\t{ \"session_id\" : 7 } }\r\n");
  ASSERT_TRUE(event.ok()) << event.error().message();
  EXPECT_EQ(written(*event), R"({"Closed":{"session_id":7}})");
}

TEST(EventEnvelope, TheUnitVariantIsABareString) {
  EXPECT_EQ(written(event::TunnelOpened{}), R"("TunnelOpened")");
  // Reading is more lenient than writing: the object form with a null value is accepted too,
  // though the writer gives only the bare string.
  EXPECT_EQ(read_error(R"({"TunnelOpened":null})"), "read as TunnelOpened");
}

TEST(EventEnvelope, AnArrayReadsLikeTheObject) {
  // Array elements are taken in the order the writer puts out the fields: request 9, session 2,
  // tab 5, index 0, closed 6. The object lists its keys in reverse to show that their order does
  // not matter, and the index of 0 is still written.
  auto from_array = ServerEvent::deserialize(R"({"Moved":[9,2,5,0,6]})");
  auto from_object =
      ServerEvent::deserialize(R"({"Moved":{"closed":6,"index":0,"tab":5,"session":2,"request":9}})");
  ASSERT_TRUE(from_array.ok());
  ASSERT_TRUE(from_object.ok());
  EXPECT_EQ(*from_array, *from_object);
  EXPECT_EQ(written(*from_array), R"({"Moved":{"request":9,"session":2,"tab":5,"index":0,"closed":6}})");
}

TEST(EventEnvelope, TextsAreEscapedOnlyWhereJsonNeedsIt) {
  event::Dump dump{1, "a\"b\\c/d\x01\x1f\b\t\n\f\r\x7f é"};
  EXPECT_EQ(written(dump), "{\"Dump\":{\"session_id\":1,\"text\":\"a\\\"b\\\\c/d\\u0001\\u001f\\b\\t\\n"
                           "\\f\\r\x7f é\"}}");
}

// The writer never sends half an event: a value that cannot be written leaves the buffer as it
// was, and the caller gets the failure.
TEST(EventEnvelope, AnEventThatCannotBeWrittenLeavesNothing) {
  event::Workspace bad;
  // JSON has no form for infinity, so this one float, nested inside a view, makes the whole event
  // unwritable.
  bad.value.views["main"].sidebar_width = std::numeric_limits<float>::infinity();
  // The earlier content stands for data already waiting in the buffer, which a failed write must
  // not touch.
  std::string out = "kept";
  EXPECT_FALSE(ServerEvent::serialize(bad, out).ok());
  EXPECT_EQ(out, "kept");
  // A sender answers with the reason instead of dropping the event.
  ServerEvent::serialize_or_error(bad, out);
  // The error event is appended after what the buffer already held. Its message names the event
  // that failed and then the cause, joined like an error chain.
  EXPECT_EQ(out, R"(kept{"Error":{"message":"write the Workspace event: cannot write a float )"
                 R"(that is not finite as JSON","code":"other"}})");
}

TEST(EventEnvelope, ACommandFailureBecomesAnErrorEvent) {
  core::Error plain("no such folder");
  // context() changes the error in place, so its return value can be ignored here.
  plain.context("open files");
  EXPECT_EQ(written(event::Error::from(plain)),
            R"({"Error":{"message":"open files: no such folder","code":"other"}})");
  // The code is found at the root of the chain even though a context lies over it, while an error
  // without a coded root is sent as "other".
  core::Error coded(CodedError{ErrorCode::TerminalNotFound, "session does not exist"});
  coded.context("attach");
  EXPECT_EQ(written(event::Error::from(coded)),
            R"({"Error":{"message":"attach: session does not exist","code":"terminal_not_found"}})");
}

} // namespace
} // namespace core::shared
