#pragma once
// Reading one native frame from a QUIC stream or any Asio async read stream (a TCP socket, a
// WebSocket adapter) as a coroutine.
//
// The wait for a frame's first byte has no deadline: a quiet stream between frames is normal.
// From that byte on, the rest of the frame must arrive within the decoder's deadline. Only the
// bytes of the current frame are read, so nothing is carried from one call to the next. Both
// kinds of stream go through one reader.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "client/framing/shared_wire.h"
#include "client/quic/stream.h"

namespace framing::shared_wire {

namespace detail {

// Some bytes of an Asio stream into `place`: their count, 0 at a clean end, or the error.
template <class AsyncReadStream>
boost::asio::awaitable<core::Result<std::size_t>> read_some(AsyncReadStream& stream,
                                                            std::span<std::uint8_t> place) {
  auto [ec, count] = co_await stream.async_read_some(
      boost::asio::buffer(place), boost::asio::as_tuple(boost::asio::use_awaitable));
  if (count != 0) co_return count;
  if (ec == boost::asio::error::eof) co_return std::size_t{0};
  if (ec) co_return core::Error::from_error_code(ec);
  co_return std::size_t{0};
}

// The same from a QUIC stream.
boost::asio::awaitable<core::Result<std::size_t>> read_some(quic::Stream& stream,
                                                            std::span<std::uint8_t> place);

// What has arrived of an Asio stream, without waiting: nothing is known to have, so 0.
template <class AsyncReadStream>
boost::asio::awaitable<core::Result<std::size_t>> read_arrived(AsyncReadStream&,
                                                               std::span<std::uint8_t>) {
  co_return std::size_t{0};
}

// What has arrived of a QUIC stream, without waiting: 0 when nothing has.
boost::asio::awaitable<core::Result<std::size_t>> read_arrived(quic::Stream& stream,
                                                               std::span<std::uint8_t> place);

// The one frame reader, over any stream read_some() reads.
template <class Stream>
boost::asio::awaitable<core::Result<std::optional<DecodedFrame>>>
read_one_frame(Stream& stream, ReaderLimits limits, FrameDecoder::Clock::duration deadline) {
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
      read = co_await read_some(stream, place);
    } else {
      // Bytes of a begun frame that have arrived need no race with its deadline: a frame most
      // often comes whole, and the race costs a task and a timer for each read.
      read = co_await read_arrived(stream, place);
      if (read && *read == 0) {
        timer.expires_at(decoder.deadline());
        auto first = co_await (read_some(stream, place) || timer.async_wait(asio::use_awaitable));
        if (first.index() == 1) {
          CO_TRY(decoder.check_deadline(decoder.deadline() + std::chrono::nanoseconds(1)));
        }
        read = std::move(std::get<0>(first));
      }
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

} // namespace detail

// Reads one frame: the frame, nothing when the stream ended cleanly before a frame began, or an
// error (the stream's own error before a frame began).
template <class AsyncReadStream>
boost::asio::awaitable<core::Result<std::optional<DecodedFrame>>>
read_frame(AsyncReadStream& stream, ReaderLimits limits,
           FrameDecoder::Clock::duration deadline = kFrameDeadline) {
  return detail::read_one_frame(stream, limits, deadline);
}

// The same from a QUIC stream (the native client's and the host's protocol streams).
boost::asio::awaitable<core::Result<std::optional<DecodedFrame>>>
read_frame(quic::Stream& stream, ReaderLimits limits,
           FrameDecoder::Clock::duration deadline = kFrameDeadline);

} // namespace framing::shared_wire
