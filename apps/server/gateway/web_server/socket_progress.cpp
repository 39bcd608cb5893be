#include "apps/server/gateway/web_server/socket_progress.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>

namespace gateway::web_server {
namespace {

// The C library's `tcp_info` ends before the count of acknowledged bytes; the system's goes on,
// only ever growing at its end, with these fields.
struct TcpInfo {
  tcp_info known;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
};

} // namespace

std::optional<std::uint64_t> bytes_acknowledged(int fd) {
  TcpInfo info{};
  socklen_t size = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(TcpInfo, bytes_acked) + sizeof info.bytes_acked) {
    return std::nullopt;
  }
  return info.bytes_acked;
}

} // namespace gateway::web_server
