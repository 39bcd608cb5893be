#pragma once
// Live-upgrade messages over a connected Unix stream socket, one per frame, with the open
// descriptors that belong to them (listening and connected sockets, the daemon lock, PTY masters,
// process descriptors).
//
// A frame is a 4-byte big-endian body length, then the message as compact JSON. Descriptors ride
// as one SCM_RIGHTS control message on the first write of the length bytes, in the sender's
// order, at most 28 a frame. Both calls block; a failed one leaves the stream mid-frame, so the
// caller abandons the connection.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/server/terminal_host/live_upgrade/protocol.h"
#include "core/error/result.h"
#include "core/storage/unique_fd.h"

namespace terminal_host::live_upgrade {

// The largest body: a terminal at the hand-over's limits must fit, its 16 MiB checkpoint written
// with every byte escaped (six characters each) beside its title, pending input and the rest.
inline constexpr std::size_t kMaxFrameBody = 112u * 1024 * 1024;
inline constexpr std::size_t kMaxFrameDescriptors = 28;

struct ReceivedFrame {
  Message message;
  std::vector<storage::UniqueFd> descriptors; // close-on-exec, in the sender's order
};

// Writes one frame; the descriptors are lent (the receiver gets its own copies). Errors: the
// encoder's; "live upgrade frame is too large"; "too many descriptors for one live upgrade
// frame"; "failed to write whole buffer"; the system's (a vanished peer is EPIPE, never a
// signal). A send blocked for 30 s fails with the system's would-block error.
core::Status send_frame(int socket, const Message &message, std::span<const int> descriptors = {});
// The same with the body already encoded, so that bodies can be encoded away from the writer.
core::Status send_encoded_frame(int socket, std::string_view body,
                                std::span<const int> descriptors = {});

// Reads one frame; `timeout` bounds each read. Errors: "cannot set a 0 duration timeout"; "the
// other daemon closed the upgrade channel" (end before or within the length); "live upgrade frame
// is too large"; "live upgrade descriptors were truncated"; "failed to fill whole buffer" (end
// within the body); the decoder's; the system's (would-block on a timeout). Every descriptor
// received before a failure is closed.
core::Result<ReceivedFrame> receive_frame(int socket, std::chrono::nanoseconds timeout);
// The same, but `limit` bounds the whole frame: a peer that trickles its bytes, each in time for
// the next read, is given up once the limit has passed (the system's would-block error).
core::Result<ReceivedFrame> receive_frame_within(int socket, std::chrono::nanoseconds limit);

// Makes room in this process's descriptor table for `more` descriptors beyond those open now.
// A hand-over opens hundreds (each terminal's duplicates, each received descriptor), and growing
// the table of a process with several threads waits until every processor has passed a quiescent
// point, tens of milliseconds on a busy machine and once per doubling, with every thread that
// opens a descriptor meanwhile stopped behind it. Called before the clients' wait begins, the
// table grows once there. Best effort: when the limit refuses, the table grows as before.
void reserve_descriptors(std::size_t more);
// The descriptors a hand-over of `terminals` terminals and `pipes` pipe runs opens in either
// daemon: each terminal's PTY and process, up to four of each run, and some to spare.
constexpr std::size_t handover_descriptors(std::size_t terminals, std::size_t pipes) {
  return 2 * terminals + 4 * pipes + 64;
}

// One frame as it arrived, its body not decoded yet: decoding, the costly part of a large frame,
// can then run elsewhere while the next frame is read.
struct RawFrame {
  std::string body;
  std::vector<storage::UniqueFd> descriptors; // close-on-exec, in the sender's order
};
// receive_frame without the decoding (and without the decoder's errors).
core::Result<RawFrame> receive_raw_frame(int socket, std::chrono::nanoseconds timeout);
// receive_frame_within without the decoding.
core::Result<RawFrame> receive_raw_frame_within(int socket, std::chrono::nanoseconds limit);
// The message of a raw frame, with its descriptors. Errors: the decoder's (the descriptors close).
core::Result<ReceivedFrame> decode_frame(RawFrame frame);

} // namespace terminal_host::live_upgrade
