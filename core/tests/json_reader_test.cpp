// The reading rules every command, event and record shares, checked on a command envelope built
// the way the client command vocabulary builds its own: a table of payloads and the exact texts
// and places of their failures.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "core/commands/client_command.h"
#include "core/json/json.h"

namespace core::json {
namespace {

// The real command names, so the envelope offers what a client meets; the payloads below are
// shaped for the reading rules, not for the commands' own fields.
const auto& kCommandNames = core::shared::kClientCommandNames;
// The position of a name in this table is the index the VariantReader hands back, and read_command
// turns it into the name again through the same table.
const Variants kCommand{"ClientCommand", kCommandNames};

// Names listed here are read as variants without data, so `"List"` and `{"List":null}` both pass
// while `{"List":{}}` fails. A name left out goes on to the payload branches of read_command.
bool is_unit(std::string_view name) {
  for (std::string_view unit : {"ListExecutions", "GetClients", "GetServerStatus", "WatchLifecycle",
                                "GetWorkspace", "List", "ClosePaths", "StopWorktrees"}) {
    if (name == unit) return true;
  }
  return false;
}

// Reads one command and describes it, or gives the failure's text.
std::string read_command(std::string_view payload) {
  Reader r(payload);
  std::string got;
  // read_enum matches the variant name first and then calls back for the payload. An unknown name
  // therefore fails with the list of names and never reaches the callback, and `v.index()` is a
  // valid position in kCommandNames.
  const bool read = r.read_enum(kCommand, [&](VariantReader& v) {
    const std::string_view name = kCommandNames[v.index()];
    got = std::string(name);
    if (is_unit(name)) return v.unit();
    if (name == "Attach") {
      std::uint64_t id = 0;
      // On failure the reader already holds the error, so the callback only has to return false.
      // The name gathered in `got` is then dropped, since read_command answers with the error text
      // instead.
      if (!v.fields({field("session_id", id)})) return false;
      got += " " + std::to_string(id);
      return true;
    }
    if (name == "CloseFiles") {
      std::uint32_t files = 0;
      if (!v.fields({field("files", files)})) return false;
      got += " " + std::to_string(files);
      return true;
    }
    // With all three fields defaulted, both `{}` and `[]` are complete payloads. The values read
    // are not added to the description, so a success gives just `OpenPaths`.
    if (name == "OpenPaths") {
      std::string path;
      std::optional<std::uint64_t> terminal;
      std::uint32_t request = 0;
      return v.fields({field("path", path).defaulted(), field("terminal", terminal).defaulted(),
                       field("request", request).defaulted()});
    }
    if (name == "Hello") {
      // Four defaulted fields, then a required one, then nine more.
      bool a = false, b = false, c = false, d = false;
      // The token is the first field without a default. An empty array gets past the four
      // defaulted ones and stops here, which is why the Edges case expects `invalid length 4` and
      // not 0, out of 14 elements.
      std::string token;
      std::uint32_t rest[9] = {};
      return v.fields({field("raw_frames", a).defaulted(), field("deflate", b).defaulted(),
                       field("observer", c).defaulted(), field("resume", d).defaulted(),
                       field("auth_token", token), field("f5", rest[0]), field("f6", rest[1]),
                       field("f7", rest[2]), field("f8", rest[3]), field("f9", rest[4]),
                       field("f10", rest[5]), field("f11", rest[6]), field("f12", rest[7]),
                       field("f13", rest[8])});
    }
    if (name == "SaveView") {
      // Value takes any JSON, which lets the tests reach decoding rules that a typed field would
      // hide. Writing it back shows what was decoded: `1e-400` comes out as `0.0`.
      Value value;
      if (!v.fields({field("v", value)})) return false;
      got += " " + value.to_string();
      return true;
    }
    // Commands with neither a unit entry nor a branch of their own end here and need one unsigned
    // field `x`.
    std::uint64_t x = 0;
    return v.fields({field("x", x)});
  });
  // finish() runs only after a good read, so an error inside the command wins over text behind it:
  // `"Attach" x` reports the missing data, not the trailing `x`. Either failure leaves its text in
  // the same reader.
  if (read && r.finish()) return got;
  return r.error().text();
}

// Builds the list of choices from the live table, so the expected texts follow when a command is
// added, renamed or moved. The wording "one of" fits a long list; a table of two names is worded
// with "or", as the SplitDirection tests show.
std::string all_names() {
  std::string out = "one of ";
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(kCommandNames[i]) + "`";
  }
  return out;
}

struct Case {
  // Raw bytes, which may be broken JSON or invalid UTF-8 on purpose.
  std::string payload;
  // Either the description of the command or the complete error text, place included; the two are
  // compared in the same way.
  std::string expected;
};

// Uses EXPECT, so one wrong text does not hide the rest of the table, and prints the payload
// because the cases have no names.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(read_command(c.payload), c.expected) << "payload: " << c.payload;
  }
}

// Lines count from 1 and columns count bytes. A wrong scalar is placed at its last byte, so the
// `1` of `{"List":1}` gives column 9, while a wrong object or array is placed before its bracket,
// so `{"List":{}}` gives column 8. A missing field is placed at the closing brace: in
// `{"Attach":{}}` that is column 12. A bare name that lacks its data has no place at all at the
// top level.
TEST(JsonEnvelope, Edges) {
  run({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\"List\"", "List"},
      {" \t\r\n\"List\" \t\r\n", "List"},
      {"\"List\" x", "trailing characters at line 1 column 8"},
      {"\"Attach\"", "invalid type: unit variant, expected struct variant"},
      {"\"OpenPaths\"", "invalid type: unit variant, expected struct variant"},
      {"\"Attach\" x", "invalid type: unit variant, expected struct variant"},
      {"\"list\"", "unknown variant `list`, expected " + all_names() + " at line 1 column 6"},
      {"{\"Nope\":{}}", "unknown variant `Nope`, expected " + all_names() + " at line 1 column 7"},
      {"{\"List\":null}", "List"},
      {"{\"List\":{}}", "invalid type: map, expected unit at line 1 column 8"},
      {"{\"List\":1}", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {"{}", "expected value at line 1 column 2"},
      {"{\"List\":null,\"List\":null}", "expected value at line 1 column 12"},
      {"{\"List\" null}", "expected `:` at line 1 column 9"},
      {"{5:null}", "key must be a string at line 1 column 2"},
      {"[]", "expected value at line 1 column 1"},
      {"5", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF\"List\"", "expected value at line 1 column 1"},
      {"{\"Attach\":null}",
       "invalid type: null, expected struct variant ClientCommand::Attach at line 1 column 14"},
      {"{\"Attach\":{}}", "missing field `session_id` at line 1 column 12"},
      {"{\"Attach\":\n{}}", "missing field `session_id` at line 2 column 2"},
      {"{\"Attach\":[7]}", "Attach 7"},
      {"{\"Attach\":{\"session_id\":7}}", "Attach 7"},
      {"{\"Attach\":[]}",
       "invalid length 0, expected struct variant ClientCommand::Attach with 1 element at line 1 "
       "column 12"},
      {"{\"Attach\":[7,8]}", "trailing characters at line 1 column 14"},
      {"{\"Attach\":[7,]}", "trailing comma at line 1 column 14"},
      {"{\"Hello\":[]}",
       "invalid length 4, expected struct variant ClientCommand::Hello with 14 elements at line 1 "
       "column 11"},
      {"{\"Attach\":{\"session_id\":1,\"session_id\":2}}",
       "duplicate field `session_id` at line 1 column 38"},
      {"{\"Attach\":{\"session_id\":1,\"session_id\" :2}}",
       "duplicate field `session_id` at line 1 column 39"},
      {"{\"Attach\":{\"session_id\":7,\"more\":[[[[1]]]]}}", "Attach 7"},
      {"{\"Attach\":{\"session_id\":-1}}",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {"{\"Attach\":{\"session_id\":1.5}}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 27"},
      {"{\"Attach\":{\"session_id\":\"7\"}}",
       "invalid type: string \"7\", expected u64 at line 1 column 27"},
      {"{\"CloseFiles\":{\"files\":4294967295}}", "CloseFiles 4294967295"},
      {"{\"CloseFiles\":{\"files\":4294967296}}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {"{\"Li\\u0073t\":null}", "List"},
      {"{\"Attach\":{\"session_id\":7}} {\"Attach\":{\"session_id\":7}}",
       "trailing characters at line 1 column 29"},
      {"{\"OpenPaths\":{}}", "OpenPaths"},
      {"{\"OpenPaths\":[]}", "OpenPaths"},
  });
}

// An integer literal stays an integer while it fits u64 or, when negative, i64; beyond that it
// becomes a float. So -9223372036854775808 is an invalid value for u64, but one lower is an
// invalid type. The same happens one above 18446744073709551615. `-0` becomes a float as well, and
// `80.0` or `8e1` is refused although its value is whole.
TEST(JsonEnvelope, NumbersThatAreFloats) {
  run({
      {"{\"Attach\":{\"session_id\":18446744073709551615}}", "Attach 18446744073709551615"},
      {"{\"Attach\":{\"session_id\":18446744073709551616}}",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 44"},
      {"{\"Attach\":{\"session_id\":-9223372036854775808}}",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 44"},
      {"{\"Attach\":{\"session_id\":-9223372036854775809}}",
       "invalid type: floating point `-9223372036854776000.0`, expected u64 at line 1 column 44"},
      {"{\"Attach\":{\"session_id\":-0}}",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 26"},
      {"{\"Attach\":{\"session_id\":80.0}}",
       "invalid type: floating point `80.0`, expected u64 at line 1 column 28"},
      {"{\"Attach\":{\"session_id\":8e1}}",
       "invalid type: floating point `80.0`, expected u64 at line 1 column 27"},
      {"{\"Attach\":{\"session_id\":1e-7}}",
       "invalid type: floating point `0.0000001`, expected u64 at line 1 column 28"},
      {"{\"Attach\":{\"session_id\":true}}",
       "invalid type: boolean `true`, expected u64 at line 1 column 28"},
      {"{\"Attach\":{\"session_id\":[1]}}",
       "invalid type: sequence, expected u64 at line 1 column 24"},
      {"{\"Attach\":{\"session_id\":\"a\\\"b\\\\c\\n\"}}",
       "invalid type: string \"a\\\"b\\\\c\\n\", expected u64 at line 1 column 35"},
  });
}

// Every syntax text, each with its place: just past the offending byte, or the end of the input.
TEST(JsonEnvelope, SyntaxTexts) {
  run({
      {"{\"Attach\":[7", "EOF while parsing a list at line 1 column 12"},
      {"{\"Attach\":[", "EOF while parsing a list at line 1 column 11"},
      {"{\"Attach\":{\"session_id\":7", "EOF while parsing an object at line 1 column 25"},
      {"{\"Attach\":{\"session_id\":7,", "EOF while parsing a value at line 1 column 26"},
      {"{\"Attach\":{\"session_id\":7}", "EOF while parsing an object at line 1 column 26"},
      {"{\"Attach\"", "EOF while parsing an object at line 1 column 9"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"\"Lis", "EOF while parsing a string at line 1 column 4"},
      {"{\"SaveView\":{\"v\":[1 2]}}", "expected `,` or `]` at line 1 column 21"},
      {"{\"Attach\":{\"session_id\":7 \"x\":1}}", "expected `,` or `}` at line 1 column 27"},
      {"{\"List\":nul}", "expected ident at line 1 column 12"},
      {"{\"List\":nul", "EOF while parsing a value at line 1 column 11"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"{\"Attach\":{\"session_id\":01}}", "invalid number at line 1 column 26"},
      {"{\"Attach\":{\"session_id\":-x}}", "invalid number at line 1 column 26"},
      {"{\"Attach\":{\"session_id\":1.}}", "invalid number at line 1 column 27"},
      {"{\"Attach\":{\"session_id\":1.", "EOF while parsing a value at line 1 column 26"},
      {"{\"Attach\":{\"session_id\":1e}}", "invalid number at line 1 column 27"},
      {"{\"SaveView\":{\"v\":1e400}}", "number out of range at line 1 column 22"},
      {"{\"SaveView\":{\"v\":-1e400}}", "number out of range at line 1 column 23"},
      {"{\"SaveView\":{\"v\":1e-400}}", "SaveView 0.0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                    "column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
                   "column 0"},
      {"{5:1}", "key must be a string at line 1 column 2"},
      {"{\"Attach\":{5:1}}", "key must be a string at line 1 column 12"},
      {"{\"Attach\":{\"session_id\":7,}}", "trailing comma at line 1 column 27"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\x\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"{\"Attach\":{\"session_id\":7}}}", "trailing characters at line 1 column 28"},
  });
}

// The pair d83d, de00 joins to 0x10000 + 0x3d * 0x400 + 0x200 = 0x1F600, which is F0 9F 98 80 in
// UTF-8. On the way back the writer leaves `/` and the emoji as they are and uses the short
// escapes for the control characters.
TEST(JsonEnvelope, SurrogatePairsAndEscapesAreDecoded) {
  run({
      {"{\"SaveView\":{\"v\":\"\\ud83d\\ude00\\/\\b\\f\\t\\r\"}}",
       "SaveView \"\xF0\x9F\x98\x80/\\b\\f\\t\\r\""},
  });
}

// An unknown member goes through the skipping reader, whose texts differ from those of the
// decoding one. A comma before `]` gives `expected value` here but `trailing comma` in a list that
// is read, and 1e999 passes because no number is built. A control character is placed one byte
// earlier: it is byte 18 here and gives column 17, whereas the string in SyntaxTexts names the
// byte itself.
TEST(JsonEnvelope, SkippedValuesAreCheckedButNotDecoded) {
  run({
      // Not UTF-8, yet well-formed: skipped without complaint.
      {"{\"Attach\":{\"x\":\"\xff\\ud800\",\"session_id\":7}}", "Attach 7"},
      {"{\"Attach\":{\"x\":1e999,\"session_id\":7}}", "Attach 7"},
      // Still strict JSON: the texts of the skipping reader.
      {"{\"Attach\":{\"x\":[1,],\"session_id\":7}}", "expected value at line 1 column 19"},
      {"{\"Attach\":{\"x\":{\"a\":1,},\"session_id\":7}}",
       "key must be a string at line 1 column 23"},
      {"{\"Attach\":{\"x\":\"a\x01\"}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
      {"{\"Attach\":{\"x\":[1 2]}}", "expected `,` or `]` at line 1 column 19"},
      {"{\"Attach\":{\"x\":{\"a\" 1}}}", "expected `:` at line 1 column 21"},
      {"{\"Attach\":{\"x\":[", "EOF while parsing a list at line 1 column 16"},
      {"{\"Attach\":{\"x\":[1", "EOF while parsing a list at line 1 column 17"},
      {"{\"Attach\":{\"x\":tru}}", "expected ident at line 1 column 19"},
      {"{\"Attach\":{\"x\":1.}}", "invalid number at line 1 column 18"},
  });
}

// Puts `depth` empty arrays inside each other as the value of `v`. The text before the first
// bracket is 17 bytes, so bracket n stands at column 17 + n. Depth must be at least 1, since 0
// would leave no value after the colon.
std::string nested_view(int depth) {
  return "{\"SaveView\":{\"v\":" + std::string(depth, '[') + std::string(depth, ']') + "}}";
}

// Pins the limit from both sides: 127 open containers pass and one more fails. The error sits at
// the bracket that goes over, column 17 + 126 = 143.
TEST(JsonEnvelope, NestingBudget) {
  // The command's object and the variant's object are two; 125 arrays make 127 open at once.
  EXPECT_EQ(read_command(nested_view(125)),
            "SaveView " + std::string(125, '[') + std::string(125, ']'));
  // The 128th: the 126th array, its bracket at byte 142.
  EXPECT_EQ(read_command(nested_view(126)), "recursion limit exceeded at line 1 column 143");
  // Skipped values do not count.
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  // 500 levels are far over the budget, so success here shows that only values being read are
  // charged.
  EXPECT_EQ(read_command("{\"Attach\":{\"session_id\":7,\"x\":" + deep + "}}"), "Attach 7");
}

TEST(JsonEnvelope, DeepSkipIsIterative) {
  // 200,000 levels inside one payload: skipped without recursion.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The deep member stands before `session_id`, so the test also shows that reading goes on at the
  // right byte once the skip is done.
  EXPECT_EQ(read_command("{\"Attach\":{\"x\":" + deep + ",\"session_id\":7}}"), "Attach 7");
  // 500,000 open levels in a 512 KiB payload: the input ends first.
  std::string payload = "{\"Attach\":{\"session_id\":7,\"x\":" + std::string(500000, '[');
  // The opening text is 30 bytes, so 500030 bytes are used and 24258 closing brackets fill up the
  // rest. That is far too few to close 500000 levels, and the input ends inside a list at byte
  // 524288.
  payload.resize(512 * 1024, ']');
  EXPECT_EQ(read_command(payload), "EOF while parsing a list at line 1 column 524288");
  // Read (not skipped), the same payload stops at the budget.
  std::string read = "{\"SaveView\":{\"v\":" + std::string(500000, '[');
  // This text is never closed, yet the error is the limit and not an early end, because the reader
  // gives up at the 126th bracket.
  EXPECT_EQ(read_command(read), "recursion limit exceeded at line 1 column 143");
}

// Each type is tried at its edge and one step past it. A number outside the range is an invalid
// value and keeps its digits in the text; a literal of another kind is an invalid type. For i64,
// 9223372036854775808 still counts as an integer because it fits u64. The last case has a leading
// space, so the place before the brace is column 1.
TEST(JsonReader, IntegerKindsAndRanges) {
  EXPECT_EQ(parse<std::uint8_t>("255").value(), 255);
  EXPECT_EQ(parse<std::uint8_t>("256").error().message(),
            "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(parse<std::uint16_t>("65536").error().message(),
            "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(parse<std::int32_t>("-2147483648").value(), INT32_MIN);
  EXPECT_EQ(parse<std::int32_t>("2147483648").error().message(),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(parse<std::int32_t>("-2147483649").error().message(),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  EXPECT_EQ(parse<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(parse<std::int64_t>("9223372036854775808").error().message(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(parse<std::uint64_t>("null").error().message(),
            "invalid type: null, expected u64 at line 1 column 4");
  EXPECT_EQ(parse<std::uint64_t>(" {}").error().message(),
            "invalid type: map, expected u64 at line 1 column 1");
}

// Fixed arrays check their length from both sides: too few elements fail at the closing bracket,
// `[1,2]` at column 5, while one too many fails as trailing characters at the extra element,
// column 8. A set takes duplicates without complaint. parse() also refuses text after the value,
// as the last case shows.
TEST(JsonReader, OtherKinds) {
  EXPECT_EQ(parse<bool>("1").error().message(),
            "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(parse<std::string>("false").error().message(),
            "invalid type: boolean `false`, expected a string at line 1 column 5");
  EXPECT_EQ(parse<std::vector<int>>("{}").error().message(),
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ((parse<std::map<std::string, int>>("[]")).error().message(),
            "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(parse<double>("\"x\"").error().message(),
            "invalid type: string \"x\", expected f64 at line 1 column 3");
  EXPECT_EQ(parse<double>("7").value(), 7.0);
  EXPECT_EQ(parse<float>("0.1").value(), 0.1f);
  EXPECT_EQ((parse<std::array<std::uint8_t, 3>>("[1,2]")).error().message(),
            "invalid length 2, expected an array of length 3 at line 1 column 5");
  EXPECT_EQ((parse<std::array<std::uint8_t, 3>>("[1,2,3,4]")).error().message(),
            "trailing characters at line 1 column 8");
  EXPECT_EQ((parse<std::array<std::uint8_t, 3>>("[1,2,256]")).error().message(),
            "invalid value: integer `256`, expected u8 at line 1 column 8");
  EXPECT_EQ((parse<std::optional<std::uint32_t>>("null")).value(), std::nullopt);
  EXPECT_EQ((parse<std::optional<std::uint32_t>>("5")).value(), 5u);
  EXPECT_EQ((parse<std::set<std::uint64_t>>("[3,1,3,2]")).value(),
            (std::set<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(parse<std::string>("\"a\" b").error().message(),
            "trailing characters at line 1 column 5");
}

// Keys are numbers inside quotes, and the number must start right after the quote: a space or a
// letter there fails at the quote itself, column 2. In `"12a"` the number ends at 12 and a closing
// quote is expected, so the `a` at column 5 is at fault. A key out of range is placed at its last
// digit. A repeated key keeps the last value and is no error, unlike a repeated field of a record.
TEST(JsonReader, IntegerKeyedMaps) {
  using Map = std::map<std::uint64_t, std::string>;
  EXPECT_EQ(parse<Map>("{\"12\":\"a\",\"3\":\"b\",\"12\":\"c\"}").value(),
            (Map{{3, "b"}, {12, "c"}}));
  EXPECT_EQ(parse<Map>("{\"a\":\"x\"}").error().message(),
            "invalid value: expected key to be a number in quotes at line 1 column 2");
  EXPECT_EQ(parse<Map>("{\" 1\":\"x\"}").error().message(),
            "invalid value: expected key to be a number in quotes at line 1 column 2");
  EXPECT_EQ(parse<Map>("{\"12a\":\"x\"}").error().message(), "expected `\"` at line 1 column 5");
  EXPECT_EQ(parse<Map>("{\"-1\":\"x\"}").error().message(),
            "invalid value: integer `-1`, expected u64 at line 1 column 4");
  EXPECT_EQ((parse<std::map<std::uint16_t, int>>("{\"65536\":1}")).error().message(),
            "invalid value: integer `65536`, expected u16 at line 1 column 7");
  EXPECT_EQ((parse<std::map<std::int32_t, int>>("{\"-5\":1}")).value(),
            (std::map<std::int32_t, int>{{-5, 1}}));
  EXPECT_EQ(parse<Map>("{\"1\":2}").error().message(),
            "invalid type: integer `2`, expected a string at line 1 column 6");
}

// A map lets `b` appear twice and ends with 3, where read_struct would report a duplicate field.
TEST(JsonReader, StringKeyedMapKeepsLastValue) {
  using Map = std::map<std::string, int>;
  EXPECT_EQ(parse<Map>("{\"b\":1,\"a\":2,\"b\":3}").value(), (Map{{"a", 2}, {"b", 3}}));
}

TEST(JsonReader, PeekAndSkip) {
  Reader r(" [1, {\"a\": [true, null, \"x\"]}, -2.5e3] 7");
  // peek() passes the leading space but must leave the bracket in place, because skip() then has
  // to take the whole array. Had the bracket been consumed, the next value would be the `1` inside
  // and not the 7.
  EXPECT_EQ(r.peek(), Reader::Next::Array);
  ASSERT_TRUE(r.skip());
  EXPECT_EQ(r.peek(), Reader::Next::Number);
  std::uint32_t n = 0;
  ASSERT_TRUE(r.read(n));
  EXPECT_EQ(n, 7u);
  EXPECT_TRUE(r.finish());
}

// Once a read has failed, finish() and fail() still return false but leave the stored error alone.
// Callers can therefore pass a failure up through several layers without losing the original cause
// and its place.
TEST(JsonReader, FirstFailureWins) {
  Reader r("[x]");
  std::vector<int> v;
  EXPECT_FALSE(r.read(v));
  EXPECT_FALSE(r.finish());
  EXPECT_FALSE(r.fail("later"));
  EXPECT_EQ(r.error().text(), "expected value at line 1 column 2");
}

TEST(JsonReader, CustomFailureIsPlacedByTheRecord) {
  struct Id {
    std::string text;
  };
  // A reader with a rule of its own reads the plain value first and passes a failure on untouched;
  // only a well-formed string gets the custom text. That text carries no place, since fail() is
  // given just the message.
  const auto read_id = [](Reader& r, std::string& out) {
    if (!r.read(out)) return false;
    if (!out.starts_with("run_"))
      return r.fail("RunId must be run_ followed by 32 lowercase hex digits");
    return true;
  };
  Reader r("{\"run\": \"nope\" , \"x\": 1}");
  std::string run;
  // The unary plus turns the lambda, which captures nothing, into a plain function pointer for
  // field(). The record adds the place, the byte right after the value: `"nope"` ends at column
  // 14, so the error says 15.
  EXPECT_FALSE(r.read_struct("Req", {field("run", run, +read_id)}));
  EXPECT_EQ(r.error().text(),
            "RunId must be run_ followed by 32 lowercase hex digits at line 1 column 15");
  // At the top level there is no record to place it.
  Reader top("\"nope\"");
  EXPECT_FALSE(read_id(top, run));
  EXPECT_EQ(top.error().text(), "RunId must be run_ followed by 32 lowercase hex digits");
}

} // namespace
} // namespace core::json
