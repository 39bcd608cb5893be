/*
 * Makes a Token from text in fixed order: trim, check the length, check each byte, and construct
 * only when all pass.
 */
#include "client/forge/token.h"

#include <algorithm>

#include "core/host/unicode_space.h"

namespace forge::token {

std::optional<Token> Token::make(core::forge::Forge forge, std::string_view text) {
  if (forge != core::forge::Forge::GitHub) return std::nullopt;
  const std::string_view trimmed = core::host::trim_unicode_space(text);
  if (trimmed.empty() || trimmed.size() > 255) return std::nullopt;
  const bool word = std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!word) return std::nullopt;
  // Stores the trimmed copy, so " ab_1 " and "ab_1" make equal tokens.
  return Token(std::string(trimmed));
}

} // namespace forge::token
