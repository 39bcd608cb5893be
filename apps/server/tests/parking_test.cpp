// Parked terminals: a real emulator parked into the process's checkpoint store and rebuilt.

#include <string>

#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/parking.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"
#include "apps/server/tests/support/broken_file.h"
#include "apps/server/tests/support/pty_helpers.h"

namespace terminal_host::sessions::parking {
namespace {

using terminal_engine::Emulator;
using test::BrokenFile;

constexpr core::terminal::TerminalSize kSize{80, 24, 8, 16};

std::shared_ptr<parked_store::Store> test_store() {
  static const test::TempFolder folder;
  parked_store::set_directory(folder.path());
  return parked_store::store();
}

// Every write, flush and punch queued so far has run.
void flush() { terminal_threads::write([] {}).blocking_recv(); }

// A terminal with scrollback, a title, colours and output that ends inside a title sequence.
Emulator busy_terminal() {
  auto emulator = Emulator::new_with_scrollback(kSize, terminal_engine::kScrollbackBytes);
  EXPECT_TRUE(emulator.ok());
  // A title, a palette entry and the foreground colour changed by the program.
  std::string output = "\x1b]2;busy title\x07\x1b]4;1;rgb:ff/00/00\x07\x1b]10;rgb:12/34/56\x07";
  for (int line = 1; line <= 500; ++line) {
    output += "\x1b[3" + std::to_string(line % 8) + "mline " + std::to_string(line) + "\x1b[0m\r\n";
  }
  output += "prompt$ \x1b]2;par";
  emulator->feed(output);
  return std::move(*emulator);
}

std::string checkpoint_of(Emulator &emulator) {
  auto snapshot = emulator.snapshot_inner(true, false);
  EXPECT_TRUE(snapshot.ok());
  return snapshot.ok() && snapshot->checkpoint ? *snapshot->checkpoint : "";
}

TEST(Parking, TheCheckpointComesBackAsItWasAndTheTerminalIsRebuilt) {
  ASSERT_TRUE(test_store());
  Emulator live = busy_terminal();
  const std::string text = checkpoint_of(live);
  auto parked = Parked::park(live);
  ASSERT_TRUE(parked.ok()) << parked.error().report();
  EXPECT_TRUE(parked->stored().in_file());
  EXPECT_LT(parked->stored().size(), text.size() / 4);
  for (int read = 0; read < 2; ++read) {
    auto back = parked->checkpoint();
    ASSERT_TRUE(back.ok()) << back.error().report();
    EXPECT_EQ(**back, text);
  }

  auto restored = parked->restore();
  ASSERT_TRUE(restored.ok()) << restored.error().report();
  EXPECT_EQ(checkpoint_of(*restored), text);
  EXPECT_EQ(restored->size(), live.size());
  EXPECT_EQ(restored->terminal().title(), "busy title");
  auto origins = restored->snapshot_inner(false, false);
  ASSERT_TRUE(origins.ok());
  ASSERT_TRUE(origins->color_origins);
  EXPECT_EQ(origins->color_origins, live.snapshot_inner(false, false)->color_origins);
  EXPECT_NE(origins->color_origins->palette[0], 0);
  // The sequence the park cut off completes with the output that follows.
  restored->feed("tial\x07");
  EXPECT_EQ(restored->terminal().title(), "partial");
}

// A clipboard write of 200,000 bytes and a sixel image of 150,000, still arriving when their
// quiet terminal is parked, far past what a continuation holds: the terminal brought back swallows
// the rest of each and shows what a terminal that was never parked shows.
TEST(Parking, ALongStringCutByTheParkLeavesTheScreenAsIfReadWhole) {
  ASSERT_TRUE(test_store());
  const std::string osc = "\x1b]52;c;" + std::string(200000, 'Q') + "\x07";
  const std::string dcs = "\x1bP0;1;0q\"1;1;8;8#0;2;0;0;0" + std::string(150000, 'Q') + "\x1b\\";
  for (const std::string *sequence : {&osc, &dcs}) {
    for (const std::size_t cut : {std::size_t{70000}, sequence->size() - 3}) {
      SCOPED_TRACE(cut);
      const std::string after = "after\r\n";
      Emulator whole = busy_terminal();
      whole.feed("tial\x07" + *sequence + after);
      Emulator live = busy_terminal();
      live.feed("tial\x07" + sequence->substr(0, cut));
      auto parked = Parked::park(live);
      ASSERT_TRUE(parked.ok()) << parked.error().report();
      auto restored = parked->restore();
      ASSERT_TRUE(restored.ok()) << restored.error().report();
      restored->feed(sequence->substr(cut) + after);
      EXPECT_EQ(checkpoint_of(*restored), checkpoint_of(whole));
      EXPECT_EQ(checkpoint_of(*restored).find("QQQQ"), std::string::npos);
    }
  }
}

TEST(Parking, ACheckpointTooLargeToReadBackIsNotParked) {
  auto store = test_store();
  ASSERT_TRUE(store);
  flush();
  const parked_store::Space before = store->space();
  Emulator live = busy_terminal();
  auto parked = Parked::park(live, 1024);
  ASSERT_FALSE(parked.ok());
  EXPECT_NE(parked.error().report().find("too large to park"), std::string::npos);
  EXPECT_EQ(store->space().end, before.end);
  // The emulator stays in use.
  live.feed("tial\x07more\r\n");
  EXPECT_EQ(live.terminal().title(), "partial");
  EXPECT_NE(checkpoint_of(live).find("more"), std::string::npos);
}

TEST(Parking, AFailedRestoreKeepsTheRecordForALaterTry) {
  auto store = test_store();
  ASSERT_TRUE(store);
  Emulator live = busy_terminal();
  const std::string text = checkpoint_of(live);
  auto parked = Parked::park(live);
  ASSERT_TRUE(parked.ok());
  ASSERT_TRUE(parked->stored().in_file());
  {
    BrokenFile broken(store->fd(), BrokenFile::Fail::Reads);
    auto restored = parked->restore();
    ASSERT_FALSE(restored.ok());
    EXPECT_NE(restored.error().report().find("read a parked checkpoint"), std::string::npos);
    EXPECT_FALSE(parked->checkpoint().ok());
  }
  auto restored = parked->restore();
  ASSERT_TRUE(restored.ok()) << restored.error().report();
  EXPECT_EQ(checkpoint_of(*restored), text);
}

TEST(Parking, DroppingARecordGivesItsPagesBack) {
  auto store = test_store();
  ASSERT_TRUE(store);
  flush();
  const std::uint64_t end = store->space().end;
  {
    Emulator live = busy_terminal();
    auto parked = Parked::park(live);
    ASSERT_TRUE(parked.ok());
    EXPECT_GT(store->space().end, end);
  }
  flush();
  EXPECT_EQ(store->space().end, end);
}

} // namespace
} // namespace terminal_host::sessions::parking
