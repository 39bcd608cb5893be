/*
 * Checks how a version is read from a fixed-size slot: text after the marker up to the first NUL,
 * or the default when it is empty or unusable.
 */
#include "core/shared/version.h"

#include <gtest/gtest.h>

#include <array>

namespace core::shared::version {
namespace {

// The rest stays zero and ends the text, which must fit behind the marker.
std::array<char, kSlotSize> slot(std::string_view text) {
  std::array<char, kSlotSize> out{};
  std::copy(kSlotMarker.begin(), kSlotMarker.end(), out.begin());
  std::copy(text.begin(), text.end(), out.begin() + kSlotMarker.size());
  return out;
}

TEST(Version, FromSlot) {
  const std::string full(38, '9');
  EXPECT_EQ(from_slot(slot("")), "0.1.0");
  EXPECT_EQ(from_slot(slot("0.2.1")), "0.2.1");
  EXPECT_EQ(from_slot(slot(full)), full);
  EXPECT_EQ(from_slot(slot(std::string("1.2\0.3", 6))), "1.2");
  EXPECT_EQ(from_slot(slot("\xff")), "0.1.0");
}

TEST(Version, UnstampedBuildReportsTheDefault) {
  EXPECT_EQ(std::string_view(SLOT, kSlotMarker.size()), kSlotMarker);
  EXPECT_EQ(version(), "0.1.0");
  EXPECT_EQ(&version(), &version());
}

} // namespace
} // namespace core::shared::version
