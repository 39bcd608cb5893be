/*
 * Checks the rules a program-status record must meet and what is derived from a list of records.
 * Ids and fields are tested first, then a whole Status, which adds limits that span its records.
 * The attention tests then take one record by id, count those in the same state, look up the app
 * through its parents and shorten the message with cut. The lists are built sorted by id, with the
 * root's empty id first.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/terminal/program_status_checks.h"

namespace core::terminal::program_status {
namespace program_status_records_test {

// Fills in just the id, state and revision. The command stays 0, which is below the status's own
// command in the validity cases.
Record record(std::string id, State state, std::uint64_t revision = 1) {
  Record r;
  r.id = std::move(id);
  r.state = state;
  r.revision = revision;
  return r;
}

// An id is up to eight segments joined by slashes, each of 1 to 32 bytes, with 128 bytes in total.
// The empty id is valid and names the root.
TEST(ProgramStatusRecords, ValidId) {
  const std::string segment32(32, 'a');
  // Three segments of 31, three slashes and one of 32 make 93 + 3 + 32 = 128 bytes, exactly the
  // limit.
  const std::string id128 = std::string(31, 'a') + "/" + std::string(31, 'b') + "/" +
                            std::string(31, 'c') + "/" + std::string(32, 'd');
  ASSERT_EQ(id128.size(), 128u);
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"", true},
      {"claude", true},
      {"aZ09+-._/x", true},
      {id128, true},
      {id128 + "e", false},
      {"a/b/c/d/e/f/g/h", true},
      {"a/b/c/d/e/f/g/h/i", false},
      {segment32, true},
      {segment32 + "a", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"a b", false},
      {"a,b", false},
      {"a=b", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(valid_id(c.id), c.valid) << c.id;
}

// A question fits a blocked record but not a working one, and an unknown kind is refused. An app
// must not be empty when given, while an empty title or message is fine.
TEST(ProgramStatusRecords, ValidFields) {
  using O = std::optional<std::string>;
  const auto fields = [](State state, std::optional<Kind> kind, O app, O title, O message) {
    return valid_fields(state, "a", kind, app, title, message, kMessageLimit);
  };
  EXPECT_TRUE(fields(State::Blocked, Kind::Question, "claude", "", ""));
  EXPECT_FALSE(fields(State::Working, Kind::Question, {}, {}, {}));
  EXPECT_FALSE(fields(State::Blocked, Kind::Unknown, {}, {}, {}));
  EXPECT_FALSE(fields(State::Idle, {}, "", {}, {}));
  EXPECT_FALSE(fields(State::Idle, {}, "a/b", {}, {}));
  EXPECT_TRUE(fields(State::Idle, {}, {}, std::string(192, 't'), {}));
  EXPECT_FALSE(fields(State::Idle, {}, {}, std::string(193, 't'), {}));
  // A tab, DEL, the control character U+0085 in its two-byte form, and a byte that is not valid
  // UTF-8.
  for (const char* bad : {"a\tb", "a\x7f", "a\xc2\x85", "\xff"})
    EXPECT_FALSE(fields(State::Idle, {}, {}, std::string(bad), {})) << bad;
  EXPECT_TRUE(fields(State::Idle, {}, {}, {}, std::string(2048, 'm')));
  EXPECT_FALSE(fields(State::Idle, {}, {}, {}, std::string(2049, 'm')));
}

TEST(ProgramStatusRecords, StatusValidity) {
  const auto valid = [](std::vector<Record> records) {
    // The status has revision 10 and command 3. A record may not be ahead of either, so revision
    // 11 and command 4 fail below.
    return is_valid(Status{10, 3, false, false, std::move(records)});
  };
  EXPECT_TRUE(valid({}));
  // Ids must be strictly ascending, which rules out both a wrong order and duplicates.
  EXPECT_TRUE(
      valid({record("a", State::Idle), record("a/b", State::Done), record("b", State::Idle)}));
  EXPECT_FALSE(
      valid({record("b", State::Idle), record("a/b", State::Done), record("a", State::Idle)}));
  EXPECT_FALSE(valid({record("a", State::Idle), record("a", State::Idle)}));
  EXPECT_FALSE(valid({record("a", State::Unknown)}));
  EXPECT_FALSE(valid({record("a", State::Idle, 11)}));

  Record command = record("a", State::Idle);
  command.command = 4;
  EXPECT_FALSE(valid({command}));

  Record progress = record("a", State::Working);
  progress.progress = 100;
  EXPECT_TRUE(valid({progress}));
  progress.progress = 101;
  EXPECT_FALSE(valid({progress}));
  // 5 is within range, so this fails because progress does not belong to a finished record.
  progress.progress = 5;
  progress.state = State::Done;
  EXPECT_FALSE(valid({progress}));

  std::vector<Record> many;
  // Zero padding keeps the ids in ascending order. Unpadded, r10 would sort before r2 and the list
  // would fail for its order, not for its 257 records.
  for (int i = 0; i < 257; ++i)
    many.push_back(record(fmt::format("r{:03}", i), State::Idle));
  EXPECT_FALSE(valid(many));
  many.pop_back();
  EXPECT_TRUE(valid(many));
}

// The count covers the whole list, not one branch: a, a/x and b are blocked, which gives 3 with
// the record itself included. A working record or an unknown id yields no attention.
TEST(ProgramStatusRecords, AttentionCountsSameStateAndInheritsApp) {
  std::vector<Record> records = {record("", State::Idle),       record("a", State::Blocked),
                                 record("a/x", State::Blocked), record("b", State::Blocked),
                                 record("c", State::Error),     record("d", State::Working)};
  records[0].app = "root";
  records[1].kind = Kind::Auth;

  const auto blocked = attention_for_record(records, "a/x");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->state, State::Blocked);
  EXPECT_EQ(blocked->count, 3);
  EXPECT_EQ(blocked->app, "root"); // the parent "a" has no app; the root has one
  EXPECT_EQ(blocked->id, "a/x");

  const auto failed = attention_for_record(records, "c");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->count, 1);
  EXPECT_FALSE(attention_for_record(records, "d"));
  EXPECT_FALSE(attention_for_record(records, "zzz"));

  // The nearest parent with an app wins, so "a" now hides the root's. With both cleared there is
  // nothing to inherit.
  records[1].app = "parent";
  EXPECT_EQ(inherited_app(records, records[2]), "parent");
  records[0].app.reset();
  records[1].app.reset();
  EXPECT_EQ(inherited_app(records, records[2]), std::nullopt);
}

// The limit is in bytes and includes the ellipsis, which takes three, so a limit of 240 leaves 237
// for text.
TEST(ProgramStatusRecords, CutShortensOnCharacterBoundaries) {
  const std::string exact(240, 'm');
  EXPECT_EQ(cut(exact, 240), exact);

  // 230 letters and 7 spaces fill the 237 bytes exactly; the trailing spaces are dropped before
  // the ellipsis is added.
  const std::string spaced = std::string(230, 'm') + "       " + std::string(63, 'x');
  EXPECT_EQ(cut(spaced, 240), std::string(230, 'm') + "\u2026");

  // A two-byte character across byte 237 is left out whole.
  const std::string straddle = std::string(236, 'a') + "\xc3\xa9" + std::string(60, 'b');
  // The character takes bytes 237 and 238, so the text stops at 236 and the result is 239 bytes
  // long.
  const std::string shortened = cut(straddle, 240);
  EXPECT_EQ(shortened, std::string(236, 'a') + "\u2026");
  EXPECT_LE(shortened.size(), 240u);

  // A long message from a record arrives shortened in its attention.
  Record r = record("a", State::Error);
  // 300 bytes is a valid message for a record, but the attention carries 237 of them plus the
  // ellipsis.
  r.message = std::string(300, 'z');
  std::vector<Record> records{r};
  const auto attention = attention_for_record(records, "a");
  ASSERT_TRUE(attention);
  EXPECT_EQ(attention->message, std::string(237, 'z') + "\u2026");
}

// Fixes the exact text, in which a set optional shows as Some(...) and an unset one as None.
TEST(ProgramStatusRecords, DebugForm) {
  Record r = record("a", State::Blocked, 2);
  r.kind = Kind::Question;
  EXPECT_EQ(debug_string(r),
            "Record { id: \"a\", state: Blocked, kind: Some(Question), progress: None, app: None, "
            "title: None, message: None, revision: 2, command: 0 }");
}

} // namespace program_status_records_test
} // namespace core::terminal::program_status
