/*
 * Sends and receives length-prefixed frames with descriptors attached over a blocking socket. The
 * sender passes descriptors along with the length and then writes the body; the receiver collects
 * descriptors while it reads the length, checks the announced size, and only then reads the body
 * in steps. Every receiving variant goes through one bounded reader, differing in whether the time
 * limit covers each read or the whole frame, and in whether the body is decoded afterwards.
 * Timeouts are set on the socket itself and stay there after a call.
 */
#include "apps/server/terminal_host/live_upgrade/descriptor_channel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace terminal_host::live_upgrade {
namespace {

constexpr std::size_t kControlSpace = 128; // CMSG_SPACE(28 * sizeof(int))
// A body is read in steps of at most this much, so a peer that announces a large frame and sends
// little does not make this process hold the whole announced size.
constexpr std::size_t kReadStep = 1u << 20;

core::Status set_timeout(int socket, int option, std::chrono::nanoseconds timeout) {
  timeval tv{};
  // A zero timeval means no timeout at all, so anything below a microsecond is raised to one: 500
  // ns becomes 1 µs, while 1.5 s becomes 1 s and 500000 µs.
  const auto micros = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  tv.tv_sec = micros / 1000000;
  tv.tv_usec = micros % 1000000;
  if (::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv) != 0 && errno != EINVAL) {
    return core::Error::from_errno(errno);
  }
  return core::ok();
}

// A stream socket may take only part of the data, so this loops until all is sent. An empty buffer
// succeeds without a call.
core::Status send_all(int socket, const char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return core::Error::from_errno(errno);
    }
    if (sent == 0) return core::Error("failed to write whole buffer");
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return core::ok();
}

} // namespace

void reserve_descriptors(std::size_t more) {
  DIR *listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return;
  std::size_t count = 0;
  while (::readdir(listing) != nullptr) ++count; // with "." and "..": a little more room
  // New descriptors take the lowest free numbers, so `more` of them stay below this one.
  std::size_t highest = count + more;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      highest >= limit.rlim_cur) {
    // F_DUPFD refuses a number at or above the soft limit, so the target is lowered to the last
    // one allowed: with a limit of 256, a wanted 520 becomes 255.
    highest = limit.rlim_cur > 0 ? static_cast<std::size_t>(limit.rlim_cur) - 1 : 0;
  }
  // Duplicating onto a number at or above `highest` makes the kernel grow the table to cover it;
  // the duplicate itself is not needed.
  const int placed = ::fcntl(::dirfd(listing), F_DUPFD_CLOEXEC, static_cast<int>(highest));
  if (placed >= 0) ::close(placed); // the table keeps its size
  ::closedir(listing);
}

core::Status send_frame(int socket, const Message &message, std::span<const int> descriptors) {
  const std::string body = TRY(encode(message));
  return send_encoded_frame(socket, body, descriptors);
}

core::Status send_encoded_frame(int socket, std::string_view body,
                                std::span<const int> descriptors) {
  // Both limits are checked before anything is written, so a frame refused here leaves the stream
  // usable.
  if (body.size() > kMaxFrameBody) return core::Error("live upgrade frame is too large");
  if (descriptors.size() > kMaxFrameDescriptors) {
    return core::Error("too many descriptors for one live upgrade frame");
  }
  TRY(set_timeout(socket, SO_SNDTIMEO, std::chrono::seconds(30)));

  const std::uint32_t size = static_cast<std::uint32_t>(body.size());
  // Highest byte first: a body of 300 bytes is announced as 00 00 01 2C.
  char length[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                    static_cast<char>(size >> 8), static_cast<char>(size)};
  iovec vector{length, sizeof length};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[kControlSpace] = {};
  if (!descriptors.empty()) {
    header.msg_control = control;
    // The buffer length counts the padding after the descriptors, while cmsg_len below does not.
    header.msg_controllen = CMSG_SPACE(descriptors.size() * sizeof(int));
    cmsghdr *cmsg = CMSG_FIRSTHDR(&header);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(descriptors.size() * sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), descriptors.data(), descriptors.size() * sizeof(int));
  }
  ssize_t sent;
  // An interrupted call has sent nothing, so repeating it cannot pass the descriptors twice.
  do {
    sent = ::sendmsg(socket, &header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return core::Error::from_errno(errno);
  if (sent == 0) return core::Error("failed to write whole buffer");
  // The descriptors left with the first byte, so the rest of a partly sent length goes out without
  // them.
  TRY(send_all(socket, length + sent, sizeof length - static_cast<std::size_t>(sent)));
  return send_all(socket, body.data(), body.size());
}

core::Result<ReceivedFrame> receive_frame(int socket, std::chrono::nanoseconds timeout) {
  RawFrame frame = TRY(receive_raw_frame(socket, timeout));
  return decode_frame(std::move(frame));
}

core::Result<ReceivedFrame> decode_frame(RawFrame frame) {
  Message message = TRY(decode(frame.body));
  return ReceivedFrame{std::move(message), std::move(frame.descriptors)};
}

namespace {

// Bounds the reads of one frame: each by the timeout set before the first, or, with `until`,
// all of them together, each read given only what is left.
struct FrameWait {
  std::optional<std::chrono::steady_clock::time_point> until;

  core::Status before_read(int socket) const {
    if (!until) return core::ok();
    // Recomputed before each read, so time spent on earlier reads is taken off; once none is left
    // the read is not tried and the error is the one a timed-out read gives.
    const auto left = *until - std::chrono::steady_clock::now();
    if (left.count() <= 0) return core::Error::from_errno(EAGAIN);
    return set_timeout(socket, SO_RCVTIMEO, left);
  }
};

core::Result<RawFrame> receive_bounded(int socket, std::chrono::nanoseconds timeout, bool whole) {
  if (timeout.count() <= 0) return core::Error("cannot set a 0 duration timeout");
  FrameWait wait;
  if (whole) {
    wait.until = std::chrono::steady_clock::now() + timeout;
  } else {
    TRY(set_timeout(socket, SO_RCVTIMEO, timeout));
  }

  // Owns each descriptor from the moment it arrives, so every early return below closes them.
  std::vector<storage::UniqueFd> descriptors;
  unsigned char length[4];
  std::size_t have = 0;
  while (have < sizeof length) {
    iovec vector{length + have, sizeof length - have};
    alignas(cmsghdr) char control[kControlSpace];
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    TRY(wait.before_read(socket));
    // Close-on-exec is set as the descriptors are installed, leaving no moment in which a process
    // started by another thread could inherit them.
    const ssize_t got = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
    if (got < 0) {
      if (errno == EINTR) continue;
      return core::Error::from_errno(errno);
    }
    for (cmsghdr *cmsg = CMSG_FIRSTHDR(&header); cmsg; cmsg = CMSG_NXTHDR(&header, cmsg)) {
      if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
      // Without its header, the message length is the size of the descriptor array: 8 bytes are
      // two descriptors.
      const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
        descriptors.emplace_back(fd);
      }
    }
    // Checked only after the descriptors that did arrive are owned; returning earlier would leak
    // them.
    if (header.msg_flags & MSG_CTRUNC) return core::Error("live upgrade descriptors were truncated");
    if (got == 0) return core::Error("the other daemon closed the upgrade channel");
    have += static_cast<std::size_t>(got);
  }
  // The bytes are unsigned, so one of 0x80 or more is not sign-extended into the higher bits.
  const std::size_t size = (std::size_t(length[0]) << 24) | (std::size_t(length[1]) << 16) |
                           (std::size_t(length[2]) << 8) | std::size_t(length[3]);
  if (size > kMaxFrameBody) return core::Error("live upgrade frame is too large");

  std::string body;
  while (body.size() < size) {
    const std::size_t at = body.size();
    // Grows only once the previous step is filled: a body of 2.5 MiB is read as 1, 1 and 0.5 MiB.
    // An empty body skips the loop.
    body.resize(at + std::min(kReadStep, size - at));
    std::size_t filled = at;
    while (filled < body.size()) {
      TRY(wait.before_read(socket));
      const ssize_t got = ::read(socket, body.data() + filled, body.size() - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        return core::Error::from_errno(errno);
      }
      if (got == 0) return core::Error("failed to fill whole buffer");
      filled += static_cast<std::size_t>(got);
    }
  }
  return RawFrame{std::move(body), std::move(descriptors)};
}

} // namespace

core::Result<RawFrame> receive_raw_frame(int socket, std::chrono::nanoseconds timeout) {
  return receive_bounded(socket, timeout, false);
}

core::Result<RawFrame> receive_raw_frame_within(int socket, std::chrono::nanoseconds limit) {
  return receive_bounded(socket, limit, true);
}

core::Result<ReceivedFrame> receive_frame_within(int socket, std::chrono::nanoseconds limit) {
  RawFrame frame = TRY(receive_raw_frame_within(socket, limit));
  return decode_frame(std::move(frame));
}

} // namespace terminal_host::live_upgrade
