/*
 * Checks that a replica frame survives two encodings: a JSON event that holds everything, and a
 * binary body made of a four-byte length, a JSON header and the checkpoint text as raw bytes. The
 * tests build frames around one shared metadata value and compare what is written with expected
 * text. They then feed hand-made bodies and events to the readers to fix which variations are
 * accepted and which are refused. The helpers assemble bodies without the frame's own writer, so a
 * mistake made by both writer and reader still shows.
 */
#include "core/shared/replica_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/terminal/terminal_json.h"

namespace core::shared::replication {
namespace {

using ::testing::HasSubstr;

terminal::TerminalSnapshot metadata() {
  terminal::TerminalSnapshot s;
  s.session_id = 4;
  s.revision = 12;
  s.size = {80, 24, 9, 18};
  s.title = "shell";
  s.program = "vim";
  s.activity.output = true;
  s.selection = terminal::TerminalSelection{{0, 1}, {5, 1}, false, false, 0, "hello"};
  return s;
}

// Writes the high byte first whatever the machine's own byte order: 300 is 0x12C and gives the
// bytes 00 00 01 2C.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The length counts the header alone, so the text has no length of its own and is whatever follows
// the header.
std::string body_of(std::string_view header, std::string_view text) {
  return be32(static_cast<std::uint32_t>(header.size())) + std::string(header) + std::string(text);
}

TEST(ReplicaFrame, BodyAndJsonCarryTheSameFields) {
  // The first literal is split after \x1b because a hex escape takes every hex digit that follows,
  // and the c would become part of it. Empty texts are here because a body then ends right at its
  // header.
  const std::vector<CheckpointUpdate> updates = {
      Full{"\x1b" "c$ ls\r\n\u00e9"},
      Full{""},
      Change{11, 3, 4, "new text", std::nullopt},
      Change{11, 0, 0, "", Trim{2, 9}},
  };
  for (const auto& update : updates) {
    const ReplicaFrame frame{kVersion, metadata(), update};
    const auto body = frame.body();
    ASSERT_TRUE(body.ok()) << body.error().joined();
    const auto from_body = ReplicaFrame::from_body(*body);
    ASSERT_TRUE(from_body.ok()) << from_body.error().joined();
    EXPECT_EQ(*from_body, frame);
    const std::string event = *json::to_string(frame);
    const auto from_json = json::parse<ReplicaFrame>(event);
    ASSERT_TRUE(from_json.ok()) << from_json.error().joined();
    EXPECT_EQ(*from_json, frame);
  }
}

TEST(ReplicaFrame, WrittenForms) {
  const ReplicaFrame change{kVersion, metadata(), Change{11, 3, 4, "ab", std::nullopt}};
  // The metadata is written by its own serializer, so these expectations fix the frame's layout
  // and stay valid when a metadata field is added.
  const std::string meta = *json::to_string(metadata());
  EXPECT_EQ(*json::to_string(change),
            R"({"version":1,"metadata":)" + meta +
                R"(,"update":{"Change":{"base_revision":11,"prefix":3,"suffix":4,"text":"ab"}}})");
  // In the body the text leaves the header and follows it raw: the header ends after the suffix,
  // and "ab" comes behind it. An unset trim is not written in either form.
  EXPECT_EQ(*change.body(),
            body_of(R"({"version":1,"metadata":)" + meta +
                        R"(,"update":{"Change":{"base_revision":11,"prefix":3,"suffix":4}}})",
                    "ab"));
  const ReplicaFrame trimmed{kVersion, metadata(), Change{11, 3, 4, "ab", Trim{1, 2}}};
  EXPECT_THAT(*trimmed.body(), HasSubstr(R"("suffix":4,"trim":{"at":1,"len":2}}})"));
  const ReplicaFrame full{kVersion, metadata(), Full{""}};
  // With its text moved out, a full update has nothing left to hold and shrinks to the bare word,
  // while the event keeps an object even for an empty text.
  const std::string header = R"({"version":1,"metadata":)" + meta + R"(,"update":"Full"})";
  EXPECT_EQ(*full.body(), body_of(header, ""));
  EXPECT_EQ(*json::to_string(full),
            R"({"version":1,"metadata":)" + meta + R"(,"update":{"Full":""}})");
}

TEST(ReplicaFrame, HeaderForms) {
  const std::string meta = *json::to_string(metadata());
  const ReplicaFrame expected{kVersion, metadata(), Full{"txt"}};
  // A header may also be an array in field order, may carry an unknown key, which is skipped, and
  // may end in JSON whitespace as long as the length counts it.
  for (const std::string& header :
       {"[1," + meta + R"(,"Full"])", R"({"version":1,"x":[1,{}],"metadata":)" + meta +
                                         R"(,"update":{"Full":null}} )" + "\t\r\n"}) {
    const auto frame = ReplicaFrame::from_body(body_of(header, "txt"));
    ASSERT_TRUE(frame.ok()) << header << ": " << frame.error().joined();
    EXPECT_EQ(*frame, expected);
  }
  // A null trim reads the same as one left out.
  const auto no_trim = ReplicaFrame::from_body(
      body_of(R"({"version":1,"metadata":)" + meta +
                  R"(,"update":{"Change":{"base_revision":1,"prefix":0,"suffix":0,"trim":null}}})",
              "x"));
  ASSERT_TRUE(no_trim.ok());
  EXPECT_FALSE(std::get<Change>(no_trim->update).trim);
}

TEST(ReplicaFrame, BodyRefusals) {
  const std::string meta = *json::to_string(metadata());
  const std::string header = R"({"version":1,"metadata":)" + meta + R"(,"update":"Full"})";
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  // The text is empty, so raising the length by one makes the header claim a byte that the body
  // does not have. Only the low byte changes, with no carry, so the header's length must not end
  // in 0xFF.
  std::string past = body_of(header, "");
  past[3] = static_cast<char>(past[3] + 1);
  const std::vector<Case> cases = {
      {"short", "\0\0\0", "a replica frame's body is too short"},
      {"empty header", std::string(4, '\0'), "invalid replica frame header"},
      {"past the body", past, "a replica frame's header runs past its body"},
      {"trailing byte", body_of(header + "x", ""), "invalid replica frame header"},
      {"second value", body_of(header + "{}", ""), "invalid replica frame header"},
      {"bare change", body_of(R"({"version":1,"metadata":)" + meta + R"(,"update":"Change"})", ""),
       "invalid replica frame header"},
      {"lone continuation", body_of(header, "ok\x80"), "checkpoint text is not UTF-8"},
      {"too large", body_of(header, std::string(kMaxText + 1, 'a')),
       "replica frame text too large"},
  };
  for (const auto& c : cases) {
    const auto r = ReplicaFrame::from_body(c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name << ": " << r.error().joined();
  }
  // Text of exactly the limit passes, the counterpart of the refusal at one byte more.
  EXPECT_TRUE(ReplicaFrame::from_body(body_of(header, std::string(kMaxText, 'a'))).ok());
}

TEST(ReplicaFrame, JsonEventRefusals) {
  const std::string meta = *json::to_string(metadata());
  // An event has no bytes after it to take the text from, so the short forms of the body's header
  // are refused: a bare Full, and a Change of three elements. A fourth element supplies the text,
  // and the trim may be left off the end.
  EXPECT_FALSE(json::parse<ReplicaFrame>(R"({"version":1,"metadata":)" + meta +
                                          R"(,"update":"Full"})")
                   .ok());
  EXPECT_FALSE(json::parse<ReplicaFrame>(R"({"version":1,"metadata":)" + meta +
                                          R"(,"update":{"Change":[1,2,3]}})")
                   .ok());
  const auto four = json::parse<ReplicaFrame>(R"({"version":1,"metadata":)" + meta +
                                              R"(,"update":{"Change":[1,2,3,"t"]}})");
  ASSERT_TRUE(four.ok());
  EXPECT_EQ(four->update, CheckpointUpdate(Change{1, 2, 3, "t", std::nullopt}));
}

} // namespace
} // namespace core::shared::replication
