#pragma once
// The parser of HCL's native syntax. It reads a whole body, one expression, or a bare template
// (the text of a string with "${...}" and "%{...}" in it) into the syntax tree of
// terraform/hcl/syntax.h, or stops at the first error with its place.
//
// Bounded whatever the input: brackets, unary operators, template directives and blocks nest at
// most `kMaxNesting` deep and no tree is deeper than `kMaxTreeDepth`; the parse is one pass with
// no backtracking beyond a few bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "terraform/hcl/syntax.h"

namespace calloverdine_terraform::hcl {

inline constexpr int kMaxNesting = 128;

struct SyntaxError {
  // Lines and columns count from 1 (columns in characters); the offset is in bytes from 0.
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t offset = 0;
  std::string message;

  // "Location { line: L, column: C, offset: O }".
  std::string location() const;
};

template <class T> struct Outcome {
  T value{};
  std::optional<SyntaxError> error;
  bool ok() const { return !error; }
};

Outcome<Body> parse_body(std::string_view text);
Outcome<Expr> parse_expression(std::string_view text);
Outcome<Expr> parse_template(std::string_view text);

// A name HCL accepts as an identifier: a letter or "_" (or any non-ASCII character) first, then
// letters, digits, "_" and "-".
bool is_identifier(std::string_view text);
// Whether the byte may continue an identifier.
bool is_identifier_char(char c);

} // namespace calloverdine_terraform::hcl
