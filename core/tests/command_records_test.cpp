// The records that service commands carry: line splices, branch tips, execution requests and
// identifiers, stream offsets, standard-input chunks and Kamal records.

#include "core/executions/execution_input.h"
#include "core/executions/execution_request.h"
#include "core/executions/output_stream.h"
#include "core/json/json.h"
#include "core/kamal/records.h"
#include "core/worktrees/branch_tip.h"
#include "core/worktrees/line_splice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace core {
namespace {

using worktrees::LineSplice;

// Feeds small JSON texts and raw strings to the records that commands carry, then compares the
// result or the exact error message. Most record tests parse a text and write it back, so the
// expected string shows which fields the writer drops, in what order it puts them and which
// duplicates it keeps. The refused tables pin the message with its column, so changing a payload's
// length moves the expected number. Line splices are also applied to text, and input chunks and
// stream offsets go through their own free functions.
TEST(LineSplice, Apply) {
  struct Case {
    std::string text;
    LineSplice splice;
    std::optional<std::string> result;
  };
  // Lines count from zero and the end is exclusive, so {1, 2, "B\n"} on "a\nb\nc\n" replaces only
  // the line "b\n". The new text goes in as it stands, with no newline added: {2, 1, "x"} gives
  // "xc\n". A start or end equal to the number of lines is still in range; one more gives no
  // result.
  const std::vector<Case> cases = {
      {"a\nb\nc\n", {1, 2, "B\n"}, "a\nB\nc\n"},
      {"a\nb\nc", {2, 3, "C"}, "a\nb\nC"},
      {"a\nb\n", {2, 2, "c\n"}, "a\nb\nc\n"}, // insert after the last line
      {"a\nb", {0, 0, "z\n"}, "z\na\nb"},     // insert before the first
      {"a\nb\nc\n", {0, 3, ""}, ""},          // drop every line
      {"", {0, 0, "x"}, "x"},
      {"a\n", {2, 2, "x"}, std::nullopt},       // fewer lines than start
      {"a\nb\n", {1, 3, "x"}, std::nullopt},    // fewer lines than end
      {"a\nb\nc\n", {2, 1, "x"}, "a\nb\nxc\n"},  // end before start only inserts
      {"a\nb\nc\n", {1, 2, "X\n"}, "a\nX\nc\n"},
      {"a\nb\nc\n", {3, 3, "d\n"}, "a\nb\nc\nd\n"},
      {"a\nb\nc\n", {1, 4, "x"}, std::nullopt},
      {"a\r\nb", {1, 2, "c"}, "a\r\nc"},      // a carriage return stays with its line
      {"", {0, 1, "x"}, std::nullopt},
      {"a\nb\nc\n", {4294967295u, 0, "x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.splice.apply(c.text), c.result) << c.splice.start << ".." << c.splice.end;
  }
}

TEST(LineSplice, Json) {
  // The array form fills the fields in declaration order, and the writer still answers with the
  // object form.
  auto splice = json::parse<LineSplice>(R"([1,2,"x"])");
  ASSERT_TRUE(splice.ok());
  EXPECT_EQ(*json::to_string(*splice), R"({"start":1,"end":2,"text":"x"})");
  // A missing field is noticed at the closing brace, a duplicate as soon as its second key has
  // been read: column 18 is the closing quote of the second "start".
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"start":1,"text":"x"})", "missing field `end` at line 1 column 22"},
      {R"({"start":1,"start":1})", "duplicate field `start` at line 1 column 18"},
      {R"([1])", "invalid length 1, expected struct LineSplice with 3 elements at line 1 column 3"},
  };
  for (const auto& [text, error] : refused) {
    EXPECT_EQ(json::parse<LineSplice>(text).error().message(), error) << text;
  }
}

TEST(BranchTip, Json) {
  // The unknown key "x" is skipped, and the output order is the record's own, not that of the
  // input.
  auto tip = json::parse<worktrees::BranchTip>(R"({"tip":"abc","name":"main","x":1})");
  ASSERT_TRUE(tip.ok());
  EXPECT_EQ(*json::to_string(*tip), R"({"name":"main","tip":"abc"})");
  EXPECT_EQ(json::parse<worktrees::BranchTip>(R"(["main"])").error().message(),
            "invalid length 1, expected struct BranchTip with 2 elements at line 1 column 8");
}

TEST(ExecutionRecords, RequestIdForm) {
  EXPECT_TRUE(execution::RequestId::parse("req_0123456789abcdef0123456789abcdef").ok());
  // Each text breaks one rule: upper case, 31 digits, 33 digits, the wrong prefix, a leading
  // space, a digit past f. The one with the space has 36 characters, as a good identifier does, so
  // a length check alone would let it through.
  for (std::string_view bad :
       {"req_0123456789ABCDEF0123456789abcdef", "req_0123456789abcdef0123456789abcde",
        "req_0123456789abcdef0123456789abcdef0", "run_0123456789abcdef0123456789abcdef",
        " req_0123456789abcdef0123456789abcde", "req_0123456789abcdef0123456789abcdeg"}) {
    EXPECT_EQ(execution::RequestId::parse(bad).error().message(),
              "RequestId must be req_ followed by 32 lowercase hex digits")
        << bad;
  }
  // A value that is not a string fails on its JSON type, before the identifier's form matters.
  EXPECT_EQ(json::parse<execution::RequestId>("5").error().message(),
            "invalid type: integer `5`, expected a string at line 1 column 1");
}

TEST(ExecutionRecords, RequestCanonicalText) {
  const std::string id = R"("req_0123456789abcdef0123456789abcdef")";
  // The first three fields suffice in the array form. A null cwd and a false accept_stdin are left
  // out on writing, but an empty argv stays. Environment names come out sorted and the last
  // duplicate wins, so B is "3"; a collect entry's required flag is written only when false.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({ "mode":"tty", "argv":[], "request_id":)" + id +
           R"(, "accept_stdin":false, "cwd":null, "odd":1 })",
       R"({"request_id":)" + id + R"(,"argv":[],"mode":"tty"})"},
      {"[" + id + R"(,["a"],"pipe"])",
       R"({"request_id":)" + id + R"(,"argv":["a"],"mode":"pipe"})"},
      {R"({"request_id":)" + id +
           R"(,"argv":["a"],"mode":"pipe","environment":{"B":"2","A":"1","B":"3"},"collect":[["p",true],{"path":"q","required":false}]})",
       R"({"request_id":)" + id +
           R"(,"argv":["a"],"mode":"pipe","environment":{"A":"1","B":"3"},"collect":[{"path":"p"},{"path":"q","required":false}]})"},
  };
  for (const auto& [in, out] : cases) {
    auto request = json::parse<execution::ExecutionRequest>(in);
    ASSERT_TRUE(request.ok()) << in << ": " << request.error().message();
    EXPECT_EQ(*json::to_string(*request), out);
  }
  // The quoted identifier takes 38 characters, which puts the bare one-element array's closing
  // bracket at column 40. In the last row the error names the inner record and the inner bracket,
  // not the request.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"request_id":)" + id + R"(,"argv":[]})", "missing field `mode` at line 1 column 63"},
      {R"({"request_id":)" + id + R"(,"argv":[],"mode":"Pipe"})",
       "unknown variant `Pipe`, expected `pipe` or `tty` at line 1 column 76"},
      {"[" + id + "]", "invalid length 1, expected struct ExecutionRequest with 9 elements at line "
                       "1 column 40"},
      {"[]",
       "invalid length 0, expected struct ExecutionRequest with 9 elements at line 1 column 2"},
      {R"({"request_id":)" + id + R"(,"argv":[],"mode":"pipe","collect":[[]]})",
       "invalid length 0, expected struct ArtifactRequest with 2 elements at line 1 column 90"},
  };
  for (const auto& [text, error] : refused) {
    EXPECT_EQ(json::parse<execution::ExecutionRequest>(text).error().message(), error) << text;
  }
}

TEST(ExecutionRecords, InputChunks) {
  // Folds success and failure into one string; the "bytes " prefix keeps decoded data from passing
  // for an error message.
  const auto decoded = [](std::string_view text) {
    auto bytes = execution::decode_execution_input(text);
    return bytes.ok() ? "bytes " + *bytes : bytes.error().joined();
  };
  // Three characters carry 18 bits, 16 of them data. The spare two must be zero, as they are in
  // "aGk" but not in "aGl" below.
  EXPECT_EQ(decoded("aGk"), "bytes hi");
  EXPECT_EQ(decoded("aGVsbG8+Pz8/"), "bytes hello>???");
  EXPECT_EQ(decoded(""), "execution input chunk must contain 1 to 65536 bytes");
  EXPECT_TRUE(decoded("aGk=").starts_with("decode execution input: "));
  EXPECT_TRUE(decoded("aGl").starts_with("decode execution input: ")); // bits past the data
  EXPECT_TRUE(decoded("a").starts_with("decode execution input: "));
  EXPECT_TRUE(decoded("aG-k").starts_with("decode execution input: ")); // URL alphabet
  // 65,536 bytes are 87,382 characters unpadded: the largest chunk.
  auto largest = execution::decode_execution_input(std::string(87382, 'A'));
  // 87,382 characters are 21,845 groups of four, giving 65,535 bytes, and two more characters that
  // give the last byte. 'A' stands for six zero bits, so no spare bit is set.
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->size(), 65536u);
  // The full text limit decodes to 65,538 bytes, over the byte limit; one more character is
  // refused before any decoding, even when it is not base64 at all.
  EXPECT_EQ(decoded(std::string(87384, 'A')),
            "execution input chunk must contain 1 to 65536 bytes");
  EXPECT_EQ(decoded(std::string(87385, '!')), "execution input chunk exceeds limit");
}

TEST(ExecutionRecords, StreamOffsets) {
  execution::StreamOffsets offsets;
  json::Reader r(R"({"terminal":1,"stdout":2,"terminal":3})");
  // The second "terminal" replaces the first instead of being refused, and stdout is written first
  // although terminal was read first.
  ASSERT_TRUE(execution::read_stream_offsets(r, offsets));
  std::string out;
  json::Writer w(out);
  execution::write_stream_offsets(w, offsets);
  EXPECT_EQ(out, R"({"stdout":2,"terminal":3})");
}

TEST(KamalRecords, Json) {
  // An empty string, an empty list and a null port count as not given, so only the host is written
  // back.
  const std::vector<std::pair<std::string, std::string>> servers = {
      {R"({"host":"a","user":"","port":null,"keys":[],"proxy":""})", R"({"host":"a"})"},
      {R"(["a","u",22,["k"],"p"])",
       R"({"host":"a","user":"u","port":22,"keys":["k"],"proxy":"p"})"},
  };
  for (const auto& [in, out] : servers) {
    auto server = json::parse<kamal::KamalServer>(in);
    ASSERT_TRUE(server.ok()) << in;
    EXPECT_EQ(*json::to_string(*server), out);
  }
  EXPECT_EQ(json::parse<kamal::KamalServer>("[]").error().message(),
            "invalid length 0, expected struct KamalServer with 5 elements at line 1 column 2");
  EXPECT_EQ(json::parse<kamal::KamalAction>("[]").error().message(),
            "invalid length 0, expected struct KamalAction with 7 elements at line 1 column 2");
  // Four of the seven elements are enough, since the rest have defaults. The two empty strings
  // hold the places before the role and vanish on writing.
  auto action = json::parse<kamal::KamalAction>(R"(["app_boot","","","web"])");
  ASSERT_TRUE(action.ok());
  EXPECT_EQ(*json::to_string(*action), R"({"verb":"app_boot","role":"web"})");
}

} // namespace
} // namespace core
