// The worked example of core/json/json.h: a record and two enums with their readers and writers,
// as every vocabulary writes its own. Copy from here.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.h"

namespace example {

using namespace core;

// --- a record -----------------------------------------------------------------------------------

struct TerminalCommand {
  std::vector<std::string> argv;    // required
  bool keep_open = false;           // false when absent; written only when true
  std::optional<std::string> title; // absent or null is none; left out when none
  // Lets the tests compare whole records, so a field added later is covered without touching them.
  bool operator==(const TerminalCommand&) const = default;
};

// The order of the fields is part of the format: it fixes the positions in the array form `[argv,
// keep_open, title]`. Moving a line changes what such an array means, while the object form does
// not care. `title` needs no default to be absent from an object, because an optional reads as
// none.
bool read_json(json::Reader& r, TerminalCommand& v) {
  return r.read_struct("TerminalCommand", {
                                              json::field("argv", v.argv),
                                              json::field("keep_open", v.keep_open).defaulted(),
                                              json::field("title", v.title),
                                          });
}

// What is left out here must be what read_json fills in by itself: false for `keep_open`, none for
// `title`. Otherwise a written record would not read back equal.
void write_json(json::Writer& w, const TerminalCommand& v) {
  w.begin_object();
  w.field("argv", v.argv);
  w.field_if_true("keep_open", v.keep_open);
  w.field_if_some("title", v.title);
  w.end_object();
}

// --- an enum without data -----------------------------------------------------------------------

enum class SplitDirection { Horizontal, Vertical };
// The names must stand in the order of the enumerators, because a variant is found by its
// position: `Vertical` is 1 in both.
constexpr std::string_view kSplitDirectionNames[] = {"Horizontal", "Vertical"};
constexpr json::Variants kSplitDirection{"SplitDirection", kSplitDirectionNames};

bool read_json(json::Reader& r, SplitDirection& v) {
  return json::read_unit_enum(r, kSplitDirection, v);
}
void write_json(json::Writer& w, SplitDirection v) { json::write_unit_enum(w, kSplitDirection, v); }

// --- an enum with data --------------------------------------------------------------------------

struct NewTab {
  std::uint64_t session = 0;
  std::optional<std::uint32_t> position;
  bool operator==(const NewTab&) const = default;
};
using MoveTo = std::variant<NewTab, std::uint64_t /* IntoTab: a tab id */>;
constexpr std::string_view kMoveToNames[] = {"NewTab", "IntoTab"};
constexpr json::Variants kMoveTo{"MoveTo", kMoveToNames};

bool read_move_to(json::Reader& r, MoveTo& out) {
  // The index picks the alternative, and emplace comes before reading so that the fields point
  // into a live object inside `out`. The old content is gone by then, so after a failure `out`
  // holds a new, perhaps half-filled alternative.
  return r.read_enum(kMoveTo, [&](json::VariantReader& v) {
    if (v.index() == 0) {
      auto& x = out.emplace<NewTab>();
      return v.fields({json::field("session", x.session), json::field("position", x.position)});
    }
    return v.value(out.emplace<1>()); // {"IntoTab": 7}
  });
}

// The names are spelled out again here, so a change in kMoveToNames has to be made in this
// function too, or the output no longer reads back. The object inside begin_variant gives
// `{"NewTab":{"session":3}}`; a plain value gives `{"IntoTab":7}`.
void write_move_to(json::Writer& w, const MoveTo& m) {
  if (const auto* x = std::get_if<NewTab>(&m)) {
    w.begin_variant("NewTab");
    w.begin_object();
    w.field("session", x->session);
    w.field_if_some("position", x->position);
    w.end_object();
    w.end_variant();
  } else {
    w.begin_variant("IntoTab");
    w.value(std::get<1>(m));
    w.end_variant();
  }
}

// A record that holds the others: a field with its own reader function, and a list of enums.
struct Plan {
  TerminalCommand command;
  MoveTo to;
  std::vector<SplitDirection> splits;
  bool operator==(const Plan&) const = default;
};

// `to` passes its reader by hand because read_move_to is not an overload of read_json. The default
// on `splits` is the counterpart of field_if_not_empty in the writer: an empty list is left out
// and must read back as empty.
bool read_json(json::Reader& r, Plan& v) {
  return r.read_struct("Plan", {
                                   json::field("command", v.command),
                                   json::field("to", v.to, read_move_to),
                                   json::field("splits", v.splits).defaulted(),
                               });
}

void write_json(json::Writer& w, const Plan& v) {
  w.begin_object();
  w.field("command", v.command);
  // key() has to be followed directly by the one value that belongs to it, here the whole variant.
  w.key("to");
  write_move_to(w, v.to);
  w.field_if_not_empty("splits", v.splits);
  w.end_object();
}

} // namespace example

namespace core::json {
namespace {

using example::MoveTo;
using example::NewTab;
using example::Plan;
using example::SplitDirection;
using example::TerminalCommand;

// Turns the result into text, so that an unexpected success shows up as "ok" in a comparison
// instead of touching an error that does not exist.
std::string failure(Status s) { return s.ok() ? "ok" : s.error().message(); }

// Starts from a value-initialized T and drops it, for the tests that care only about the error
// text.
template <class T> std::string read_failure(std::string_view text) {
  T v{};
  return failure(parse_into(text, v));
}

// The keys may come in any order, but the array form goes by position alone, and whitespace
// between tokens changes nothing.
TEST(JsonRecord, ObjectAndArrayFormsReadTheSame) {
  const TerminalCommand expected{{"ls", "-l"}, true, "files"};
  EXPECT_EQ(
      parse<TerminalCommand>(R"({"argv":["ls","-l"],"keep_open":true,"title":"files"})").value(),
      expected);
  EXPECT_EQ(
      parse<TerminalCommand>(R"({"title":"files","keep_open":true,"argv":["ls","-l"]})").value(),
      expected);
  EXPECT_EQ(parse<TerminalCommand>(R"([["ls","-l"],true,"files"])").value(), expected);
  EXPECT_EQ(parse<TerminalCommand>(" [ [ \"ls\" , \"-l\" ] , true , \"files\" ] ").value(),
            expected);
}

TEST(JsonRecord, AbsentFieldsTakeTheirDefaults) {
  const TerminalCommand v = parse<TerminalCommand>(R"({"argv":["sh"]})").value();
  EXPECT_EQ(v, (TerminalCommand{{"sh"}, false, std::nullopt}));
  EXPECT_EQ(parse<TerminalCommand>(R"({"argv":["sh"],"title":null})").value(), v);
  // In the array form an optional field without a default must still stand, as a value or null.
  EXPECT_EQ(parse<TerminalCommand>(R"([["sh"],false,null])").value(), v);
  // The length is 2 although one element was given: `argv` is there, `keep_open` is covered by its
  // default, and `title` at index 2 is the first that cannot be filled.
  EXPECT_EQ(read_failure<TerminalCommand>(R"([["sh"]])"),
            "invalid length 2, expected struct TerminalCommand with 3 elements at line 1 column 8");
  EXPECT_EQ(read_failure<TerminalCommand>(R"([["sh"],false,null,1])"),
            "trailing characters at line 1 column 20");
}

// The unknown members stand before, between and after the known one, and one of them is nested, so
// a skip that ended at the wrong byte would spoil `argv`.
TEST(JsonRecord, UnknownFieldsAreSkipped) {
  EXPECT_EQ(parse<TerminalCommand>(
                R"({"shell":{"deep":[1,{"x":null}]},"argv":["sh"],"later":"\u00e9","n":-1.5e3})")
                .value(),
            (TerminalCommand{{"sh"}, false, std::nullopt}));
}

// A default stands in for an absent field, not for a null one, so `"keep_open":null` fails. A
// duplicate is reported at the end of the second key, column 17, before its value is looked at.
TEST(JsonRecord, Failures) {
  EXPECT_EQ(read_failure<TerminalCommand>("{}"), "missing field `argv` at line 1 column 2");
  EXPECT_EQ(read_failure<TerminalCommand>("[]"),
            "invalid length 0, expected struct TerminalCommand with 3 elements at line 1 column 2");
  EXPECT_EQ(read_failure<TerminalCommand>(R"({"argv":[],"argv":[]})"),
            "duplicate field `argv` at line 1 column 17");
  EXPECT_EQ(read_failure<TerminalCommand>("null"),
            "invalid type: null, expected struct TerminalCommand at line 1 column 4");
  EXPECT_EQ(read_failure<TerminalCommand>(R"({"argv":null})"),
            "invalid type: null, expected a sequence at line 1 column 12");
  EXPECT_EQ(read_failure<TerminalCommand>(R"({"argv":["sh"],"keep_open":null})"),
            "invalid type: null, expected a boolean at line 1 column 31");
  EXPECT_EQ(read_failure<TerminalCommand>(R"({"argv":[1]})"),
            "invalid type: integer `1`, expected a string at line 1 column 10");
}

TEST(JsonRecord, WriterKeepsKeyOrderAndLeavesOutWhatItShould) {
  EXPECT_EQ(to_string(TerminalCommand{{"sh"}, false, std::nullopt}).value(), R"({"argv":["sh"]})");
  EXPECT_EQ(to_string(TerminalCommand{{"a", "b"}, true, "t"}).value(),
            R"({"argv":["a","b"],"keep_open":true,"title":"t"})");
}

// The first plan fills the `NewTab` side and the list; the second takes `IntoTab`, a title and an
// empty list, so the parts that are left out are covered too. Compact and pretty text must both
// read back to an equal plan.
TEST(JsonRecord, RoundTrips) {
  const Plan plan{{{"make", "test"}, true, std::nullopt},
                  NewTab{3, 1},
                  {SplitDirection::Vertical, SplitDirection::Horizontal}};
  const std::string text = to_string(plan).value();
  EXPECT_EQ(text,
            R"({"command":{"argv":["make","test"],"keep_open":true},)"
            R"("to":{"NewTab":{"session":3,"position":1}},"splits":["Vertical","Horizontal"]})");
  EXPECT_EQ(parse<Plan>(text).value(), plan);
  const Plan other{{{"sh"}, false, "x"}, MoveTo(std::uint64_t{9}), {}};
  EXPECT_EQ(to_string(other).value(),
            R"({"command":{"argv":["sh"],"title":"x"},"to":{"IntoTab":9}})");
  EXPECT_EQ(parse<Plan>(to_string(other).value()).value(), other);
  EXPECT_EQ(parse<Plan>(to_string(other, Layout::Pretty).value()).value(), other);
  // Array forms inside, unknown keys around.
  EXPECT_EQ(parse<Plan>(R"({"x":1,"to":{"NewTab":[3,1]},"command":[["make","test"],true,null],)"
                        R"("splits":[{"Vertical":null},"Horizontal"]})")
                .value(),
            plan);
}

// Two spaces per level, one element per line even in a list of one, and no newline at the end. The
// absent position and the empty `splits` leave no trace.
TEST(JsonRecord, PrettyLayout) {
  const Plan plan{{{"sh"}, false, std::nullopt}, NewTab{3, std::nullopt}, {}};
  EXPECT_EQ(to_string(plan, Layout::Pretty).value(), "{\n"
                                                     "  \"command\": {\n"
                                                     "    \"argv\": [\n"
                                                     "      \"sh\"\n"
                                                     "    ]\n"
                                                     "  },\n"
                                                     "  \"to\": {\n"
                                                     "    \"NewTab\": {\n"
                                                     "      \"session\": 3\n"
                                                     "    }\n"
                                                     "  }\n"
                                                     "}");
}

// Names are matched with their case. After one variant the object has to close, so a second one
// fails right behind the `null`, at column 18.
TEST(JsonEnum, UnitVariants) {
  EXPECT_EQ(parse<SplitDirection>(R"("Vertical")").value(), SplitDirection::Vertical);
  EXPECT_EQ(parse<SplitDirection>(R"({"Horizontal":null})").value(), SplitDirection::Horizontal);
  EXPECT_EQ(
      read_failure<SplitDirection>(R"("horizontal")"),
      "unknown variant `horizontal`, expected `Horizontal` or `Vertical` at line 1 column 12");
  EXPECT_EQ(read_failure<SplitDirection>(R"({"Horizontal":1})"),
            "invalid type: integer `1`, expected unit at line 1 column 15");
  EXPECT_EQ(read_failure<SplitDirection>(R"({"Horizontal":null,"Vertical":null})"),
            "expected value at line 1 column 18");
  EXPECT_EQ(read_failure<SplitDirection>("7"), "expected value at line 1 column 1");
  EXPECT_EQ(to_string(SplitDirection::Vertical).value(), R"("Vertical")");
}

TEST(JsonEnum, VariantsWithData) {
  // One target for all reads below, so each successful read also shows that the alternative left
  // by the one before is replaced.
  MoveTo m;
  const auto read = [&](std::string_view text) {
    Reader r(text);
    return read_move_to(r, m) && r.finish() ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(read(R"({"NewTab":{"session":4}})"), "ok");
  EXPECT_EQ(std::get<NewTab>(m), (NewTab{4, std::nullopt}));
  EXPECT_EQ(read(R"({"IntoTab":12})"), "ok");
  EXPECT_EQ(std::get<1>(m), 12u);
  // The wording tells the two kinds of payload apart: a variant with named fields is a struct
  // variant, one with a single value a newtype variant.
  EXPECT_EQ(read(R"("NewTab")"), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(read(R"("IntoTab")"), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(
      read(R"({"NewTab":5})"),
      "invalid type: integer `5`, expected struct variant MoveTo::NewTab at line 1 column 11");
  EXPECT_EQ(read(R"({"NewTab":[]})"),
            "invalid length 0, expected struct variant MoveTo::NewTab with 2 elements at line 1 "
            "column 12");
  EXPECT_EQ(read(R"({"Elsewhere":1})"),
            "unknown variant `Elsewhere`, expected `NewTab` or `IntoTab` at line 1 column 12");
  // A bare name inside a record is placed by the record.
  Plan plan;
  // The same failure has no place when read on its own. Here the record puts it at the byte after
  // the value: `"IntoTab"` ends at column 41, so the text says 42.
  Reader r(R"({"command":{"argv":["sh"]},"to":"IntoTab"})");
  EXPECT_FALSE(read_json(r, plan));
  EXPECT_EQ(r.error().text(),
            "invalid type: unit variant, expected newtype variant at line 1 column 42");
}

} // namespace
} // namespace core::json
