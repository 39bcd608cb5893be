/*
 * Lets the one frame reader run over QUIC: overload resolution prefers these plain functions to
 * the header's templates, which would call async_read_some().
 */
#include "client/framing/read_frame.h"

namespace framing::shared_wire {

boost::asio::awaitable<core::Result<std::size_t>> detail::read_some(quic::Stream& stream,
                                                                    std::span<std::uint8_t> place) {
  return stream.read(place);
}

boost::asio::awaitable<core::Result<std::size_t>>
detail::read_arrived(quic::Stream& stream, std::span<std::uint8_t> place) {
  // Here 0 does not mean the end, as it does from read_some(): the reader then waits in
  // read_some() against the frame's deadline.
  return stream.read_arrived(place);
}

boost::asio::awaitable<core::Result<std::optional<DecodedFrame>>>
read_frame(quic::Stream& stream, ReaderLimits limits, FrameDecoder::Clock::duration deadline) {
  return detail::read_one_frame(stream, limits, deadline);
}

} // namespace framing::shared_wire
