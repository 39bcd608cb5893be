// A terminal's attention events and activity: how bells and program requests are grouped and
// spaced, and when output, progress and command ends change what the terminal shows.

#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/activity/activity_tracker.h"
#include "apps/server/terminal_host/sessions/activity/attention_rate.h"

namespace terminal_host::sessions {
namespace {

using namespace std::chrono_literals;
using core::terminal::TerminalProgress;
using core::terminal::program_status::Attention;
using core::terminal::program_status::Record;
using core::terminal::program_status::State;
using core::terminal::program_status::Status;
namespace signals = terminal_engine::signals;
using Instant = std::chrono::steady_clock::time_point;

// An hour past the clock's epoch, so t0 differs from a default Instant and t0 - 1ms, used below,
// stays after the epoch.
const Instant t0 = Instant{} + 1h;

Record record(std::string id, State state, std::uint64_t revision) {
  Record r;
  r.id = std::move(id);
  r.state = state;
  r.revision = revision;
  r.message = "needs you";
  return r;
}

// The status takes the highest revision among its records, as with 1, 3 and 2 giving 3; an empty
// list leaves the default revision.
Status status(std::vector<Record> records) {
  Status s;
  // This scan has to come before the move below, which takes the records away.
  for (const Record &r : records)
    s.revision = std::max(s.revision, r.revision);
  s.records = std::move(records);
  return s;
}

// Carries no revision of its own: the tests pair it with the record of the same id in the Status
// passed beside it.
Attention request(std::string id, State state) {
  Attention a;
  a.id = std::move(id);
  a.state = state;
  return a;
}

TEST(AttentionRate, TwoBellsMakeOneEventAtTheFirstBell) {
  AttentionRate rate;
  rate.observe(t0, true, {}, nullptr);
  rate.observe(t0 + 100ms, true, {}, nullptr);
  auto ready = rate.take_ready(t0 + 100ms, nullptr);
  ASSERT_TRUE(ready);
  // The event keeps the first bell's time, though it is taken 100 ms later.
  EXPECT_EQ(ready->at, t0);
  EXPECT_FALSE(ready->attention);
  // The second bell was absorbed, not queued: no deadline remains, and nothing comes even a second
  // later, well past the spacing.
  EXPECT_FALSE(rate.deadline());
  EXPECT_FALSE(rate.take_ready(t0 + 1s, nullptr));
}

TEST(AttentionRate, DeliveriesAreAtLeastHalfASecondApart) {
  AttentionRate rate;
  rate.observe(t0, true, {}, nullptr);
  ASSERT_TRUE(rate.take_ready(t0, nullptr));
  rate.observe(t0 + 200ms, true, {}, nullptr);
  // The spacing counts from the last delivery at t0, not from this bell, so the deadline is 500 ms
  // and not 700 ms.
  EXPECT_EQ(rate.deadline(), t0 + 500ms);
  EXPECT_FALSE(rate.take_ready(t0 + 499ms, nullptr));
  auto ready = rate.take_ready(t0 + 500ms, nullptr);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->at, t0 + 200ms);
}

TEST(AttentionRate, RequestsOfOneStateMakeOneEventForTheNewestRecord) {
  AttentionRate rate;
  // The highest revision sits in the middle of the list, so neither the first nor the last record
  // can pass for the newest.
  Status first = status({record("a", State::Blocked, 1), record("b", State::Blocked, 3),
                         record("c", State::Blocked, 2)});
  rate.observe(t0, false, {request("a", State::Blocked)}, &first);
  rate.observe(t0 + 300ms, false, {request("b", State::Blocked), request("c", State::Blocked)},
               &first);
  auto ready = rate.take_ready(t0 + 300ms, &first);
  ASSERT_TRUE(ready && ready->attention);
  // Revision 3 beats a's 1 and c's 2, although c was requested after b in the same call.
  EXPECT_EQ(ready->attention->id, "b");
  EXPECT_EQ(ready->at, t0 + 300ms);
  EXPECT_FALSE(rate.deadline());

  // One of them fails meanwhile: its own event, half a second after the first.
  Status second = status({record("a", State::Error, 4), record("b", State::Blocked, 3)});
  rate.observe(t0 + 400ms, false, {request("a", State::Error)}, &second);
  // The last delivery was at 300 ms, so 700 ms is 100 ms too early and 800 ms is the first moment
  // allowed.
  EXPECT_FALSE(rate.take_ready(t0 + 700ms, &second));
  ready = rate.take_ready(t0 + 800ms, &second);
  ASSERT_TRUE(ready && ready->attention);
  EXPECT_EQ(ready->attention->id, "a");
  EXPECT_EQ(ready->attention->state, State::Error);
}

TEST(AttentionRate, ARequestWhoseRecordMovedOnIsDropped) {
  AttentionRate rate;
  Status blocked = status({record("a", State::Blocked, 1)});
  rate.observe(t0, false, {request("a", State::Blocked)}, &blocked);
  Status working = status({record("a", State::Working, 2)});
  // Neither a bell nor a request comes with this call: the new status alone withdraws the pending
  // request, since a is no longer Blocked.
  rate.observe(t0 + 10ms, false, {}, &working);
  EXPECT_FALSE(rate.deadline());
  EXPECT_FALSE(rate.take_ready(t0 + 1s, &working));
}

TEST(AttentionRate, ABellGoesFirstOnlyWhenStrictlyEarlier) {
  // At 0ms bell and request tie and the request goes first; at -1ms the bell does. Whichever loses
  // is kept and delivered half a second later.
  for (auto bell_offset : {0ms, -1ms}) {
    AttentionRate rate;
    Status blocked = status({record("a", State::Blocked, 1)});
    rate.observe(t0 + bell_offset, true, {}, &blocked);
    rate.observe(t0, false, {request("a", State::Blocked)}, &blocked);
    auto first = rate.take_ready(t0, &blocked);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->attention.has_value(), bell_offset == 0ms);
    auto second = rate.take_ready(t0 + 500ms, &blocked);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->attention.has_value(), bell_offset != 0ms);
  }
}

// One output arriving `after_typing` after a key; `active` is the expected result both of refresh
// and of the output flag.
struct OutputCase {
  std::chrono::milliseconds after_typing;
  bool primary;
  bool active;
};

TEST(ActivityTracker, OutputCountsOnlyOnThePrimaryScreenAndNotAsAnEcho) {
  // Output 200 or 250 ms after typing is still taken for an echo; at 300 ms it counts, and the
  // last case differs from that one only in its screen.
  for (const OutputCase &c : {OutputCase{200ms, true, false}, OutputCase{250ms, true, false},
                              OutputCase{300ms, true, true}, OutputCase{300ms, false, false}}) {
    ActivityTracker tracker;
    tracker.typed(t0);
    tracker.output(t0 + c.after_typing, true, c.primary);
    // refresh tells whether the activity changed. The tracker starts inactive, so here a change
    // and being active are the same thing.
    EXPECT_EQ(tracker.refresh(t0 + c.after_typing), c.active) << c.after_typing.count();
    EXPECT_EQ(tracker.activity().output, c.active);
  }
}

TEST(ActivityTracker, OutputStaysActiveForOneAndAHalfSeconds) {
  ActivityTracker tracker;
  tracker.output(t0, false, true); // no current program: not activity
  EXPECT_FALSE(tracker.refresh(t0));
  tracker.output(t0, true, true);
  EXPECT_TRUE(tracker.refresh(t0));
  EXPECT_EQ(tracker.expires_at(), t0 + 1500ms);
  // False means no change, not inactivity: the output is still active at 1499 ms. At 1500 ms the
  // true result reports the switch to inactive.
  EXPECT_FALSE(tracker.refresh(t0 + 1499ms));
  EXPECT_TRUE(tracker.refresh(t0 + 1500ms));
  EXPECT_FALSE(tracker.activity().output);
  EXPECT_FALSE(tracker.expires_at());
}

TEST(ActivityTracker, CommandEndsSetAndClearTheFailedMark) {
  struct Case {
    std::vector<signals::Signal> turn;
    bool failed;
    bool killed;
  };
  // An end without an exit code is no failure. 137 is the shell convention's 128 plus 9 for
  // SIGKILL, so it alone counts as killed. In the last case the start that follows in the same
  // turn clears the mark, yet the command's end is still reported.
  const std::vector<Case> cases = {
      {{signals::CommandEnded{}}, false, false},
      {{signals::CommandEnded{130}}, true, false},
      {{signals::CommandEnded{137}}, true, true},
      {{signals::CommandEnded{1}, signals::CommandStarted{}}, false, false},
  };
  for (const Case &c : cases) {
    ActivityTracker tracker;
    ActivityTracker::Ended ended;
    tracker.apply(c.turn, false, ended);
    EXPECT_EQ(tracker.activity().command_failed, c.failed);
    EXPECT_TRUE(ended.command_ended);
    EXPECT_EQ(ended.killed, c.killed);
  }
}

TEST(ActivityTracker, ProgramReportsSupersedeTheShellsProgress) {
  ActivityTracker tracker;
  // Shared by the three apply calls, so the last check covers them all: progress alone never
  // reports a command's end.
  ActivityTracker::Ended ended;
  const std::vector<signals::Signal> progress = {signals::Progress{TerminalProgress{40, false}}};
  EXPECT_TRUE(tracker.apply(progress, false, ended));
  EXPECT_EQ(tracker.activity().progress, (TerminalProgress{40, false}));

  Status reported = status({record("a", State::Working, 1)});
  ASSERT_TRUE(program_reports(&reported));
  // The same progress is applied again, so the change reported here is its removal: while a
  // program reports, the shell's progress is not shown.
  EXPECT_TRUE(tracker.apply(progress, program_reports(&reported), ended));
  EXPECT_FALSE(tracker.activity().progress);

  // The record is still there, but after a reset it no longer counts as a report, and the shell's
  // progress shows again.
  reported.reset = true; // a full reset after the report
  EXPECT_TRUE(tracker.apply(progress, program_reports(&reported), ended));
  EXPECT_TRUE(tracker.activity().progress);
  EXPECT_FALSE(ended.command_ended);
}

TEST(SummaryChanged, ComparesSummariesOfNewRevisionsOnly) {
  Status one = status({record("a", State::Working, 1)});
  // The state differs but the revision does not, so the comparison with `one` must find no change.
  Status same_revision = status({record("a", State::Blocked, 1)});
  Status blocked = status({record("a", State::Blocked, 2)});
  Status renamed = status({record("a", State::Working, 3)});
  // Only the title and the revision differ from `one`: a newer revision is not enough when the
  // summary stays the same.
  renamed.records[0].title = "another title";
  EXPECT_FALSE(summary_changed(nullptr, nullptr));
  EXPECT_TRUE(summary_changed(nullptr, &one));
  EXPECT_FALSE(summary_changed(&one, &same_revision));
  EXPECT_TRUE(summary_changed(&one, &blocked));
  EXPECT_FALSE(summary_changed(&one, &renamed));
}

} // namespace
} // namespace terminal_host::sessions
