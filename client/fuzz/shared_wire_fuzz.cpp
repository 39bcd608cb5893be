// Random bytes from a peer, cut into random pieces, must never crash the frame decoder or the
// decompressor.
#include <cstddef>
#include <cstdint>

#include "client/framing/shared_wire.h"

using namespace framing::shared_wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader and the piece size.
  const bool host = data[0] & 1;
  const std::size_t piece = 1 + (data[0] >> 1);
  FrameDecoder decoder(host ? kCommandLimits : kEventLimits);
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  const auto now = FrameDecoder::Clock::time_point{};
  while (!rest.empty()) {
    auto chunk = rest.first(std::min(piece, rest.size()));
    rest = rest.subspan(chunk.size());
    while (!chunk.empty()) {
      auto used = decoder.feed(chunk, now);
      if (!used) return 0;
      chunk = chunk.subspan(*used);
      if (decoder.ready()) (void)decoder.take();
    }
  }
  (void)decoder.end_of_stream();
  // The payload alone through the decompressor.
  (void)decompress_frame(std::string_view(reinterpret_cast<const char*>(data), size), 1u << 20);
  return 0;
}
