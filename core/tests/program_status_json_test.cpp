// The JSON form of program-status values: key order and omissions when written, defaults, nulls,
// unknown words, duplicates and the array form when read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/terminal/terminal_json.h"
#include "core/tests/support/json_test_helpers.h"

namespace core::terminal::program_status {
namespace {

using core::testing::read;
using core::testing::refusal;
using core::testing::write;
using ::testing::HasSubstr;

// Unset optional fields are left out, but a record's id is written even when empty.
TEST(ProgramStatusJson, WriterOrderAndOmissions) {
  Record bare;
  bare.state = State::Idle;
  bare.revision = 3;
  bare.command = 1;
  EXPECT_EQ(write(bare), R"({"id":"","state":"idle","revision":3,"command":1})");

  Record full{"a/b", State::Blocked, Kind::Auth, 40, "app", "t", "m", 5, 2};
  EXPECT_EQ(
      write(full),
      R"({"id":"a/b","state":"blocked","kind":"auth","progress":40,"app":"app","title":"t","message":"m","revision":5,"command":2})");

  Status status{7, 2, true, false, {}};
  EXPECT_EQ(write(status), R"({"revision":7,"command":2,"prompt":true,"records":[]})");
  // reset appears only when true, whereas prompt and an empty records list are written either way.
  status.reset = true;
  EXPECT_EQ(write(status), R"({"revision":7,"command":2,"prompt":true,"reset":true,"records":[]})");

  EXPECT_EQ(write(Attention{State::Error, std::nullopt, std::nullopt, "", {}, {}, 1}),
            R"({"state":"error","count":1})");
  // Counts of zero are written too, so a reader finds every counter present.
  EXPECT_EQ(
      write(Summary{1, 0, 0, 0, Kind::Question, 4, 0}),
      R"({"working":1,"blocked":0,"done":0,"failed":0,"kind":"question","completion":4,"failed_completion":0})");
}

TEST(ProgramStatusJson, ReaderDefaultsAndUnknownWords) {
  // Keys may come in any order, and a missing reset reads as false.
  const Status status = read<Status>(R"({"records":[],"prompt":false,"command":1,"revision":2})");
  EXPECT_FALSE(status.reset);
  EXPECT_EQ(status.revision, 2u);

  // "Working" with a capital is not a known word, so the state becomes Unknown instead of failing
  // the read. The unknown key x is skipped along with its nested value. A progress of 255 is
  // accepted here because reading checks that the number fits, not that it is a sensible
  // percentage.
  const Record record = read<Record>(
      R"({"id":"a","state":"Working","kind":null,"progress":255,"revision":1,"command":0,"x":{"y":[1,{}]}})");
  EXPECT_EQ(record.state, State::Unknown);
  EXPECT_EQ(record.kind, std::nullopt);
  EXPECT_EQ(record.progress, 255);
  EXPECT_THAT(write(record), HasSubstr(R"("state":"unknown")"));
  // A one-key object with a null value reads as the plain word.
  EXPECT_EQ(read<Record>(R"({"id":"a","state":{"done":null},"revision":1,"command":0})").state,
            State::Done);

  // An attention may lack its id, which then reads as empty; a record without one is refused.
  EXPECT_EQ(read<Attention>(R"({"state":"blocked","count":2})").id, "");
  // In the array form the values follow the order of the struct's fields, and null stands for each
  // unset one.
  EXPECT_EQ(read<Record>(R"(["a","done",null,null,null,null,null,4,1])"),
            (Record{"a", State::Done, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt, 4, 1}));
}

// Covers missing, repeated, null and out-of-range fields, and arrays one element short or one too
// long.
TEST(ProgramStatusJson, ReaderRefusals) {
  struct Case {
    std::string_view text;
    std::string_view says;
  } record_cases[] = {
      {R"({"id":"a","state":"done","revision":1})", "command"},
      {R"({"state":"done","revision":1,"command":0})", "id"},
      {R"({"id":"a","id":"a","state":"done","revision":1,"command":0})", "id"},
      {R"({"id":"a","state":"done","progress":256,"revision":1,"command":0})", ""},
      {R"({"id":"a","state":"done","progress":-1,"revision":1,"command":0})", ""},
      {R"({"id":null,"state":"done","revision":1,"command":0})", ""},
      {R"(["a","done",null,null,null,null,null,4])", "struct Record with 9 elements"},
      {R"(["a","done",null,null,null,null,null,4,1,0])", ""},
      {"null", "struct Record"},
  };
  for (const Case& c : record_cases) {
    const std::string error = refusal<Record>(c.text);
    // Needed beside the substring check: an empty says matches any text, so for those rows this
    // line is what proves the refusal.
    EXPECT_NE(error, "") << c.text;
    EXPECT_THAT(error, HasSubstr(c.says)) << c.text;
  }
  EXPECT_THAT(refusal<Status>(R"({"revision":1,"command":0,"records":[]})"), HasSubstr("prompt"));
  EXPECT_THAT(refusal<Status>(R"({"revision":1,"command":0,"prompt":true})"), HasSubstr("records"));
  // 65536 is one more than 16 bits can hold; the count must be refused, not wrapped to 0.
  EXPECT_NE(refusal<Attention>(R"({"state":"error","count":65536})"), "");
  EXPECT_THAT(refusal<Summary>("[1,2,3]"), HasSubstr("struct Summary with 7 elements"));
}

} // namespace
} // namespace core::terminal::program_status
