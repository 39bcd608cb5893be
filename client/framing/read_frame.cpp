#include "client/framing/read_frame.h"

namespace framing::shared_wire {

boost::asio::awaitable<core::Result<std::optional<DecodedFrame>>>
read_frame(quic::Stream& stream, ReaderLimits limits, FrameDecoder::Clock::duration deadline) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  using Result = core::Result<std::optional<DecodedFrame>>;

  FrameDecoder decoder(limits, deadline);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!decoder.ready()) {
    // Only the bytes of this frame are asked for, so nothing is carried to the next call.
    const auto place = decoder.prepare(SIZE_MAX);
    core::Result<std::size_t> read = core::Error("unread");
    if (decoder.idle()) {
      read = co_await stream.read(place);
    } else {
      timer.expires_at(decoder.deadline());
      auto first = co_await (stream.read(place) || timer.async_wait(asio::use_awaitable));
      if (first.index() == 1) {
        CO_TRY(decoder.check_deadline(decoder.deadline() + std::chrono::nanoseconds(1)));
      }
      read = std::move(std::get<0>(first));
    }
    if (!read) co_return decoder.stream_failed(std::move(read).error());
    if (*read == 0) {
      CO_TRY(decoder.end_of_stream());
      co_return Result(std::nullopt);
    }
    CO_TRY(decoder.commit(*read, FrameDecoder::Clock::now()));
  }
  co_return Result(CO_TRY(decoder.take()));
}

} // namespace framing::shared_wire
