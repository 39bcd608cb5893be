/*
 * Checks an Emulator from the outside: escape sequences and text go in through feed, and the
 * effects come back through take_ calls, snapshots and the results of resize. The take_ calls
 * drain what they return, so several tests call one twice and expect nothing the second time.
 * Tests build their own emulator, mostly 20 columns by 5 rows, and share no state. The last test
 * also depends on real time, because maintenance waits for the terminal to be quiet.
 */
#include <gtest/gtest.h>

#include <thread>

#include "terminal-engine/tests/support/engine_test.h"

namespace terminal_engine {
namespace emulator_test {

using core::terminal::ClipboardLocation;

Emulator make() { return testing::make_emulator(20, 5); }

// Reads the row from a snapshot taken with cells but no checkpoint. The cells lie in one flat
// list, row after row, so with 20 columns row 1 starts at index 20. The row must be below the
// terminal's row count.
std::string row_text(Emulator& e, std::uint16_t row) {
  auto s = e.snapshot_inner(false, true);
  std::string out;
  for (std::uint16_t x = 0; x < s->size.cols; ++x)
    out += s->cells[row * s->size.cols + x].text;
  return out;
}

TEST(Emulator, SizeBounds) {
  // The two accepted sizes sit on the lower and upper limits, in the order columns, rows, cell
  // width, cell height. Each refused size breaks exactly one limit, so a failure points at the
  // check concerned: 501 rows, for example, is one more than the 500 allowed.
  struct Case {
    TerminalSize size;
    bool ok;
  } cases[] = {
      {{2, 2, 1, 1}, true},      {{1000, 500, 128, 128}, true}, {{1, 24, 8, 16}, false},
      {{80, 501, 8, 16}, false}, {{1001, 24, 8, 16}, false},    {{80, 24, 129, 16}, false},
      {{80, 24, 8, 0}, false},
  };
  for (const Case& c : cases) {
    auto e = Emulator::new_with_scrollback(c.size, kScrollbackBytes);
    EXPECT_EQ(e.ok(), c.ok) << c.size.debug_string();
    if (!e.ok()) {
      EXPECT_EQ(e.error().message(), "invalid terminal dimensions");
    }
  }
}

TEST(Emulator, AnswersQueries) {
  struct Case {
    std::string query;
    std::string reply;
  } cases[] = {
      {"\x1b[c", "\x1b[?62;22;6c"},
      {"\x1b[>c", "\x1b[>1;1;0c"},
      {"\x1b[>q", "\x1bP>|calloverdine 0.1\x1b\\"},
      {"\x1b[?996n", "\x1b[?997;1n"},
      {"\x1b[18t", "\x1b[8;5;20t"},
      {"\x1b[16t", "\x1b[6;16;8t"},
      {"\x1b]7501;?\x07",
       "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth\x07"},
  };
  for (const Case& c : cases) {
    // A fresh emulator for each query keeps a reply left by one case from satisfying the next.
    Emulator e = make();
    e.feed(c.query);
    EXPECT_EQ(e.take_replies(), c.reply);
    EXPECT_EQ(e.take_replies(), "");
  }
  // Size reports follow a resize.
  Emulator e = make();
  // The size is given columns first, but the report puts rows first: 30 by 10 comes back as
  // 8;10;30.
  ASSERT_TRUE(e.resize({30, 10, 8, 16}).ok());
  e.feed("\x1b[18t");
  EXPECT_EQ(e.take_replies(), "\x1b[8;10;30t");
}

TEST(Emulator, ReplyFloodIsCappedAndTheTerminalKeepsRunning) {
  Emulator e = make();
  const std::string query = "\x1b[c";
  const std::size_t reply_size = std::string("\x1b[?62;22;6c").size();
  // Replies are kept or dropped whole, so the division rounds down. A reply here is 11 bytes; a
  // cap of 100 bytes would hold 9 of them, 99 bytes, and leave the last byte unused.
  const std::size_t fits = kMaxReplyBytes / reply_size;
  std::string flood;
  for (std::size_t i = 0; i < fits + 100; ++i)
    flood += query;
  // The flood goes in without a drain in between, so the 100 queries beyond the cap must show up
  // as exactly 100 dropped replies.
  e.feed(flood);
  e.feed("still here");
  EXPECT_EQ(e.take_replies().size(), fits * reply_size);
  EXPECT_EQ(e.dropped_replies(), 100u);
  EXPECT_EQ(row_text(e, 0).substr(0, 10), "still here");
  // After the drain replies flow again.
  e.feed(query);
  EXPECT_EQ(e.take_replies(), "\x1b[?62;22;6c");
  EXPECT_TRUE(e.snapshot_inner(true, false).ok());
  EXPECT_TRUE(e.encode_input(core::terminal::TextInput{"x"}).ok());
}

TEST(Emulator, ClipboardWritesKeepTheLastPerLocation) {
  Emulator e = make();
  e.feed("\x1b]52;c;" + testing::standard_base64("one") + "\x07\x1b]52;p;" +
         testing::standard_base64("two") + "\x07\x1b]52;c;" + testing::standard_base64("three") +
         "\x07");
  // The later write for location c replaces "one" and takes its place at the end of the list, so
  // the primary write comes first although it was fed second.
  const auto writes = e.take_clipboard_writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], (ClipboardWrite{"two", ClipboardLocation::Primary}));
  EXPECT_EQ(writes[1], (ClipboardWrite{"three", ClipboardLocation::Standard}));
  EXPECT_TRUE(e.take_clipboard_writes().empty());

  // The limit counts decoded bytes: a full-size text passes even though its base64 form is about a
  // third longer. One byte more is dropped, and so is the text below that is not valid UTF-8; the
  // single empty take at the end covers both.
  e.feed("\x1b]52;c;" + testing::standard_base64(std::string(kMaxClipboardBytes, 'x')) + "\x07");
  ASSERT_EQ(e.take_clipboard_writes().size(), 1u);
  e.feed("\x1b]52;c;" + testing::standard_base64(std::string(kMaxClipboardBytes + 1, 'x')) +
         "\x07");
  e.feed("\x1b]52;c;" + testing::standard_base64("\xff\xfe") + "\x07");
  EXPECT_TRUE(e.take_clipboard_writes().empty());
}

TEST(Emulator, ClipboardChoosesPlainTextFirst) {
  Emulator e = make();
  // The callback is called directly because an OSC 52 sequence carries one text without a MIME
  // type, and the choice between several types is what matters here. The reference points into e,
  // so e must outlive it.
  auto& write = e.terminal().callbacks().clipboard_write;
  using vt::ClipboardContent;
  // HTML is listed first on purpose: the plain text must win by its type, not by its position.
  const ClipboardContent html_and_plain[] = {{"text/html", "<b>x</b>"}, {"text/plain", "x"}};
  EXPECT_EQ(write({vt::ClipboardLocation::standard, html_and_plain}), vt::ClipboardResult::success);
  const ClipboardContent html[] = {{"text/html", "<i>y</i>"}};
  EXPECT_EQ(write({vt::ClipboardLocation::selection, html}), vt::ClipboardResult::success);
  // Content without a text form is refused and queues nothing, as is an empty list, so the count
  // below stays at two.
  const ClipboardContent image[] = {{"image/png", "\x89PNG"}};
  EXPECT_EQ(write({vt::ClipboardLocation::primary, image}), vt::ClipboardResult::unsupported);
  EXPECT_EQ(write({vt::ClipboardLocation::primary, {}}), vt::ClipboardResult::unsupported);
  const auto writes = e.take_clipboard_writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].text, "x");
  EXPECT_EQ(writes[1], (ClipboardWrite{"<i>y</i>", ClipboardLocation::Selection}));
}

TEST(Emulator, BellIsTakenOnce) {
  Emulator e = make();
  EXPECT_FALSE(e.take_bell());
  e.feed("ding\x07");
  EXPECT_TRUE(e.take_bell());
  EXPECT_FALSE(e.take_bell());
}

TEST(Emulator, RefusedResizeChangesNothing) {
  Emulator e = make();
  e.feed("abc");
  const std::uint64_t generation = e.output_generation();
  const auto refused = e.resize({1, 5, 8, 16});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid terminal dimensions");
  EXPECT_EQ(e.output_generation(), generation);
  EXPECT_EQ(e.size(), (TerminalSize{20, 5, 8, 16}));

  // The generation follows the grid, not the pixels: new cell sizes leave it alone, while going
  // from 20 to 25 columns raises it by one.
  ASSERT_TRUE(e.resize({20, 5, 9, 17}).ok()); // cell size only
  EXPECT_EQ(e.output_generation(), generation);
  ASSERT_TRUE(e.resize({25, 5, 9, 17}).ok());
  EXPECT_EQ(e.output_generation(), generation + 1);
  EXPECT_EQ(e.snapshot_inner(false, false)->size, (TerminalSize{25, 5, 9, 17}));
}

TEST(Emulator, ThemeSetsTheDefaultColours) {
  Emulator e = make();
  TerminalTheme theme;
  theme.foreground = {1, 2, 3};
  theme.background = {4, 5, 6};
  theme.cursor = {7, 8, 9};
  theme.palette[1] = {200, 0, 0};
  e.set_theme(theme);
  // SGR 31 selects palette entry 1, which the theme has just set, so "b" shows whether the theme's
  // palette reaches the cells.
  e.feed("a\x1b[31mb");
  auto s = e.snapshot_inner(false, true);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->cells[0].fg, theme.foreground);
  EXPECT_EQ(s->cells[0].bg, theme.background);
  // default_colors is a set of bits. Cell 0 uses both defaults; cell 1 has a foreground of its own
  // and keeps only the background bit.
  EXPECT_EQ(s->cells[0].default_colors, core::terminal::kDefaultFg | core::terminal::kDefaultBg);
  EXPECT_EQ(s->cells[1].fg, theme.palette[1]);
  EXPECT_EQ(s->cells[1].default_colors, core::terminal::kDefaultBg);
  EXPECT_EQ(s->terminal_background, theme.background);
  EXPECT_EQ(s->cursor.color, theme.cursor);
}

TEST(Emulator, ShellSignalsAndProgramStatusFromOutput) {
  Emulator e = make();
  // OSC 133 C marks the start of a command and D;2 its end with exit status 2, which gives the two
  // signals in that order.
  e.feed("\x1b]133;C\x07ls\r\n\x1b]133;D;2\x07");
  const auto signals = e.take_signals();
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[1], signals::Signal(signals::CommandEnded{2}));
  // The command start reached the program-status store through the VT core as well.
  ASSERT_TRUE(e.program_status_store().snapshot());
  EXPECT_EQ(e.program_status_store().snapshot()->command, 1u);
  // The store already counts the command, but program_status stays null until a program has
  // reported a state.
  EXPECT_EQ(e.program_status(), nullptr);

  e.feed("\x1b]7501;state=blocked:id=agent:app=claude:kind=permission\x1b\\");
  const auto status = e.program_status();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->records.size(), 1u);
  EXPECT_EQ(status->records[0].app, "claude");
  EXPECT_EQ(status->records[0].command, 1u);
  EXPECT_EQ(e.take_program_attention().size(), 1u);
  auto snapshot = e.snapshot_inner(false, false);
  // Comparing the pointers shows that the snapshot shares the status object instead of building
  // another one.
  EXPECT_EQ(snapshot->program_status.get(), status.get());

  // A full reset from the stream withdraws every record.
  e.feed("\x1b"
         "c");
  // After the reset the status is not null again: it is an empty list with the reset flag set, so
  // a reader can tell a withdrawal from no report at all.
  EXPECT_TRUE(e.program_status()->records.empty());
  EXPECT_TRUE(e.program_status()->reset);
}

TEST(Emulator, IdleMaintenanceCompressesTheScrollbackOfAQuietTerminal) {
  Emulator e = make();
  // Nothing to compress: after the quiet time nothing is due any more.
  const auto first = e.idle_maintenance();
  ASSERT_TRUE(first);
  // The value returned is how long to wait before the next call; an empty result means no further
  // call is due.
  EXPECT_LE(*first, std::chrono::milliseconds(250));
  std::this_thread::sleep_for(*first);
  EXPECT_FALSE(e.idle_maintenance());
  EXPECT_FALSE(e.take_compacted()) << "nothing was compressed";

  std::string lines;
  for (int i = 0; i < 4000; ++i)
    lines += "maintained line " + std::to_string(i) + "\r\n";
  e.feed(lines);
  // This snapshot is the baseline for the comparison after compression. It must come before the
  // wait is measured, since a snapshot counts as a use and restarts the quiet time.
  const std::string before = *e.snapshot_inner(true, false)->checkpoint;
  // New output starts the quiet time again.
  auto wait = e.idle_maintenance();
  ASSERT_TRUE(wait);
  EXPECT_GT(*wait, std::chrono::milliseconds(200));
  std::this_thread::sleep_for(*wait);
  int steps = 0;
  // Compression runs in small steps, with a call asking for the next one within a millisecond
  // until the pass ends with an empty result. The step limit turns a pass that never ends into a
  // failure.
  while (auto next = e.idle_maintenance()) {
    EXPECT_LE(*next, std::chrono::milliseconds(1));
    EXPECT_FALSE(e.take_compacted()) << "the pass is not over yet";
    std::this_thread::sleep_for(*next);
    ASSERT_LT(++steps, 10000);
  }
  EXPECT_GT(steps, 0);
  // The finished pass is reported once, so that the owner gives the memory back.
  EXPECT_TRUE(e.take_compacted());
  EXPECT_FALSE(e.take_compacted());
  const auto& pages = e.terminal().screen().history().pages();
  ASSERT_GT(pages.size(), 2u);
  EXPECT_TRUE(pages.front()->compressed());
  // Compression changes nothing a checkpoint shows, and reading keeps the pages compressed.
  EXPECT_TRUE(*e.snapshot_inner(true, false)->checkpoint == before);
  EXPECT_TRUE(pages.front()->compressed());
  EXPECT_FALSE(pages.front()->loaded());
  // A snapshot is a use of the terminal: maintenance waits for quiet again.
  const auto after_use = e.idle_maintenance();
  ASSERT_TRUE(after_use);
  EXPECT_GT(*after_use, std::chrono::milliseconds(200));
}

} // namespace emulator_test
} // namespace terminal_engine
