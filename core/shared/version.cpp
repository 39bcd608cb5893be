#include "core/shared/version.h"

#include <algorithm>
#include <array>

#include "core/text/fit_text.h"

namespace core::shared::version {

// Kept in the file as written: `used` stops the linker from dropping it, and version() reads it
// through a volatile pointer so the compiler cannot fold in the build-time contents.
[[gnu::used]] extern const char SLOT[kSlotSize] = "calloverdine-version-slot:";

std::string from_slot(std::span<const char, kSlotSize> slot) {
  const auto text = slot.subspan(kSlotMarker.size());
  const auto end = std::find(text.begin(), text.end(), '\0');
  std::string out(text.begin(), end);
  if (out.empty() || !is_valid_utf8(out)) return "0.1.0";
  return out;
}

const std::string& version() {
  static const std::string value = [] {
    std::array<char, kSlotSize> copy;
    const volatile char* slot = SLOT;
    for (std::size_t i = 0; i < kSlotSize; ++i) copy[i] = slot[i];
    return from_slot(copy);
  }();
  return value;
}

} // namespace core::shared::version
