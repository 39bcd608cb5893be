/*
 * Maps an ErrorCode to its wire name and variant name, and reads codes back from wire names or
 * from older error texts. Text that matches nothing becomes Other, so neither reader has a failure
 * to report. A code's wire name reads back as the same code, while the variant name goes into the
 * debug text.
 */
#include "core/error/error_code.h"

#include <cstdint>

#include "core/text/escape.h"

namespace core {

std::string_view error_code_wire_name(ErrorCode code) {
  switch (code) {
  case ErrorCode::TerminalNotFound:
    return "terminal_not_found";
  case ErrorCode::BlockNotInWindow:
    return "block_not_in_window";
  case ErrorCode::Other:
    // Other shares the return after the switch, which also catches a value outside the
    // enumerators.
    break;
  }
  return "other";
}

std::string_view error_code_variant_name(ErrorCode code) {
  switch (code) {
  case ErrorCode::TerminalNotFound:
    return "TerminalNotFound";
  case ErrorCode::BlockNotInWindow:
    return "BlockNotInWindow";
  case ErrorCode::Other:
    break;
  }
  return "Other";
}

// Matching is exact, case included. A new code needs a line here as well as in
// error_code_wire_name, or it would come back as Other.
ErrorCode error_code_from_wire_name(std::string_view name) {
  if (name == "terminal_not_found") return ErrorCode::TerminalNotFound;
  if (name == "block_not_in_window") return ErrorCode::BlockNotInWindow;
  return ErrorCode::Other;
}

namespace {

// An unsigned 64-bit decimal: an optional single '+', then one or more ASCII digits, at most 2^64-1.
bool is_u64_decimal(std::string_view text) {
  // Just one sign is dropped: "+7" leaves "7", but "++7" leaves "+7" and fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the sum below cannot wrap. With value 1844674407370955161 a
    // next digit 5 passes, while 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

} // namespace

ErrorCode error_code_from_legacy_message(std::string_view message) {
  constexpr std::string_view kMissing = "session does not exist";
  constexpr std::string_view kPrefix = "block ";
  constexpr std::string_view kSuffix = " is no longer available in this window";
  // Length alone can decide here: this text has 22 characters and the block form at least 44, so
  // returning early loses no block message.
  if (message.size() == kMissing.size()) {
    return message == kMissing ? ErrorCode::TerminalNotFound : ErrorCode::Other;
  }
  // The size test keeps prefix and suffix from overlapping and the subtraction below from
  // wrapping. At exactly 44 characters the number is empty and is refused.
  if (message.size() >= kPrefix.size() + kSuffix.size() && message.starts_with(kPrefix) &&
      message.ends_with(kSuffix)) {
    const auto number =
        message.substr(kPrefix.size(), message.size() - kPrefix.size() - kSuffix.size());
    if (is_u64_decimal(number)) return ErrorCode::BlockNotInWindow;
  }
  return ErrorCode::Other;
}

std::string CodedError::debug_string() const {
  std::string out = "CodedError { code: ";
  out += error_code_variant_name(code);
  out += ", message: ";
  out += debug_quote(message);
  out += " }";
  return out;
}

} // namespace core
