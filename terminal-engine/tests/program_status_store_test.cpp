/*
 * Drives a Store with hand-made reports, prompt marks and resets, and looks at the Status it
 * publishes. A change gives a Status with a higher revision, while a call that changes nothing
 * leaves the old one in place. Records are held sorted by id and limited to 64, and each carries
 * the revision that wrote it. State changes that ask for attention are gathered separately until
 * take_attention collects them. The last tests cover a disabled store, reports that are dropped
 * whole, and restoring a saved Status.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "terminal-engine/program_status_store.h"

namespace terminal_engine::program_status {
namespace {

using core::terminal::program_status::Kind;

// Builds a Report without going through the parser, so tests can also hand the store field
// combinations that parsing would have removed.
Report report(ReportState state, std::string_view id = "") {
  Report r;
  r.state = state;
  r.id = id;
  return r;
}

TEST(ProgramStatusStore, FirstReportMakesTheStatusAppear) {
  Store store;
  // A store that has seen nothing has a null status, not an empty one, so callers must test the
  // pointer.
  EXPECT_EQ(store.status(), nullptr);
  store.report(report(ReportState::Idle));
  const auto status = store.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->revision, 1u);
  EXPECT_EQ(status->command, 0u);
  EXPECT_FALSE(status->prompt);
  EXPECT_FALSE(status->reset);
  ASSERT_EQ(status->records.size(), 1u);
  // The empty id is a valid id and gets a record of its own.
  EXPECT_EQ(status->records[0].id, "");
  EXPECT_EQ(status->records[0].state, State::Idle);
  EXPECT_EQ(status->records[0].revision, 1u);
  // Unchanged: the same shared Status.
  EXPECT_EQ(store.status().get(), status.get());
}

TEST(ProgramStatusStore, RewriteKeepsPlaceAndEvictionTakesTheLeastRecentlyWritten) {
  Store store;
  // "b" is written first and last, so neither order of writing would put "a" in front; the sort by
  // id does.
  store.report(report(ReportState::Working, "b"));
  store.report(report(ReportState::Working, "a"));
  store.report(report(ReportState::Done, "b"));
  const auto status = store.snapshot();
  ASSERT_EQ(status->records.size(), 2u);
  EXPECT_EQ(status->records[0].id, "a"); // sorted by id
  // Three reports make three revisions, and the record of "b" takes the number of its latest
  // write.
  EXPECT_EQ(status->records[1].revision, 3u);

  Store full;
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i)
    names.push_back(fmt::format("r{:02}", i));
  for (const auto& n : names)
    full.report(report(ReportState::Idle, n));
  full.report(report(ReportState::Idle, "r00")); // r00 is now the newest
  // This would be the 65th record, so one must go. The rewrite above made r00 recent, which leaves
  // r01 as the oldest write.
  full.report(report(ReportState::Idle, "new"));
  const auto after = full.snapshot();
  ASSERT_EQ(after->records.size(), 64u);
  const auto has = [&](std::string_view id) {
    return std::any_of(after->records.begin(), after->records.end(),
                       [&](const Record& r) { return r.id == id; });
  };
  EXPECT_TRUE(has("r00"));
  EXPECT_FALSE(has("r01"));
  EXPECT_TRUE(has("new"));
}

TEST(ProgramStatusStore, AttentionIsRaisedOnStateChangesOnly) {
  Store store;
  store.report(report(ReportState::Blocked, "a"));
  // Repeating the same state before the attention is taken must not queue the id twice.
  store.report(report(ReportState::Blocked, "a"));
  auto first = store.take_attention();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].state, State::Blocked);

  // Taking the attention empties the queue but does not forget the state, so a further Blocked is
  // still no change.
  store.report(report(ReportState::Blocked, "a"));
  EXPECT_TRUE(store.take_attention().empty());
  // Blocked to Error is a change of state, so the id is raised again although it was already
  // asking for attention.
  store.report(report(ReportState::Error, "a"));
  auto second = store.take_attention();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].state, State::Error);

  // Order of raising, with a raise again moving an id to the end.
  store.report(report(ReportState::Blocked, "b"));
  store.report(report(ReportState::Blocked, "c"));
  store.report(report(ReportState::Error, "b"));
  store.report(report(ReportState::Blocked, "d"));
  store.report(report(ReportState::Working, "d")); // no longer asks for attention
  // "b" and "c" were queued in that order, then the Error moved "b" behind "c". "d" left the queue
  // when it went to Working, and "a" was taken earlier.
  const auto taken = store.take_attention();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].id, "c");
  EXPECT_EQ(taken[1].id, "b");
}

TEST(ProgramStatusStore, ClearRemovesTheIdAndItsDescendants) {
  Store store;
  for (const char* id : {"a", "a/x", "a/x/y", "ab"})
    store.report(report(ReportState::Idle, id));
  // Descendants are matched by path segment, not by bare prefix: "a/x" and "a/x/y" go, "ab" stays.
  store.report(report(ReportState::Clear, "a"));
  ASSERT_EQ(store.snapshot()->records.size(), 1u);
  EXPECT_EQ(store.snapshot()->records[0].id, "ab");
  // A Clear with an empty id removes the records of every id.
  store.report(report(ReportState::Clear));
  EXPECT_TRUE(store.snapshot()->records.empty());

  Store empty;
  // Clearing an empty store still publishes a Status, so the pointer is no longer null and the
  // revision is 1.
  empty.report(report(ReportState::Clear));
  ASSERT_TRUE(empty.status());
  EXPECT_EQ(empty.status()->revision, 1u);
}

TEST(ProgramStatusStore, PromptsCommandsAndResets) {
  Store store;
  for (auto [id, state] : {std::pair{"i", ReportState::Idle},
                           {"w", ReportState::Working},
                           {"b", ReportState::Blocked},
                           {"d", ReportState::Done},
                           {"e", ReportState::Error}})
    store.report(report(state, id));
  // A prompt start sets the prompt flag and removes the records whose state does not outlast a
  // command; two of the five stay.
  store.semantic_prompt(vt::SemanticPromptKind::prompt_start);
  auto status = store.snapshot();
  EXPECT_TRUE(status->prompt);
  ASSERT_EQ(status->records.size(), 2u);
  const std::uint64_t revision = status->revision;
  store.prompt();
  EXPECT_EQ(store.snapshot()->revision, revision); // nothing to remove: no change

  // The start of output counts a new command and ends the prompt. Records written from here on
  // carry command 1.
  store.semantic_prompt(vt::SemanticPromptKind::output_start);
  EXPECT_EQ(store.snapshot()->command, 1u);
  EXPECT_FALSE(store.snapshot()->prompt);
  store.report(report(ReportState::Working, "next"));
  // Records are sorted by id, so back() finds "next" as long as no remaining id sorts after it, as
  // "w" would.
  EXPECT_EQ(store.snapshot()->records.back().command, 1u);

  // Once a prompt start was seen, command ends are no prompts.
  store.semantic_prompt(vt::SemanticPromptKind::command_end);
  EXPECT_FALSE(store.snapshot()->prompt);
  // A fresh store has seen no prompt start, so here the command end has to stand in for the
  // prompt.
  Store no_prompt_marks;
  no_prompt_marks.semantic_prompt(vt::SemanticPromptKind::command_end);
  EXPECT_TRUE(no_prompt_marks.snapshot()->prompt);

  const std::uint64_t before = store.snapshot()->revision;
  store.report(report(ReportState::Clear)); // what a reset from the stream reports first
  store.full_reset();
  status = store.snapshot();
  EXPECT_TRUE(status->records.empty());
  EXPECT_TRUE(status->reset);
  EXPECT_FALSE(status->prompt);
  // The Clear takes one revision and full_reset another. The reset publishes even though the
  // records are already gone, because it must set the reset flag and drop the prompt.
  EXPECT_EQ(status->revision, before + 2);
  // The reset flag lasts until the next report.
  store.report(report(ReportState::Idle));
  EXPECT_FALSE(store.snapshot()->reset);
}

TEST(ProgramStatusStore, DisabledStoreIgnoresCallbacksButNotDirectPrompts) {
  Store store;
  store.set_enabled(false);
  store.report(report(ReportState::Idle));
  store.semantic_prompt(vt::SemanticPromptKind::output_start);
  store.full_reset();
  EXPECT_EQ(store.status(), nullptr);
  // prompt() is called directly and works while the store is disabled. Revision 1 shows that the
  // three ignored calls used up no number.
  store.prompt();
  EXPECT_EQ(store.snapshot()->revision, 1u);
}

TEST(ProgramStatusStore, DropsRecordsWithFieldsThatDoNotStandTogether) {
  Store store;
  // For the same fields in a payload the parser drops the field and keeps the report. The store
  // drops the whole report, and since none of the four gets in, no Status is ever published.
  Report done = report(ReportState::Done, "a");
  done.progress = 5;
  store.report(done);
  Report working = report(ReportState::Working, "a");
  working.kind = Kind::Auth;
  store.report(working);
  Report app = report(ReportState::Idle, "a");
  app.app = "a/b";
  store.report(app);
  store.report(report(ReportState::Idle, "bad id"));
  EXPECT_EQ(store.status(), nullptr);
}

TEST(ProgramStatusStore, Restore) {
  Store store;
  // Restoring null succeeds and leaves the store without a status.
  EXPECT_TRUE(store.restore(nullptr).ok());
  EXPECT_EQ(store.status(), nullptr);

  auto saved = std::make_shared<Status>();
  saved->revision = 500;
  saved->command = 3;
  saved->prompt = true;
  for (int i = 0; i < 100; ++i) {
    Record r;
    r.id = fmt::format("r{:03}", i);
    r.state = State::Done;
    // Revisions run from 400 for r000 down to 301 for r099. Keeping the 64 most recent therefore
    // keeps r000 to r063.
    r.revision = static_cast<std::uint64_t>(400 - i); // later ids are older
    saved->records.push_back(r);
  }
  ASSERT_TRUE(store.restore(saved).ok());
  const auto status = store.status();
  // Trimming needs a new Status, because the caller's object is shared and must stay as it was.
  EXPECT_NE(status.get(), saved.get());
  ASSERT_EQ(status->records.size(), 64u);
  EXPECT_EQ(status->records.back().id, "r063");
  EXPECT_EQ(status->revision, 500u);

  auto small = std::make_shared<Status>(*saved);
  small->records.resize(3);
  ASSERT_TRUE(store.restore(small).ok());
  // Within the limit nothing has to be altered, so the store takes over the given pointer itself.
  EXPECT_EQ(store.status().get(), small.get());

  auto unordered = std::make_shared<Status>(*small);
  // With r001 in front of r000 the order by id is broken. The restore is refused and the store
  // keeps the Status it had.
  std::swap(unordered->records[0], unordered->records[1]);
  const core::Status refused = store.restore(unordered);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid program status records");
  EXPECT_EQ(store.status().get(), small.get());
}

} // namespace
} // namespace terminal_engine::program_status
