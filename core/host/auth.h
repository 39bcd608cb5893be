#pragma once
// The shared secret that opens a host to a native client, and the private files such secrets are
// kept in ("session.token", the receipts' key, the gateway's hosts' tokens, the forge token).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/result.h"

namespace core::auth {

class SecretToken {
public:
  // Any text (a token read from JSON is taken as it stands); only matches() judges it.
  explicit SecretToken(std::string text) : text_(std::move(text)) {}

  // 32 bytes from the operating system's random source as 64 lowercase hexadecimal digits.
  // Error: "operating system randomness is unavailable".
  static core::Result<SecretToken> generate();
  // 64 hexadecimal digits of either case, Unicode white space around them allowed; kept in
  // lower case. Error: "authentication token must contain exactly 64 hexadecimal characters".
  static core::Result<SecretToken> from_hex(std::string_view text);
  // The host's token, kept in a private file created once: an existing file is read (never
  // repaired or rewritten); a missing one is made whole beside the path and linked into place,
  // so no reader ever finds it half-written and a racing creator's file is never replaced.
  static core::Result<SecretToken> load_or_create(const std::filesystem::path &path);

  // Whether `presented` is this token. Both must be 64 lowercase hexadecimal digits; the
  // comparison takes the same time wherever they differ.
  bool matches(const SecretToken &presented) const;

  const std::string &text() const { return text_; }

private:
  std::string text_;
};

// A private file's text, whitespace included: a regular file (not a link), no group or other
// permission bits, at most `limit` bytes, UTF-8. Host token files are read with a limit of 128.
core::Result<std::string> read_token_file(const std::filesystem::path &path, std::size_t limit);

inline constexpr std::size_t kHostTokenLimit = 128;

} // namespace core::auth
