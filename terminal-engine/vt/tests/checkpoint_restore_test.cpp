// A terminal rebuilt from its checkpoint is the terminal that was saved: whatever output comes
// next (restoring a saved cursor, leaving the alternate screen, popping a title, printing at a
// pending wrap, a single shift) acts on both alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "terminal-engine/vt/format_checkpoint.h"
#include "terminal-engine/vt/tests/support/vt_test.h"

namespace checkpoint_restore_test {

using vt::testing::describe_state;
using vt::testing::options;

std::string printable(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    // ESC is tested before the other controls, which take caret form by adding 0x40: CR, 0x0d,
    // becomes ^M.
    if (c == '\x1b') {
      // The cast keeps UTF-8 bytes from 0x80 up, which are negative where char is signed, from
      // passing as controls.
      out += "ESC";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += "^" + std::string(1, static_cast<char>(c + 0x40));
    } else {
      out += c;
    }
  }
  return out;
}

// As the host rebuilds a parked terminal: the checkpoint into a fresh terminal of the same size,
// then the title, which travels beside it.
std::unique_ptr<vt::Terminal> restored(const vt::Terminal& original) {
  std::string text;
  EXPECT_TRUE(vt::snapshot_stream(original, [&](std::string_view bytes) {
    text += bytes;
    return true;
  }));
  auto replay = std::make_unique<vt::Terminal>(options(original.cols(), original.rows()));
  replay->feed(text);
  // This comes after the checkpoint, so that the title set last is the original's current one.
  // Nothing is sent where the two already agree.
  if (replay->title() != original.title()) replay->feed("\x1b]2;" + original.title() + "\x1b\\");
  return replay;
}

// What programs write after a rest: each acts on state the checkpoint must have carried.
const std::vector<std::string> kContinuations = {
    "",
    "\x1b" "8after DECRC",
    "\x1b[?1049lafter 1049",
    "\x1b[?1048lafter 1048",
    "\x1b[?1047l\x1b[?47lafter 47",
    "\x1b[?1049h\x1b[?1049l\x1b" "8x",
    "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ",
    "\x1b[H\x1b[2;3Hqx\x1b[5;1Hy",
    "\t\tt\x1b[2Zu",
    "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\x1b[3Sz",
    "\x1b[23t\x1b[23t",
    "\x1b[<u\x1b[<u",
    "\x1b[J\x1b[2K\x1b[1J",
    "\x1b[?6l\x1b" "8\x1b[Dwx",
};

// Feeds the input to one terminal, rebuilds a second from its checkpoint, then sends both the same
// continuation. They are compared before it and after it, because state such as a saved cursor may
// only show its effect once later output uses it.
void expect_same_after_rest(const std::string& input, uint16_t cols, uint16_t rows,
                            const std::string& name) {
  // Every continuation gets a new pair of terminals, so what one changes can neither hide nor
  // cause a difference in the next.
  for (const std::string& continuation : kContinuations) {
    vt::Terminal original(options(cols, rows));
    original.feed(input);
    auto replay = restored(original);
    // A failed ASSERT leaves only this function: the remaining continuations for this input are
    // skipped, as they would start from terminals that already differ, and the calling test goes
    // on to its next case.
    ASSERT_EQ(describe_state(*replay), describe_state(original)) << name << ": after the restore";
    original.feed(continuation);
    replay->feed(continuation);
    EXPECT_EQ(describe_state(*replay), describe_state(original))
        << name << ", then " << printable(continuation);
    // In the pushed title case the two pops turn "third" into "second" and then "first", so this
    // fails if the saved titles or their order were lost.
    EXPECT_EQ(replay->title(), original.title()) << name << ", then " << printable(continuation);
  }
}

struct Case {
  const char* name;
  std::string input;
};

// The inputs are written for the 40 by 8 screen of the test below. Forty letters, or 38 and one
// character two columns wide, end exactly at the last column with the wrap pending. In the tab
// case the stops are at columns 5 and 13, so the two tabs of one continuation run to column 40,
// and its two back tabs return through 13 to 5, where the u lands.
const std::vector<Case> kModeHeavy = {
    {"DECSC then the alternate screen", "\x1b[5;10H\x1b[1;31m\x1b" "7\x1b[0m\x1b[?1049h\x1b[Halt"},
    {"1049 from a styled cursor", "main\x1b[3;4H\x1b[4;35m\x1b[?1049h\x1b[2;2Hvi"},
    {"1047 with a 1048 save", "\x1b[3;3H\x1b[?1048h\x1b[?1047h\x1b[5;5Halt"},
    {"47 with 1047", "\x1b[?47h\x1b[?1047hboth"},
    {"1049 kept after leaving by 47", "\x1b[?1049h\x1b[2;2Halt\x1b[?47l\x1b[3;3Hmain"},
    {"1047 kept after leaving by 47", "\x1b[?1047halt\x1b[?47lmain"},
    {"47 kept after leaving by 1049", "\x1b[5;5H\x1b" "7\x1b[?47hx\x1b[?1049ly"},
    {"47 and 1049 kept after leaving by 1047", "\x1b[?47h\x1b[?1049hx\x1b[?1047ly"},
    {"DECSC on both screens", "\x1b[2;2H\x1b" "7\x1b[?47h\x1b[4;4H\x1b[7m\x1b" "7\x1b[?47l"},
    {"DECSC on the alternate screen only", "\x1b[?1049h\x1b[6;6H\x1b[3m\x1b" "7\x1b[H"},
    {"origin mode with a scroll region", "\x1b[3;8r\x1b[?6h\x1b[2;2Hx\x1b" "7\x1b[?6l\x1b[Hy"},
    {"origin mode left on", "\x1b[2;7r\x1b[?6h\x1b[3;4Hin"},
    {"left and right margins with origin", "\x1b[?69h\x1b[3;10s\x1b[?6h\x1b[2;3Hm\x1b" "7"},
    {"G1 shifted in", "\x1b)0\x0eqqqx"},
    {"G2 and G3 locked into GL and GR", "\x1b*0\x1b+A\x1bn\x1b|q"},
    {"a single shift pending", "\x1b*0\x1bN"},
    {"saved character sets", "\x1b(0\x1b" "7\x1b(B"},
    {"character sets on the screen left", "\x1b(0\x0e\x1b[?1049h\x1b(B\x0fplain"},
    {"a wrap pending at the last column", std::string(40, 'w')},
    {"a wrap pending over a wide character", std::string(38, 'w') + "\u4e2d"},
    {"a wrap pending in the line-drawing set", "\x1b(0" + std::string(40, 'q')},
    {"a wrap pending with insert mode", std::string(40, 'i') + "\x1b[4h"},
    {"a wrap pending when saved", std::string(40, 's') + "\x1b" "7\r\n"},
    {"an OSC-set palette entry", "\x1b]4;1;rgb:12/34/56\x1b\\\x1b[31mred\x1b]12;#ff0000\x07"},
    {"a pushed title", "\x1b]2;first\x07\x1b[22t\x1b]2;second\x07\x1b[22t\x1b]2;third\x07"},
    {"a protected saved cursor", "\x1b[1\"q\x1b[2;2H\x1b" "7\x1b[0\"q"},
    {"ISO protection", "\x1bVprot\x1bW"},
    {"links on both screens", "\x1b]8;;http://a.example/\x1b\\x\x1b[?1049hy"},
    {"keyboard flags on both screens", "\x1b[>1u\x1b[?1049h\x1b[>3u\x1b[>5u"},
    {"column mode", "\x1b[?3hx"},
    {"reverse video", "\x1b[?5hflash"},
    {"tab stops", "\x1b[3g\x1b[5G\x1bH\x1b[13G\x1bH"},
    {"everything at once",
     "\x1b]2;t\x07\x1b[22t\x1b[2;6r\x1b[?6h\x1b[2;2H\x1b[1;4;33m\x1b)0\x0e\x1b" "7\x1b[?1049h\x1b[?1h"
     "\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[6 qvim"},
};

TEST(CheckpointRestore, ModeHeavyTerminalsActAlikeAfterARest) {
  for (const Case& c : kModeHeavy) expect_same_after_rest(c.input, 40, 8, c.name);
}

TEST(CheckpointRestore, RecordedProgramsActAlikeAfterARest) {
  const auto cases = vt::testing::recorded_cases();
  // Without the recordings the test is reported as skipped, not as passed.
  if (!cases) GTEST_SKIP() << "no reference cases in ../shared/vt-cases";
  // Each recording runs at the size stored with it, since wrapping and cursor positions depend on
  // the size.
  for (const auto& c : *cases) expect_same_after_rest(c.recording, c.cols, c.rows, c.name);
}

}  // namespace checkpoint_restore_test
