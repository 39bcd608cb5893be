#pragma once
// Machine-readable error codes that travel beside an error's text, and the error that carries one.

#include <string>
#include <string_view>

namespace core {

enum class ErrorCode {
  TerminalNotFound,
  BlockNotInWindow,
  Other,
};

// The wire name ("terminal_not_found", "block_not_in_window", "other").
std::string_view error_code_wire_name(ErrorCode code);
// The variant name used in diagnostics ("TerminalNotFound", ...).
std::string_view error_code_variant_name(ErrorCode code);
// Reads a wire name; every text other than the two known names is `Other`, so an unknown code
// never fails a message.
ErrorCode error_code_from_wire_name(std::string_view name);
// Classifies an old-style error text from a window that sends a text but no code.
ErrorCode error_code_from_legacy_message(std::string_view message);

// A code paired with its message, raised at the root of an error chain.
struct CodedError {
  ErrorCode code = ErrorCode::Other;
  std::string message;

  // The diagnostic form for logs: CodedError { code: TerminalNotFound, message: "..." }.
  std::string debug_string() const;
};

} // namespace core
