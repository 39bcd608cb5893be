/*
 * Turns one base64 chunk of standard input into bytes, bounding the text before decoding and the
 * bytes after it, and gives each kind of decoding refusal its own message.
 */
#include "core/executions/execution_input.h"

#include "core/text/base64.h"

namespace core::execution {

namespace {

Result<std::string> decode_unpadded(std::string_view text) {
  using namespace core::text;
  auto decoded = base64_decode(text, Base64Alphabet::Standard, Base64Padding::Forbidden);
  if (auto *bytes = std::get_if<std::string>(&decoded)) return std::move(*bytes);
  switch (std::get<Base64Refusal>(decoded).reason) {
  case Base64Refusal::Reason::Character:
    return Error("the text holds a character outside the standard base64 alphabet");
  case Base64Refusal::Reason::Length:
    return Error("the text has an impossible base64 length");
  case Base64Refusal::Reason::StrayBits:
    // One chunk has exactly one spelling.
    return Error("the last base64 character has bits set beyond the data");
  }
  // Reached only for a reason that matches none of the cases; the function still has to return an
  // error then.
  return Error("the text is not base64");
}

} // namespace

Result<std::string> decode_execution_input(std::string_view data_base64) {
  if (data_base64.size() > kMaxInputText) return Error("execution input chunk exceeds limit");
  auto bytes = decode_unpadded(data_base64).context("decode execution input");
  if (!bytes.ok()) return bytes;
  // The text limit alone is not enough: 87,382 unpadded characters decode to exactly 65,536 bytes,
  // but 87,383 and 87,384 also pass it and give 65,537 and 65,538.
  if (bytes->empty() || bytes->size() > kMaxInputBytes) {
    return Error("execution input chunk must contain 1 to 65536 bytes");
  }
  return bytes;
}

} // namespace core::execution
