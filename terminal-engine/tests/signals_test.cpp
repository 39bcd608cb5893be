/*
 * Checks SignalScanner, which picks command marks (OSC 133) and progress reports (OSC 9;4) out of
 * raw terminal output and queues them as Signal values. Bytes go in through scan, which keeps an
 * unfinished sequence between calls; take hands over the queue and leaves it empty.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal-engine/signals.h"

namespace terminal_engine {
namespace {

using core::terminal::TerminalProgress;
using signals::CommandEnded;
using signals::CommandStarted;
using signals::Progress;
using signals::Signal;

// A fresh scanner for each call, so no unfinished sequence or queued signal leaks from one case
// into the next.
std::vector<Signal> scan(std::string_view bytes) {
  SignalScanner scanner;
  scanner.scan(bytes);
  return scanner.take();
}

TEST(SignalScanner, RecognisesCommandMarksAndProgress) {
  struct Case {
    // For OSC 133;D, an exit code that is missing, not a number or outside 32 bits still gives
    // CommandEnded, only without a code: 2147483648 is one too many, -2147483648 just fits.
    std::string bytes;
    // Percentages are clamped to 0..100, so 250 gives 100 and -5 gives 0. State 3 ignores its
    // number, state 0 or an empty state gives a Progress without a value, and unknown states give
    // no signal.
    std::vector<Signal> expected;
  } cases[] = {
      {"\x1b]133;C\x07", {CommandStarted{}}},
      {"\x1b]133;D;2\x1b\\", {CommandEnded{2}}},
      {"\x1b]133;D\x07", {CommandEnded{}}},
      {"\x1b]133;D;x\x07", {CommandEnded{}}},
      {"\x1b]133;D;-1\x07", {CommandEnded{-1}}},
      {"\x1b]133;D;+7;aid=1\x07", {CommandEnded{7}}},
      {"\x1b]133;D;2147483648\x07", {CommandEnded{}}},
      {"\x1b]133;D;-2147483648\x07", {CommandEnded{INT32_MIN}}},
      {"\x1b]133;A\x07", {}},
      {"\x1b]133;CC\x07", {}},
      {"\x1b]133\x07", {}},
      {"\x1b]9;4;1;50\x07", {Progress{TerminalProgress{50, false}}}},
      {"\x1b]9;4;1;250\x07", {Progress{TerminalProgress{100, false}}}},
      {"\x1b]9;4;1;+5\x07", {Progress{TerminalProgress{5, false}}}},
      {"\x1b]9;4;1\x07", {Progress{TerminalProgress{0, false}}}},
      {"\x1b]9;4;1;-5\x07", {Progress{TerminalProgress{0, false}}}},
      {"\x1b]9;4;2\x07", {Progress{TerminalProgress{std::nullopt, true}}}},
      {"\x1b]9;4;3;40\x07", {Progress{TerminalProgress{std::nullopt, false}}}},
      {"\x1b]9;4;4;40\x07", {Progress{TerminalProgress{40, false}}}},
      {"\x1b]9;4;0\x07", {Progress{}}},
      {"\x1b]9;4;\x07", {Progress{}}},
      {"\x1b]9;4;5;10\x07", {}},
      {"\x1b]9;4;12;10\x07", {}},
      // Only BEL and ESC \ end a sequence; another ESC abandons it.
      {"\x1b]133;C\x1bX\x07", {}},
      {"\x1b]0;title\x07", {}},
      {"text \x1b[31mred\x1b]133;C\x1b\\more", {CommandStarted{}}},
      // A new OSC inside an unfinished one starts afresh.
      {"\x1b]133;D;1\x1b]133;C\x07", {CommandStarted{}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scan(c.bytes), c.expected) << c.bytes.substr(2);
}

TEST(SignalScanner, SplitAtEveryBoundaryGivesTheSameSignal) {
  const std::string inputs[] = {"ab\x1b]133;D;42\x1b\\cd", "\x1b]9;4;1;77\x07"};
  for (const std::string& input : inputs) {
    const std::vector<Signal> whole = scan(input);
    // Without this, two empty results would compare equal below and prove nothing.
    ASSERT_EQ(whole.size(), 1u);
    // Both ends are included, so one chunk may be empty. Cutting the first input at 11 splits
    // "42", which must still give 42 and not 4.
    for (std::size_t at = 0; at <= input.size(); ++at) {
      SignalScanner scanner;
      scanner.scan(std::string_view(input).substr(0, at));
      scanner.scan(std::string_view(input).substr(at));
      EXPECT_EQ(scanner.take(), whole) << at;
    }
  }
}

TEST(SignalScanner, BodyLimitOf64Bytes) {
  // The prefix is 8 bytes, and 8 + 56 is exactly 64; the introducer and the terminator do not
  // count.
  const std::string body64 = "133;D;0;" + std::string(56, 'x');
  ASSERT_EQ(body64.size(), 64u);
  EXPECT_EQ(scan("\x1b]" + body64 + "\x07"), std::vector<Signal>{CommandEnded{0}});
  // One byte more and the whole signal is lost, even though the exit code came well before the
  // limit.
  EXPECT_TRUE(scan("\x1b]" + body64 + "y\x07").empty());
  // A long OSC before a short one does not spoil it.
  EXPECT_EQ(scan("\x1b]0;" + std::string(500, 't') + "\x07\x1b]133;C\x07"),
            std::vector<Signal>{CommandStarted{}});
}

TEST(SignalScanner, QueueKeepsTheNewest64) {
  SignalScanner scanner;
  // One more than the queue holds: code 0 is pushed out, leaving 1 to 64 in order.
  for (int i = 0; i < 65; ++i)
    scanner.scan("\x1b]133;D;" + std::to_string(i) + "\x07");
  const std::vector<Signal> signals = scanner.take();
  ASSERT_EQ(signals.size(), 64u);
  EXPECT_EQ(signals.front(), Signal(CommandEnded{1}));
  EXPECT_EQ(signals.back(), Signal(CommandEnded{64}));
  EXPECT_TRUE(scanner.take().empty());
}

} // namespace
} // namespace terminal_engine
