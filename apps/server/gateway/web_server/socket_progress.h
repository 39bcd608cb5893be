#pragma once
// How many bytes the peer of a TCP connection has acknowledged: what a WebSocket writer sees of a
// browser taking what it wrote, while a message is still being written or waits in the system's
// buffers for a browser on a slow link.

#include <cstdint>
#include <optional>

namespace gateway::web_server {

// The bytes the peer of the connected TCP socket `fd` has acknowledged so far; none when the
// system does not say (a closed socket).
std::optional<std::uint64_t> bytes_acknowledged(int fd);

} // namespace gateway::web_server
