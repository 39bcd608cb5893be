#pragma once
// The bytes a client feeds a run's standard input arrive as base64 text; the host takes a chunk
// only when both the text and the bytes it decodes to are within bounds.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error/result.h"

namespace core::execution {

// 4 × 21,846: the padded base64 length of 65,536 bytes.
inline constexpr std::size_t kMaxInputText = 87384;
inline constexpr std::size_t kMaxInputBytes = 65536;

// Decodes one chunk: standard alphabet, no "=" padding. Errors: "execution input chunk exceeds
// limit" for a longer text (before any decoding), "decode execution input: …" for text that is
// not such base64, and "execution input chunk must contain 1 to 65536 bytes" for what decodes
// to nothing or to more (87,384 characters without padding decode to 65,538 bytes).
Result<std::string> decode_execution_input(std::string_view data_base64);

} // namespace core::execution
