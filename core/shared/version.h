#pragma once
// The program's version text, read from a fixed 64-byte record of the program file so that a
// release step can stamp a finished build without rebuilding it.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace core::shared::version {

inline constexpr std::string_view kSlotMarker = "calloverdine-version-slot:";
inline constexpr std::size_t kSlotSize = 64;

// The record: the marker, then the version text padded with NUL bytes (no NUL when it is 38 bytes).
extern const char SLOT[kSlotSize];

// The version of this process, read from SLOT once on first use; "0.1.0" when nothing valid is
// stamped.
const std::string& version();

// The version that a record holds.
std::string from_slot(std::span<const char, kSlotSize> slot);

} // namespace core::shared::version
