/*
 * Tells the process's supervisor about state changes, and works out from the environment whether a
 * live upgrade has to be refused. Both entry points read the environment again at each call and
 * keep nothing between calls. A notice goes through `send_state`, which builds the socket address
 * by hand and returns the failure that its caller turns into a log line.
 */
#include "apps/server/terminal_host/daemon/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/storage/unique_fd.h"
#include "core/error/result.h"
#include "core/log/log.h"

namespace terminal_host::daemon {
namespace {

const core::log::Target kServiceLog("server");

core::Status send_state(const std::string &socket_path, std::string_view state) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Refusing an equal size leaves one byte of the zeroed array as the terminator: with 108 bytes,
  // a path of 107 characters passes and one of 108 is refused.
  if (socket_path.size() >= sizeof(address.sun_path)) {
    return core::Error("NOTIFY_SOCKET names a path too long for a socket address");
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  // An abstract name is delimited by the length alone, so a counted trailing NUL would name a
  // different socket. "@abc" counts 4 bytes after the offset, "/run/n" counts 6 and its NUL. The
  // text must not be empty here, which the caller ensures.
  if (socket_path.front() == '@') {
    address.sun_path[0] = '\0';
  } else {
    length += 1; // the terminating NUL of a path
  }
  storage::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return core::Error::from_errno(errno);
  if (::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&address), length) < 0) {
    return core::Error::from_errno(errno);
  }
  return core::ok();
}

} // namespace

void notify_service_manager(std::string_view state) {
  const char *socket_path = std::getenv("NOTIFY_SOCKET");
  if (socket_path == nullptr || *socket_path == '\0') return;
  const core::Status sent = send_state(socket_path, state);
  if (!sent) {
    kServiceLog.warn("notify the service manager error=\"{}\" state=\"{}\"", sent.error().message(),
              state);
  }
}

std::optional<std::string> blocked_by_service_manager() {
  if (std::getenv("NOTIFY_SOCKET") != nullptr) return std::nullopt;
  const char *exec_pid = std::getenv("SYSTEMD_EXEC_PID");
  if (exec_pid == nullptr) return std::nullopt;
  std::string_view digits(exec_pid);
  // `from_chars` accepts no plus sign, so "+42" is read as 42 only after this step.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Comparing `end` rejects trailing text such as "42x", and a number beyond 32 bits arrives as an
  // error.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  // Child processes inherit the variable, so its presence proves nothing: only a match with our
  // own PID makes this the main process.
  if (pid != static_cast<std::uint32_t>(::getpid())) return std::nullopt;
  return std::string(
      "this daemon is the main process of a systemd service that is not Type=notify; systemd "
      "would end every shell when it exits. Set Type=notify in the unit and restart the service "
      "once, then live upgrades keep the shells");
}

} // namespace terminal_host::daemon
