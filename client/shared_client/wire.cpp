/*
 * Turns commands into frames, frames from a QUIC stream into events, and writes frames under a
 * time limit.
 */
#include "client/shared_client/wire.h"

#include "client/framing/read_frame.h"


namespace shared_client {

namespace asio = boost::asio;
namespace wire = framing::shared_wire;
using core::shared::ServerEvent;

core::Result<wire::Frame> encode(const core::shared::ClientCommand& command) {
  return wire::encode_json(command, false);
}

asio::awaitable<core::Result<std::optional<ServerEvent>>> read_event(quic::Stream& stream) {
  using Answer = core::Result<std::optional<ServerEvent>>;
  CO_TRY_AWAIT(auto frame, wire::read_frame(stream, wire::kEventLimits));
  if (!frame) co_return Answer(std::nullopt);
  // The frame's flag picks the decoder before the message is looked at: a replica message goes to
  // wire::replica, anything else is parsed as a ServerEvent.
  if (frame->is_replica()) {
    auto replica = CO_TRY(wire::replica(std::move(frame->message)));
    co_return Answer(ServerEvent(core::shared::event::Replica{std::move(replica)}));
  }
  auto event = CO_TRY(wire::parse_message<ServerEvent>(frame->message));
  co_return Answer(std::move(event));
}

asio::awaitable<core::Status> write_frame(quic::Stream& stream, const wire::Frame& frame,
                                          std::chrono::milliseconds limit,
                                          const char* deadline_message) {
  // Two layers come back: the outer optional is empty when the timer won, the inner status is the
  // write's own success or error.
  auto written = co_await within(limit, stream.write(frame.bytes()));
  if (!written) co_return core::Error("the write timed out").context(deadline_message);
  co_return std::move(*written);
}

} // namespace shared_client
