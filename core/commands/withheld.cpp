#include "core/commands/withheld.h"

#include <fmt/format.h>

namespace core::shared::command {

bool fail_withheld_string(json::Reader& r, std::string_view expected) {
  std::string_view text;
  if (!r.read_str(text)) return false;
  r.fail(fmt::format("invalid type: string, expected {}", expected));
  // Just past the string, where the usual invalid-type error stands.
  r.place_failure();
  return false;
}

} // namespace core::shared::command
