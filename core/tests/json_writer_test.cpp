/*
 * Checks how values become JSON text and how that text reads back. Most cases go through
 * to_string, which returns either the text or an error, while append and Writer add to a string
 * the caller owns. The Value and ErrorCode cases parse first and then compare or print the result,
 * so reader and writer are held to the same rules. Every test builds its own strings, writers and
 * readers, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/error_code_json.h"
#include "core/json/json.h"
#include "core/json/number_text.h"

namespace core::json {
namespace {

// Separate overloads keep the argument's width. With the double one alone, 0.3f would be widened
// first and print as 0.30000001192092896.
std::string compact(double v) { return to_string(v).value(); }
std::string compact(float v) { return to_string(v).value(); }

TEST(JsonWriter, StringEscapes) {
  EXPECT_EQ(to_string(std::string("\"\n\x01\x7f\xC3\xA9")).value(),
            "\"\\\"\\n\\u0001\x7f\xC3\xA9\"");
  EXPECT_EQ(to_string(std::string("\\/\b\f\r\t\x1f")).value(), "\"\\\\/\\b\\f\\r\\t\\u001f\"");
  EXPECT_EQ(to_string(std::string("\xF0\x9F\x98\x80 ok")).value(), "\"\xF0\x9F\x98\x80 ok\"");
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and be empty.
  EXPECT_EQ(to_string(std::string("\0", 1)).value(), "\"\\u0000\"");
}

TEST(JsonWriter, InvalidUtf8IsNeverWritten) {
  // Debug builds stop at the caller's mistake; release builds write U+FFFD in its place.
  std::string out;
  // The literal is split because a hex escape takes in every hex digit after it, so the b would
  // become part of \xff. In debug builds the statement runs in a child process and out stays empty
  // here, which is why its content is compared under NDEBUG alone.
  EXPECT_DEBUG_DEATH(out = to_string(std::string("a\xff"
                                                 "b\xC3"))
                               .value(),
                     "invalid UTF-8");
#ifdef NDEBUG
  // Two replacements are expected: one for the stray 0xff, one for 0xC3, which starts a two-byte
  // character that the end of the text cuts off.
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD"
                 "b\xEF\xBF\xBD\"");
#endif
}

TEST(JsonWriter, Integers) {
  // Both ends of the 64-bit range must come out digit for digit; a detour through double would
  // round them.
  EXPECT_EQ(to_string(std::uint64_t{18446744073709551615ULL}).value(), "18446744073709551615");
  EXPECT_EQ(to_string(std::int64_t{INT64_MIN}).value(), "-9223372036854775808");
  EXPECT_EQ(to_string(std::int32_t{-7}).value(), "-7");
  // A uint8_t is a character type to C++ streams, but here it must print as a number.
  EXPECT_EQ(to_string(std::uint8_t{255}).value(), "255");
  EXPECT_EQ(to_string(true).value(), "true");
}

// Whole values keep ".0" so that they read back as floats, not integers. Plain digits are used at
// 1e15 and 1e-5, and the exponent form has taken over by 1e16 and 1e-6.
TEST(JsonWriter, DoublesAreShortestAndReadBack) {
  EXPECT_EQ(compact(0.0), "0.0");
  EXPECT_EQ(compact(-0.0), "-0.0");
  EXPECT_EQ(compact(1.0), "1.0");
  EXPECT_EQ(compact(0.5), "0.5");
  EXPECT_EQ(compact(0.3), "0.3");
  EXPECT_EQ(compact(123.456), "123.456");
  EXPECT_EQ(compact(-2.5e3), "-2500.0");
  EXPECT_EQ(compact(1e15), "1000000000000000.0");
  EXPECT_EQ(compact(1e16), "1e16");
  EXPECT_EQ(compact(1.5e300), "1.5e300");
  EXPECT_EQ(compact(1e-5), "0.00001");
  EXPECT_EQ(compact(1e-6), "1e-6");
  EXPECT_EQ(compact(1.25e-7), "1.25e-7");
  EXPECT_EQ(compact(5e-324), "5e-324");
  EXPECT_EQ(compact(1.7976931348623157e308), "1.7976931348623157e308");
  // Exact equality is intended: the shortest text must still parse to the very same double, down
  // to the smallest subnormal, 5e-324.
  for (double v : {0.1, 1.0 / 3, 2.0 / 3e10, 6.02214076e23, 5e-324, 1e-300, 123456789.123}) {
    EXPECT_EQ(parse<double>(compact(v)).value(), v) << compact(v);
  }
}

// Floats change notation at other points than doubles: 1e12f is still written out and 1e13f is
// not, while 1e-6f stays plain and 1e-7f takes an exponent.
TEST(JsonWriter, FloatsAreShortestForTheirWidth) {
  EXPECT_EQ(compact(0.3f), "0.3");
  EXPECT_EQ(compact(0.1f), "0.1");
  EXPECT_EQ(compact(0.25f), "0.25");
  EXPECT_EQ(compact(16777216.0f), "16777216.0");
  EXPECT_EQ(compact(1e12f), "1000000000000.0");
  EXPECT_EQ(compact(1e13f), "1e13");
  EXPECT_EQ(compact(1e-6f), "0.000001");
  EXPECT_EQ(compact(1e-7f), "1e-7");
  EXPECT_EQ(parse<float>(compact(0.3f)).value(), 0.3f);
}

// JSON has no form for NaN or infinity, so one such element makes the whole vector fail.
TEST(JsonWriter, NonFiniteFloatsAreRefused) {
  const auto nan = to_string(std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().message(), "cannot write a float that is not finite as JSON");
  EXPECT_FALSE(to_string(std::vector<float>{1.0f, INFINITY}).ok());
  // A refused append must leave the earlier content as it was, so the caller can go on using the
  // same buffer.
  std::string frame = "head";
  EXPECT_FALSE(append(frame, -std::numeric_limits<double>::infinity()).ok());
  EXPECT_EQ(frame, "head");
  ASSERT_TRUE(append(frame, 1.5).ok());
  EXPECT_EQ(frame, "head1.5");
}

// Error texts use plain digits even where to_string switches to an exponent: 1e-7 shows as
// 0.0000001 and 1e20 with all its 21 digits.
TEST(JsonWriter, DisplayOfFloatsInErrorTexts) {
  EXPECT_EQ(display_float(1.5), "1.5");
  EXPECT_EQ(display_float(80), "80.0");
  EXPECT_EQ(display_float(1e20), "100000000000000000000.0");
  EXPECT_EQ(display_float(-0.0), "-0.0");
  EXPECT_EQ(display_float(1e-7), "0.0000001");
}

TEST(JsonWriter, PrettyLayoutOfAnEmptyDocument) {
  std::string out;
  Writer w(out, Layout::Pretty);
  w.begin_object();
  w.field("version", 4);
  w.field("revision", 0);
  w.field("next_terminal_id", 1);
  w.field("next_tab_id", 1);
  // key writes just the name; the value comes from the calls that follow, here an empty object
  // that must be closed before the next field.
  w.key("terminals");
  w.begin_object();
  w.end_object();
  // Empty containers stay on one line in the pretty layout, whether written by hand or passed to
  // field.
  w.field("sessions", std::map<std::uint64_t, int>{});
  w.field("views", std::vector<int>{});
  w.end_object();
  EXPECT_EQ(out, "{\n"
                 "  \"version\": 4,\n"
                 "  \"revision\": 0,\n"
                 "  \"next_terminal_id\": 1,\n"
                 "  \"next_tab_id\": 1,\n"
                 "  \"terminals\": {},\n"
                 "  \"sessions\": {},\n"
                 "  \"views\": []\n"
                 "}");
}

// Integer keys are quoted, since JSON keys are strings. The order is the map's own, so 3 comes
// before 12 although "12" sorts first as text.
TEST(JsonWriter, MapsWriteTheirKeys) {
  EXPECT_EQ(to_string(std::map<std::uint64_t, std::string>{{12, "a"}, {3, "b"}}).value(),
            R"({"3":"b","12":"a"})");
  EXPECT_EQ(to_string(std::map<std::string, bool>{{"b", true}, {"a", false}}).value(),
            R"({"a":false,"b":true})");
  EXPECT_EQ(to_string(std::map<std::uint64_t, int>{{1, 2}}, Layout::Pretty).value(),
            "{\n  \"1\": 2\n}");
}

TEST(JsonValue, KeepsOrderAndRepeatedKeysInPlace) {
  const Value v = parse<Value>(R"({"Notes":{"b":1,"a":[true,null]}})").value();
  EXPECT_EQ(v.to_string(), R"({"Notes":{"b":1,"a":[true,null]}})");
  // A repeated key keeps its first position and takes the last value, so a stays ahead of b but
  // holds 3.
  EXPECT_EQ(parse<Value>(R"({"a":1,"b":2,"a":3})").value().to_string(), R"({"a":3,"b":2})");
  // A fraction or exponent makes a number a float, so 1e2 prints as 100.0. -0 becomes a float too,
  // because an integer could not keep the sign.
  EXPECT_EQ(parse<Value>(R"([1.0,1e2,-0,-5,0.5])").value().to_string(), "[1.0,100.0,-0.0,-5,0.5]");
  EXPECT_EQ(to_string(v, Layout::Pretty).value(), "{\n"
                                                  "  \"Notes\": {\n"
                                                  "    \"b\": 1,\n"
                                                  "    \"a\": [\n"
                                                  "      true,\n"
                                                  "      null\n"
                                                  "    ]\n"
                                                  "  }\n"
                                                  "}");
}

// The repeated-key rule at a larger size: k3 and k30 come again at the end, yet the object still
// has 40 members and both stay at their old indexes.
TEST(JsonValue, LargeObjectsKeepLastValueInPlaceOfFirst) {
  std::string text = "{";
  for (int k = 0; k < 40; ++k)
    text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  text += "\"k3\":\"again\",\"k30\":\"again\"}";
  const Value v = parse<Value>(text).value();
  ASSERT_EQ(v.as_object().size(), 40u);
  EXPECT_EQ(v.as_object()[3].value, Value("again"));
  EXPECT_EQ(v.as_object()[30].value, Value("again"));
}

// Member order does not matter for objects but does for arrays. Integer 1 and float 1.0 differ,
// while the two float zeros are equal.
TEST(JsonValue, Equality) {
  EXPECT_EQ(parse<Value>(R"({"a":1,"b":2})").value(), parse<Value>(R"({"b":2,"a":1})").value());
  EXPECT_NE(parse<Value>("1").value(), parse<Value>("1.0").value());
  EXPECT_EQ(parse<Value>("0.0").value(), parse<Value>("-0.0").value());
  EXPECT_NE(parse<Value>("[1,2]").value(), parse<Value>("[2,1]").value());
  Value o = Value(Value::Object{});
  o.set("x", 1);
  o.set("y", "z");
  // Setting an existing key replaces its value in place, and null is a stored value, not a
  // removal: x stays first.
  o.set("x", nullptr);
  EXPECT_EQ(o.to_string(), R"({"x":null,"y":"z"})");
  ASSERT_NE(o.find("y"), nullptr);
  EXPECT_EQ(*o.find("y"), Value("z"));
  EXPECT_EQ(o.find("q"), nullptr);
}

// Words are matched by exact case, and an unknown one reads as Other instead of failing. A one-key
// object with a null value is accepted as another spelling of the word.
TEST(JsonErrorCode, ReadAndWrite) {
  EXPECT_EQ(parse<ErrorCode>(R"("terminal_not_found")").value(), ErrorCode::TerminalNotFound);
  EXPECT_EQ(parse<ErrorCode>(R"("Terminal_Not_Found")").value(), ErrorCode::Other);
  EXPECT_EQ(parse<ErrorCode>(R"("whatever")").value(), ErrorCode::Other);
  EXPECT_EQ(parse<ErrorCode>(R"("other")").value(), ErrorCode::Other);
  EXPECT_EQ(parse<ErrorCode>(R"({"block_not_in_window":null})").value(),
            ErrorCode::BlockNotInWindow);
  EXPECT_EQ(parse<ErrorCode>(R"({"nope":null})").value(), ErrorCode::Other);
  EXPECT_EQ(parse<ErrorCode>("5").error().message(), "expected value at line 1 column 1");
  // The payload must be null even for a known word. Column 10 is where the 1 stands, after the
  // brace, the seven characters of "other" in quotes and the colon.
  EXPECT_EQ(parse<ErrorCode>(R"({"other":1})").error().message(),
            "invalid type: integer `1`, expected unit at line 1 column 10");
  EXPECT_EQ(to_string(ErrorCode::BlockNotInWindow).value(), R"("block_not_in_window")");
  EXPECT_EQ(to_string(ErrorCode::Other).value(), R"("other")");
  // An optional code: absent or null is none, and the writer leaves the key out.
  struct Reply {
    std::optional<ErrorCode> code;
  } reply;
  Reader r(R"({"code":null})");
  // The field is bound to reply.code, so the reader stores straight into the struct.
  ASSERT_TRUE(r.read_struct("Reply", {field("code", reply.code)}));
  EXPECT_EQ(reply.code, std::nullopt);
  std::string out;
  Writer w(out);
  w.begin_object();
  w.field_if_some("code", reply.code);
  w.end_object();
  EXPECT_EQ(out, "{}");
}

} // namespace
} // namespace core::json
