#pragma once
// A port tunnel: a stream whose first command named a TCP port of the host's own loopback. The
// host connects there, answers TunnelOpened or TunnelRefused, then copies bytes both ways until
// both directions have ended. Only loopback addresses are ever connected to.

#include <boost/asio/awaitable.hpp>

#include "client/quic/stream.h"
#include "core/error/result.h"
#include "core/shared/tunnel.h"

namespace terminal_host::shared_server::tunnel {

// A refused tunnel is a success: the refusal is told to the client, not raised.
boost::asio::awaitable<core::Status> serve(quic::Stream stream, core::shared::TunnelTarget target);

} // namespace terminal_host::shared_server::tunnel
