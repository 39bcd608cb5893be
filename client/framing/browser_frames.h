#pragma once
// Browser frames: how events reach a browser over WebTransport or the WebSocket fallback.
//
// A 4-byte big-endian header (flag bits ORed with the payload length) and the payload: the
// message itself, or the message raw-deflated when the connection allows it and deflate makes it
// strictly smaller.

#include <cstdint>
#include <string_view>
#include <vector>

namespace framing::browser_frames {

inline constexpr std::uint32_t kDeflatedFlag = 0x80000000;
inline constexpr std::uint32_t kReplicaFlag = 0x40000000;
// Messages below this size are never worth compressing.
inline constexpr std::size_t kMinDeflated = 1024;

// One browser connection's frame setting.
struct Framing {
  bool deflate = false;

  // Builds one frame; `flags` is 0 for a JSON event or kReplicaFlag for a replica body. The
  // caller keeps messages within 16 MiB, so the length fits the header's 30 length bits.
  std::vector<std::uint8_t> framed(std::string_view message, std::uint32_t flags) const;
};

} // namespace framing::browser_frames
