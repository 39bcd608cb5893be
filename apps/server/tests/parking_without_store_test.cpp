// A process whose parked checkpoint store cannot be made parks in memory. Its own program: the
// store is made once per process.

#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/parking.h"
#include "apps/server/tests/support/pty_helpers.h"

namespace terminal_host::sessions::parking {
namespace {

TEST(ParkingWithoutStore, CheckpointsStayInMemory) {
  test::TempFolder folder;
  parked_store::set_directory(folder.path() / "missing");
  EXPECT_FALSE(parked_store::store());
  EXPECT_FALSE(parked_store::store()); // never tried again

  auto emulator = terminal_engine::Emulator::new_with_scrollback(
      {80, 24, 8, 16}, terminal_engine::kScrollbackBytes);
  ASSERT_TRUE(emulator.ok());
  emulator->feed("kept in memory\r\n");
  auto parked = Parked::park(*emulator);
  ASSERT_TRUE(parked.ok()) << parked.error().report();
  EXPECT_FALSE(parked->stored().in_file());
  auto restored = parked->restore();
  ASSERT_TRUE(restored.ok()) << restored.error().report();
  auto text = parked->checkpoint();
  ASSERT_TRUE(text.ok());
  EXPECT_NE((*text)->find("kept in memory"), std::string::npos);
}

} // namespace
} // namespace terminal_host::sessions::parking
