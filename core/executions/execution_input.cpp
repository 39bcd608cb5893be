#include "core/executions/execution_input.h"

#include <openssl/evp.h>

#include <algorithm>

namespace core::execution {

namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Result<std::string> decode_unpadded(std::string_view text) {
  if (!std::all_of(text.begin(), text.end(), [](char c) { return sextet(c) >= 0; })) {
    return Error("the text holds a character outside the standard base64 alphabet");
  }
  const std::size_t tail = text.size() % 4;
  if (tail == 1) return Error("the text has an impossible base64 length");
  // The bits of the last character beyond the final byte must be zero, so that one chunk has
  // exactly one spelling.
  if (tail != 0 && (sextet(text.back()) & (tail == 2 ? 0x0F : 0x03)) != 0) {
    return Error("the last base64 character has bits set beyond the data");
  }
  std::string padded(text);
  const std::size_t pad = tail == 0 ? 0 : 4 - tail;
  padded.append(pad, '=');
  std::string out(padded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0) return Error("the text is not base64");
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

} // namespace

Result<std::string> decode_execution_input(std::string_view data_base64) {
  if (data_base64.size() > kMaxInputText) return Error("execution input chunk exceeds limit");
  auto bytes = decode_unpadded(data_base64).context("decode execution input");
  if (!bytes.ok()) return bytes;
  if (bytes->empty() || bytes->size() > kMaxInputBytes) {
    return Error("execution input chunk must contain 1 to 65536 bytes");
  }
  return bytes;
}

} // namespace core::execution
