#pragma once
// The native client's frames on QUIC streams: one command out as a compressed frame, one host
// event in (a replica-flagged frame becomes a Replica event).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

#include "client/framing/shared_wire.h"
#include "client/quic/stream.h"
#include "client/shared_client/within.h"
#include "core/commands/client_command.h"
#include "core/error/result.h"
#include "core/events/server_event.h"

namespace shared_client {

// The command's JSON in one zstd frame without flags (the client never sends raw blocks).
core::Result<framing::shared_wire::Frame> encode(const core::shared::ClientCommand& command);

// The next event; nothing at a clean end of the stream before a frame began. No deadline until a
// frame's first byte, then 10 seconds for the whole of it.
boost::asio::awaitable<core::Result<std::optional<core::shared::ServerEvent>>>
read_event(quic::Stream& stream);

// Writes a whole frame, failing with `deadline_message` over the timeout when `limit` passes
// first.
boost::asio::awaitable<core::Status> write_frame(quic::Stream& stream,
                                                 const framing::shared_wire::Frame& frame,
                                                 std::chrono::milliseconds limit,
                                                 const char* deadline_message);

} // namespace shared_client
