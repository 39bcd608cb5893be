/*
 * Accepts a run id in one spelling only, 36 bytes long, and keeps the text unchanged.
 */
#include "core/shared/views.h"

#include <algorithm>

namespace core::shared {

Result<RunId> RunId::parse(std::string_view text) {
  constexpr std::string_view kPrefix = "run_";
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // The size test runs first, so the iterator past the prefix stays in range.
  if (text.size() != kPrefix.size() + 32 || !text.starts_with(kPrefix) ||
      !std::all_of(text.begin() + kPrefix.size(), text.end(), hex)) {
    return Error("RunId must be run_ followed by 32 lowercase hex digits");
  }
  RunId id;
  id.text_ = std::string(text);
  return id;
}

} // namespace core::shared
