#pragma once
// Native frames on QUIC streams: the host reads commands and writes events.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "client/framing/shared_wire.h"
#include "client/quic/stream.h"
#include "core/commands/client_command.h"
#include "core/error/result.h"
#include "core/events/server_event.h"

namespace terminal_host::shared_server {

using core::shared::ClientCommand;
using core::shared::ServerEvent;

// The next frame's message on the stream; none when the client finished the stream before a
// frame began. The first byte may be awaited without limit; the rest of a frame must follow
// within `deadline`. An error here leaves the stream unusable.
boost::asio::awaitable<core::Result<std::optional<std::string>>>
read_message(quic::Stream &stream,
             framing::shared_wire::ReaderLimits limits = framing::shared_wire::kCommandLimits,
             std::chrono::steady_clock::duration deadline = framing::shared_wire::kFrameDeadline);

// A message read as a command.
core::Result<ClientCommand> parse_command(std::string_view message);

// The next command: read_message, then parse_command.
boost::asio::awaitable<core::Result<std::optional<ClientCommand>>> read_command(quic::Stream &stream);

// The same two steps as the reader of command_reader.h's read_commands.
struct NativeCommands {
  quic::Stream &stream;
  boost::asio::awaitable<core::Result<std::optional<std::string>>> next() {
    return read_message(stream);
  }
  static core::Result<ClientCommand> decode(std::string_view message) {
    return parse_command(message);
  }
};

// The frame of one event: its JSON, stored uncompressed when `raw` and small. An event that
// cannot be written becomes the Error event that says why.
core::Result<framing::shared_wire::Frame> encode_event(const ServerEvent &event, bool raw);

// Encodes and writes one event.
boost::asio::awaitable<core::Status> write_event(quic::Stream &stream, const ServerEvent &event,
                                                 bool raw);

} // namespace terminal_host::shared_server
