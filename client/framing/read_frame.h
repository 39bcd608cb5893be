#pragma once
// Reading one native frame from a QUIC stream or any Asio async read stream (a TCP socket, a
// WebSocket adapter) as a coroutine.
//
// The wait for a frame's first byte has no deadline: a quiet stream between frames is normal.
// From that byte on, the rest of the frame must arrive within the decoder's deadline. Only the
// bytes of the current frame are read, so nothing is carried from one call to the next.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <variant>

#include "client/framing/shared_wire.h"
#include "client/quic/stream.h"

namespace framing::shared_wire {

// Reads one frame: the frame, nothing when the stream ended cleanly before a frame began, or an
// error (the stream's own error before a frame began).
template <class AsyncReadStream>
boost::asio::awaitable<core::Result<std::optional<DecodedFrame>>>
read_frame(AsyncReadStream& stream, ReaderLimits limits,
           FrameDecoder::Clock::duration deadline = kFrameDeadline) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  using Result = core::Result<std::optional<DecodedFrame>>;
  constexpr auto token = asio::as_tuple(asio::use_awaitable);

  FrameDecoder decoder(limits, deadline);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!decoder.ready()) {
    const auto place = decoder.prepare(SIZE_MAX);
    boost::system::error_code ec;
    std::size_t count = 0;
    if (decoder.idle()) {
      std::tie(ec, count) = co_await stream.async_read_some(asio::buffer(place), token);
    } else {
      timer.expires_at(decoder.deadline());
      auto first = co_await (stream.async_read_some(asio::buffer(place), token) ||
                             timer.async_wait(token));
      if (first.index() == 1) {
        CO_TRY(decoder.check_deadline(decoder.deadline() + std::chrono::nanoseconds(1)));
      }
      std::tie(ec, count) = std::get<0>(first);
    }
    if (count != 0) CO_TRY(decoder.commit(count, FrameDecoder::Clock::now()));
    if (ec == asio::error::eof) {
      CO_TRY(decoder.end_of_stream());
      co_return Result(std::nullopt);
    }
    if (ec) co_return decoder.stream_failed(core::Error::from_error_code(ec));
  }
  co_return Result(CO_TRY(decoder.take()));
}

// The same from a QUIC stream (the native client's and the host's protocol streams).
boost::asio::awaitable<core::Result<std::optional<DecodedFrame>>>
read_frame(quic::Stream& stream, ReaderLimits limits,
           FrameDecoder::Clock::duration deadline = kFrameDeadline);

} // namespace framing::shared_wire
