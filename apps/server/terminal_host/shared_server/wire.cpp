/*
 * Carries commands and events over a QUIC stream: bytes become a frame, then a message, then a
 * command, and an event goes the opposite way. Each step passes its error on, so a caller sees one
 * Result for the whole path.
 */
#include "apps/server/terminal_host/shared_server/wire.h"

#include "client/framing/read_frame.h"

namespace terminal_host::shared_server {

namespace asio = boost::asio;
namespace wire = framing::shared_wire;

asio::awaitable<core::Result<std::optional<std::string>>>
read_message(quic::Stream &stream, wire::ReaderLimits limits,
             std::chrono::steady_clock::duration deadline) {
  using Result = core::Result<std::optional<std::string>>;
  CO_TRY_AWAIT(auto frame, wire::read_frame(stream, limits, deadline));
  // The client's orderly finish is an empty value, not an error.
  if (!frame) co_return Result(std::nullopt);
  co_return Result(std::move(frame->message));
}

core::Result<ClientCommand> parse_command(std::string_view message) {
  return wire::parse_message<ClientCommand>(message);
}

asio::awaitable<core::Result<std::optional<ClientCommand>>> read_command(quic::Stream &stream) {
  using Result = core::Result<std::optional<ClientCommand>>;
  // An empty message ends here and is not parsed, so it cannot be mistaken for a malformed
  // command.
  CO_TRY_AWAIT(const auto message, read_message(stream));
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
  // A failed encoding returns before a byte is written. The frame is a local, so its bytes outlive
  // the awaited write.
  const auto frame = CO_TRY(encode_event(event, raw));
  co_return co_await stream.write(frame.bytes());
}

} // namespace terminal_host::shared_server
