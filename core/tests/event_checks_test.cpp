// The native client's limits on the events it reads: each refuses the first value over its bound
// with its own text and passes the bound itself.

#include "core/events/event_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace core::shared {
namespace {

std::string verdict(const ServerEvent& event) {
  Status s = validate_event(event);
  return s.ok() ? "ok" : s.error().message();
}

// Builds a snapshot that passes the checks as it stands: the cell list holds exactly cols * rows
// entries, 1920 for 80 by 24. The product is taken in size_t.
terminal::TerminalSnapshot snapshot(std::uint16_t cols, std::uint16_t rows) {
  terminal::TerminalSnapshot s;
  s.session_id = 1;
  s.size = {cols, rows, 8, 16};
  s.cells.assign(std::size_t{cols} * rows, terminal::Cell{});
  return s;
}

// Applies one change to a fresh valid snapshot, so the verdict can only come from that change and
// no case affects the next.
template <class F> std::string snapshot_verdict(F change) {
  event::Snapshot e{snapshot(80, 24)};
  change(e.value);
  return verdict(e);
}

TEST(EventChecks, Snapshots) {
  EXPECT_EQ(snapshot_verdict([](auto&) {}), "ok");
  EXPECT_EQ(snapshot_verdict([](auto& s) { s.cells.pop_back(); }), "snapshot cell count mismatch");
  // The 1920 cells stay as they were, so the count is wrong here too; the expected text shows that
  // dimensions are judged before the cell count.
  EXPECT_EQ(snapshot_verdict([](auto& s) { s.size.cols = 1; }), "invalid snapshot dimensions");
  EXPECT_EQ(snapshot_verdict([](auto& s) { s.size.cell_height = 129; }),
            "invalid snapshot dimensions");
  EXPECT_EQ(snapshot_verdict([](auto& s) { s.title.assign(4096, 'x'); }), "ok");
  EXPECT_EQ(snapshot_verdict([](auto& s) { s.title.assign(4097, 'x'); }),
            "snapshot title is too long");
  EXPECT_EQ(snapshot_verdict([](auto& s) { s.program = std::string(256, 'p'); }), "ok");
  EXPECT_EQ(snapshot_verdict([](auto& s) { s.program = std::string(257, 'p'); }),
            "snapshot program is too long");
  // A single bad cell in the middle of the list is enough to refuse the whole snapshot.
  EXPECT_EQ(snapshot_verdict([](auto& s) { s.cells[5].text.assign(1025, 'c'); }),
            "invalid snapshot cell");
  EXPECT_EQ(snapshot_verdict([](auto& s) { s.cells[5].width = 3; }), "invalid snapshot cell");
  EXPECT_EQ(snapshot_verdict([](auto& s) { s.cells[5].default_colors = 4; }),
            "invalid snapshot cell");
  EXPECT_EQ(snapshot_verdict([](auto& s) { s.cells[5].default_colors = 3; }), "ok");
  // Columns count from 0, so 80 is one past the last column of an 80-column screen. The position
  // matters only while the cursor is visible; the same column passes when it is hidden.
  EXPECT_EQ(snapshot_verdict([](auto& s) {
              s.cursor.visible = true;
              s.cursor.col = 80;
            }),
            "invalid cursor position");
  EXPECT_EQ(snapshot_verdict([](auto& s) {
              s.cursor.visible = false;
              s.cursor.col = 80;
            }),
            "ok");
}

TEST(EventChecks, ClipboardWrites) {
  EXPECT_EQ(verdict(event::Clipboard{1, {}, std::string(kMaxClipboardBytes, 'x')}), "ok");
  EXPECT_EQ(verdict(event::Clipboard{1, {}, std::string(kMaxClipboardBytes + 1, 'x')}),
            "clipboard write exceeds byte limit");
}

TEST(EventChecks, Catalogs) {
  event::Catalog catalog;
  // Default sessions pass the check, so only their number decides: the full list is accepted and
  // one more entry is refused.
  catalog.sessions.resize(kMaxCatalogSessions);
  EXPECT_EQ(verdict(catalog), "ok");
  catalog.sessions.emplace_back();
  EXPECT_EQ(verdict(catalog), "invalid catalog");
  // A session's git place is checked as well: an empty second text or a control character such as
  // 0x7f in the first makes the whole catalog invalid.
  SessionInfo in_git;
  in_git.git = GitPlace{std::nullopt, ""};
  EXPECT_EQ(verdict(event::Catalog{{in_git}}), "invalid catalog");
  in_git.git = GitPlace{"wt\x7f", "main"};
  EXPECT_EQ(verdict(event::Catalog{{in_git}}), "invalid catalog");
  in_git.git = GitPlace{"wt", "main"};
  EXPECT_EQ(verdict(event::Catalog{{in_git}}), "ok");
}

TEST(EventChecks, AttentionWelcomeAndTheRest) {
  event::TerminalAttention attention;
  attention.value.session_id = 1;
  attention.value.sequence = 1;
  EXPECT_EQ(verdict(attention), "invalid terminal attention event");
  // The session and sequence are already set, so the epoch alone caused the refusal above. One
  // nonzero byte in the last position is enough, which means the check has to look at the array to
  // its end.
  attention.value.epoch[15] = 1;
  EXPECT_EQ(verdict(attention), "ok");
  attention.value.sequence = 0;
  EXPECT_EQ(verdict(attention), "invalid terminal attention event");
  // Even a default Welcome is refused: this check treats one that reaches it as a repeat.
  EXPECT_EQ(verdict(event::Welcome{}), "duplicate WELCOME");
  EXPECT_EQ(verdict(event::Dump{1, std::string(1 << 20, 'x')}), "ok");
}

} // namespace
} // namespace core::shared
