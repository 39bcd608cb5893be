#include "client/shared_client/wire.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace shared_client {

namespace asio = boost::asio;
namespace wire = framing::shared_wire;
using core::shared::ServerEvent;

core::Result<wire::Frame> encode(const core::shared::ClientCommand& command) {
  return wire::encode_json(command, false);
}

asio::awaitable<core::Result<std::optional<ServerEvent>>> read_event(quic::Stream& stream) {
  using Answer = core::Result<std::optional<ServerEvent>>;
  wire::FrameDecoder decoder(wire::kEventLimits);
  while (!decoder.ready()) {
    const auto place = decoder.prepare(SIZE_MAX);
    core::Result<size_t> count = size_t{0};
    if (decoder.idle()) {
      count = co_await stream.read(place);
    } else {
      const auto left = decoder.deadline() - wire::FrameDecoder::Clock::now();
      auto reading = stream.read(place);
      auto read = co_await within(left, std::move(reading));
      if (!read) {
        CO_TRY(decoder.check_deadline(decoder.deadline() + std::chrono::nanoseconds(1)));
        continue;
      }
      count = std::move(*read);
    }
    if (!count) co_return decoder.stream_failed(std::move(count).error());
    if (*count == 0) {
      CO_TRY(decoder.end_of_stream());
      co_return Answer(std::nullopt);
    }
    CO_TRY(decoder.commit(*count, wire::FrameDecoder::Clock::now()));
  }
  auto frame = CO_TRY(decoder.take());
  if (frame.is_replica()) {
    auto replica = CO_TRY(wire::replica(std::move(frame.message)));
    co_return Answer(ServerEvent(core::shared::event::Replica{std::move(replica)}));
  }
  auto event = CO_TRY(wire::parse_message<ServerEvent>(frame.message));
  co_return Answer(std::move(event));
}

asio::awaitable<core::Status> write_frame(quic::Stream& stream, const wire::Frame& frame,
                                          std::chrono::milliseconds limit,
                                          const char* deadline_message) {
  auto written = co_await within(limit, stream.write(frame.bytes()));
  if (!written) co_return core::Error("the write timed out").context(deadline_message);
  co_return std::move(*written);
}

} // namespace shared_client
