#pragma once
// A GitHub token as the forge access holds it: letters, digits and "_" only, so it can never
// break a header or a file line.

#include <optional>
#include <string>
#include <string_view>

#include "core/forge/repository.h"

namespace forge::token {

class Token {
public:
  // The text trimmed of Unicode white space, when it is 1 to 255 bytes of ASCII letters, digits
  // and "_"; none for any other text and for every forge but GitHub.
  static std::optional<Token> make(core::forge::Forge forge, std::string_view text);

  const std::string& text() const { return text_; }
  bool operator==(const Token&) const = default;

private:
  explicit Token(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

} // namespace forge::token
