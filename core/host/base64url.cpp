/*
 * Wraps the shared base64 code for the URL alphabet without padding. Decoding copies the bytes
 * into a vector or turns the refusal into an error text; both encoders give the same output for
 * the same bytes.
 */
#include "core/host/base64url.h"

#include "core/text/base64.h"

namespace core::host {

using namespace core::text;

core::Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  auto decoded = base64_decode(text, Base64Alphabet::Url, Base64Padding::Forbidden);
  if (const auto *bytes = std::get_if<std::string>(&decoded))
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  const Base64Refusal refusal = std::get<Base64Refusal>(decoded);
  switch (refusal.reason) {
  case Base64Refusal::Reason::Character:
    return core::make_error("invalid base64url character at offset {}", refusal.offset);
  case Base64Refusal::Reason::Length:
    return core::Error("invalid base64url length");
  case Base64Refusal::Reason::StrayBits:
    break;
  }
  // Reached for stray bits: "QQ" decodes to the byte 0x41, while "QR" leaves the bits 0001 over
  // and is refused.
  return core::Error("invalid base64url trailing bits");
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64Alphabet::Url);
}

// The view's size sets the length, so zero bytes inside it are encoded too.
std::string base64url_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()),
      Base64Alphabet::Url);
}

} // namespace core::host
