/*
 * Checks the rules that terminal values enforce themselves, apart from any JSON: cutting history
 * text, reducing a snapshot to its metadata, the limits for clients and hosts, and the summary of
 * program states. The limit tests run tables in which an empty message means the value is
 * accepted. Two helpers build values that pass, and each case changes a fresh one, so a failure
 * points at that change alone.
 */
#include "core/shared/replica_frame.h"
#include "core/terminal/lifecycle.h"
#include "core/terminal/selection.h"
#include "core/terminal/snapshot.h"

#include <gtest/gtest.h>

#include <cmath>

namespace core::terminal {
namespace {

// The numbers are byte offsets and the range between them is removed: {2, 4} keeps "ab" and
// resumes at offset 4 with "ef". Equal offsets remove nothing.
TEST(HistoryCut, TailOf) {
  EXPECT_EQ((HistoryCut{2, 4}.tail_of("abcdef")), "abef");
  EXPECT_EQ((HistoryCut{3, 3}.tail_of("abcdef")), "abcdef");
  EXPECT_EQ((HistoryCut{0, 6}.tail_of("abcdef")), "");
}

// The text is 4 bytes long. The cuts are reversed, run past the end, or, as {2, 3}, start inside
// the two-byte character; the whole text is returned for them. {1, 3} falls on character
// boundaries and removes just that character.
TEST(HistoryCut, CutThatDoesNotFitCutsNothing) {
  const std::string text = "a\u00e9b"; // é is bytes 1..2
  for (const HistoryCut cut : {HistoryCut{4, 2}, HistoryCut{1, 5}, HistoryCut{2, 3},
                               HistoryCut{0, UINT64_MAX}, HistoryCut{UINT64_MAX, UINT64_MAX}}) {
    EXPECT_FALSE(cut.fits(text));
    EXPECT_EQ(cut.tail_of(text), text);
  }
  EXPECT_EQ((HistoryCut{1, 3}.tail_of(text)), "ab");
}

// Passes the client check as it stands, and fills the members that replica_metadata must clear, so
// one left behind would show.
TerminalSnapshot full_snapshot() {
  TerminalSnapshot s;
  s.session_id = 7;
  s.revision = 9;
  // Three columns by two rows, matching the six cells assigned below.
  s.size = {3, 2, 9, 18};
  s.title = "t";
  s.cells.assign(6, Cell{});
  s.checkpoint = std::make_shared<const std::string>("\x1b" "cabc");
  s.history_cut = HistoryCut{1, 2};
  s.program_status = std::make_shared<const program_status::Status>();
  s.selection_rows = {{0, 1, 2}};
  s.view_selections["v"] = TerminalSelection{};
  s.links.wrapped_rows = {0};
  s.search = TerminalSearchStatus{};
  s.restored_selection_text = "x";
  s.theme_revision = 4;
  s.view_size = TerminalSize{80, 24, 9, 18};
  return s;
}

TEST(Snapshot, ReplicaMetadataKeepsStateAndDropsTheScreen) {
  const TerminalSnapshot s = full_snapshot();
  const TerminalSnapshot m = s.replica_metadata();
  EXPECT_TRUE(m.cells.empty());
  EXPECT_FALSE(m.checkpoint);
  EXPECT_FALSE(m.history_cut);
  EXPECT_TRUE(m.selection_rows.empty() && m.view_selections.empty());
  EXPECT_EQ(m.links, ViewportLinks{});
  EXPECT_FALSE(m.search || m.restored_selection_text);
  // The status is shared with the source snapshot and not copied, hence the comparison of
  // pointers.
  EXPECT_EQ(m.program_status.get(), s.program_status.get());
  EXPECT_EQ(m.theme_revision, 4u);
  EXPECT_EQ(m.view_size, s.view_size);
  EXPECT_EQ(m.title, "t");
  // Reducing a second time changes nothing.
  EXPECT_EQ(m.replica_metadata(), m);
}

TEST(Snapshot, ClientLimits) {
  struct Case {
    std::string name;
    std::function<void(TerminalSnapshot&)> change;
    std::string message;
  };
  // The one-column case also clears the cells, so its message shows that dimensions are judged
  // before the cell count. Title and program are tried at their longest accepted length and one
  // byte beyond.
  const std::vector<Case> cases = {
      {"fine", [](TerminalSnapshot&) {}, ""},
      {"one column", [](TerminalSnapshot& s) { s.size.cols = 1; s.cells.clear(); },
       "invalid snapshot dimensions"},
      {"cell 129 wide", [](TerminalSnapshot& s) { s.size.cell_width = 129; },
       "invalid snapshot dimensions"},
      {"no cells", [](TerminalSnapshot& s) { s.cells.clear(); }, "snapshot cell count mismatch"},
      {"title 4096", [](TerminalSnapshot& s) { s.title.assign(4096, 't'); }, ""},
      {"title 4097", [](TerminalSnapshot& s) { s.title.assign(4097, 't'); },
       "snapshot title is too long"},
      {"program 256", [](TerminalSnapshot& s) { s.program = std::string(256, 'p'); }, ""},
      {"program 257", [](TerminalSnapshot& s) { s.program = std::string(257, 'p'); },
       "snapshot program is too long"},
      {"cell text", [](TerminalSnapshot& s) { s.cells[2].text.assign(1025, 'x'); },
       "invalid snapshot cell"},
      {"cell width", [](TerminalSnapshot& s) { s.cells[2].width = 3; }, "invalid snapshot cell"},
      {"colour bits", [](TerminalSnapshot& s) { s.cells[2].default_colors = 4; },
       "invalid snapshot cell"},
      {"cursor col",
       [](TerminalSnapshot& s) {
         // A hidden cursor is not checked, so it must be visible for the column to count. With
         // three columns the last valid one is 2.
         s.cursor.visible = true;
         s.cursor.col = 3;
       },
       "invalid cursor position"},
      {"hidden cursor anywhere", [](TerminalSnapshot& s) { s.cursor.row = 400; }, ""},
  };
  for (const auto& c : cases) {
    TerminalSnapshot s = full_snapshot();
    c.change(s);
    const Status r = s.check_for_client();
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.message) << c.name;
  }
}

// x is negative and y is exactly 1e9, so the accepted cases also show that positions outside the
// grid are allowed up to that limit.
SelectionPointer good_pointer() {
  return SelectionPointer{1, {80, 24, 9, 18}, 0, -5.5, 1e9, 9, 18};
}

TEST(Selection, HostCheck) {
  struct Case {
    std::string name;
    SelectionEvent event;
    std::string message;
  };
  // Wraps the changed pointer in a drag, so the same pointer rules are tested on an event other
  // than a press.
  auto pointer_with = [](auto change) {
    SelectionPointer p = good_pointer();
    change(p);
    return SelectionEvent{SelectionDrag{p}};
  };
  // Click counts 0 and 4 lie on either side of the accepted range. Comparisons with NaN are false,
  // so a plain test for too large a value would let it through; it has its own case.
  const std::vector<Case> cases = {
      {"clear", SelectionClear{}, ""},
      {"press", SelectionPress{good_pointer(), 3}, ""},
      {"click 0", SelectionPress{good_pointer(), 0}, "invalid selection click count"},
      {"click 4", SelectionPress{good_pointer(), 4}, "invalid selection click count"},
      {"revision 0", pointer_with([](auto& p) { p.revision = 0; }), "invalid selection frame"},
      {"1001 cols", pointer_with([](auto& p) { p.size.cols = 1001; }), "invalid selection frame"},
      {"cell 0", pointer_with([](auto& p) { p.cell_height = 0; }), "invalid selection geometry"},
      {"cell 16385", pointer_with([](auto& p) { p.cell_width = 16385; }),
       "invalid selection geometry"},
      {"y past 1e9", pointer_with([](auto& p) { p.y = 1e9 + 1; }), "invalid selection position"},
      {"nan", pointer_with([](auto& p) { p.x = std::nan(""); }), "invalid selection position"},
      {"infinite",
       SelectionEvent{SelectionRelease{[] {
         auto p = good_pointer();
         p.x = -INFINITY;
         return p;
       }()}},
       "invalid selection position"},
  };
  for (const auto& c : cases) {
    const Status r = check_selection_event(c.event);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.message) << c.name;
  }
}

TEST(TerminalCommand, HostRules) {
  const std::string dash = "a command needs a program; use a path for a program name beginning "
                           "with a dash";
  std::vector<std::string> at_limit(4096, "x");
  // 4097 one-byte arguments come to 8194 bytes with one extra each, far below the size limit, so
  // only the count is at fault.
  std::vector<std::string> over_count(4097, "x");
  // 64 arguments of 1023 bytes: exactly 65536 with one byte each.
  std::vector<std::string> exact(64, std::string(1023, 'a'));
  std::vector<std::string> over = exact;
  // One more byte makes the total 65537.
  over.back() += 'a';
  // Breaks two rules at once: the NUL in the second argument is reported, not the excess size.
  std::vector<std::string> nul_first = over;
  nul_first[1][5] = '\0';
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, dash},
      {{""}, dash},
      {{"-x"}, dash},
      {{"./-x"}, ""},
      {at_limit, ""},
      {over_count, "a command has too many arguments"},
      {exact, ""},
      {over, "command arguments exceed 64 KiB"},
      {nul_first, "command arguments cannot contain NUL bytes"},
  };
  for (const auto& [argv, message] : cases) {
    const Status r = TerminalCommand{argv, false}.check();
    EXPECT_EQ(r.ok() ? "" : r.error().message(), message) << argv.size();
  }
}

} // namespace
} // namespace core::terminal

namespace core::terminal::program_status {
namespace {

Record record(State state, std::uint64_t revision, std::optional<Kind> kind = std::nullopt) {
  Record r;
  r.state = state;
  r.revision = revision;
  r.kind = kind;
  return r;
}

// The kind comes from a blocked record. With two of them, the one at revision 7 has no kind and
// the summary has none either, with no fallback to the Question at revision 5.
TEST(ProgramStatus, Summary) {
  const auto summary = [](std::vector<Record> records) {
    Status status;
    status.records = std::move(records);
    return status.summary();
  };
  EXPECT_FALSE(summary({record(State::Blocked, 5, Kind::Question), record(State::Blocked, 7)}).kind);
  // A working record does not displace the blocked one, although its revision is higher.
  EXPECT_EQ(summary({record(State::Blocked, 7, Kind::Question), record(State::Working, 9)}).kind,
            Kind::Question);
  EXPECT_EQ(summary({record(State::Idle, 1), record(State::Idle, 2)}), Summary{});
  // Both endings count towards completion, but done and failed are counted apart, so one Done and
  // one Error give 1 and 1.
  const Summary finished = summary({record(State::Done, 4), record(State::Error, 6)});
  EXPECT_EQ(finished.completion, 6u);
  EXPECT_EQ(finished.failed_completion, 6u);
  EXPECT_EQ(finished.done, 1);
  EXPECT_EQ(finished.failed, 1);
  EXPECT_EQ(summary({record(State::Done, 4)}).failed_completion, 0u);
  EXPECT_EQ(summary({}), Summary{});
}

} // namespace
} // namespace core::terminal::program_status
