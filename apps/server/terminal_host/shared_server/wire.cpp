#include "apps/server/terminal_host/shared_server/wire.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace terminal_host::shared_server {

namespace asio = boost::asio;
namespace wire = framing::shared_wire;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<core::Result<std::optional<std::string>>>
read_message(quic::Stream &stream, wire::ReaderLimits limits,
             std::chrono::steady_clock::duration deadline) {
  using Result = core::Result<std::optional<std::string>>;
  wire::FrameDecoder decoder(limits, deadline);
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
    CO_TRY(decoder.commit(*read, wire::FrameDecoder::Clock::now()));
  }
  auto frame = CO_TRY(decoder.take());
  co_return Result(std::move(frame.message));
}

core::Result<ClientCommand> parse_command(std::string_view message) {
  return wire::parse_message<ClientCommand>(message);
}

asio::awaitable<core::Result<std::optional<ClientCommand>>> read_command(quic::Stream &stream) {
  using Result = core::Result<std::optional<ClientCommand>>;
  auto read = co_await read_message(stream);
  if (!read.ok()) co_return std::move(read).error();
  const auto message = std::move(read).value();
  if (!message) co_return Result(std::nullopt);
  co_return Result(CO_TRY(parse_command(*message)));
}

core::Result<wire::Frame> encode_event(const ServerEvent &event, bool raw) {
  std::string json;
  ServerEvent::serialize_or_error(event, json);
  return wire::packed(json, 0, raw);
}

asio::awaitable<core::Status> write_event(quic::Stream &stream, const ServerEvent &event,
                                          bool raw) {
  const auto frame = CO_TRY(encode_event(event, raw));
  co_return co_await stream.write(frame.bytes());
}

} // namespace terminal_host::shared_server
