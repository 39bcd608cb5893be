#pragma once
// Native frames of the shared-terminal protocol on QUIC streams.
//
// A frame is a 4-byte big-endian header (flag bits ORed with the payload length) followed by a
// payload that is exactly one zstd frame. The payload decompresses to a message's compact JSON or,
// under kReplicaFlag, to a binary replica body. Small messages to a peer on this machine travel in
// a raw-block zstd frame, which costs 12 bytes and no compressor call.
//
// Reading is split in two: FrameDecoder is an incremental decoder (feed bytes, take frames) that
// works over any byte source and takes the clock as an argument, so the per-frame deadline can be
// driven by a test; read_frame() is the Asio coroutine over any async read stream.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"
#include "core/json/json.h"
#include "core/shared/replica_frame.h"

namespace framing::shared_wire {

inline constexpr std::uint32_t kReplicaFlag = 0x40000000;
inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kRawBlockOverhead = 12;
// A message of at most this many bytes skips compression when the raw switch is on.
inline constexpr std::size_t kRawBlockThreshold = 2048;
inline constexpr std::size_t kMaxMessage = 16u << 20;
inline constexpr std::size_t kMaxCompressed = 4u << 20;
inline constexpr std::chrono::seconds kFrameDeadline{10};

// One written frame, header and payload in a single immutable allocation; copies share it, so an
// encoded event can be handed to many connections.
class Frame {
public:
  Frame() = default;

  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  std::uint32_t header() const;
  std::span<const std::uint8_t> payload() const { return bytes().subspan(kHeaderSize); }

private:
  friend core::Result<Frame> packed(std::string_view, std::uint32_t, bool);
  // An uninitialised frame of `size` bytes for the packer to fill.
  static std::pair<Frame, std::uint8_t*> allocate(std::size_t size);

  std::shared_ptr<const std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Packs a message into a frame: a raw-block payload when `raw` is on and the message is small,
// otherwise zstd at level 1. `flags` is ORed into the header unchanged (0 or kReplicaFlag).
core::Result<Frame> packed(std::string_view message, std::uint32_t flags, bool raw);

// Frees the calling thread's compression context and scratch buffer, which keep what the largest
// frame it packed needed (a megabyte and more for a screen of long links), and its decompression
// context; its next frame makes them again.
void give_back_codecs();
// The same, when the thread keeps them and has used none of them for `unused`; else its scratch
// buffer alone, when it is large and no frame needed that much of it for `unused`. Whether it
// gave anything back.
bool give_back_codecs_unused_for(std::chrono::steady_clock::duration unused);
// What the calling thread's frame codecs hold: the contexts and the scratch buffer's capacity.
std::size_t codecs_bytes();

// Packs a message's compact JSON (a command, an event) with flags 0.
template <class Message> core::Result<Frame> encode_json(const Message& message, bool raw) {
  std::string json;
  json.reserve(128);
  if (core::Status written = core::json::append(json, message); !written.ok()) {
    return std::move(written).error().context("encode shared terminal frame");
  }
  return packed(json, 0, raw);
}

// Packs a replica update's binary body under kReplicaFlag.
core::Result<Frame> encode_replica(const core::shared::replication::ReplicaFrame& frame, bool raw);

// Reads the one JSON message of a decompressed frame.
template <class Message> core::Result<Message> parse_message(std::string_view bytes) {
  return core::json::parse<Message>(bytes).context("invalid shared terminal message");
}

// Reads the replica update of a frame that carried kReplicaFlag.
inline core::Result<core::shared::replication::ReplicaFrame> replica(std::string body) {
  return core::shared::replication::ReplicaFrame::from_body(std::move(body));
}

// Decompresses a payload that must be exactly one zstd data frame, refusing content above
// `limit` bytes before it is produced.
core::Result<std::string> decompress_frame(std::string_view payload, std::size_t limit);

// Whether a peer is on this machine; decides a connection's raw switch.
struct Link {
  bool loopback = false;

  static Link to(const boost::asio::ip::address& peer);
};

// What one kind of reader accepts.
struct ReaderLimits {
  std::size_t max_payload;
  std::size_t max_decompressed;
  std::uint32_t accepted_flags;
};
// The host reading commands.
inline constexpr ReaderLimits kCommandLimits{512u << 10, 512u << 10, 0};
// A client reading events.
inline constexpr ReaderLimits kEventLimits{4u << 20, 16u << 20, kReplicaFlag};

// One frame read and decompressed.
struct DecodedFrame {
  std::uint32_t flags = 0;
  std::string message;

  bool is_replica() const { return (flags & kReplicaFlag) != 0; }
};

// Incremental frame decoder. Bytes go in through feed() (or prepare()/commit() to read straight
// into the decoder's buffer); once ready(), take() yields the decompressed frame and the decoder
// waits for the next one. The payload buffer grows as bytes arrive, so a header that merely
// claims a large payload costs no memory. An error discards the frame in progress.
class FrameDecoder {
public:
  using Clock = std::chrono::steady_clock;

  explicit FrameDecoder(ReaderLimits limits, Clock::duration deadline = kFrameDeadline)
      : limits_(limits), deadline_(deadline) {}

  // No frame has begun: a stream may end here cleanly.
  bool idle() const { return state_ == State::Header && header_filled_ == 0; }
  bool ready() const { return state_ == State::Ready; }
  // Bytes still missing from the current header or payload (1 before a frame begins).
  std::size_t wanted() const;
  // When the frame in progress must be complete; meaningful unless idle().
  Clock::time_point deadline() const { return started_ + deadline_; }
  // Memory held for the frame in progress.
  std::size_t buffered() const { return payload_.capacity(); }

  // A writable place for at most `max` of the wanted bytes; commit() how many were written.
  std::span<std::uint8_t> prepare(std::size_t max);
  core::Status commit(std::size_t count, Clock::time_point now);
  // Copies as many bytes as the current frame needs; returns how many were consumed. Stops at
  // the end of a frame so the caller can take() it.
  core::Result<std::size_t> feed(std::span<const std::uint8_t> bytes, Clock::time_point now);
  core::Result<std::size_t> feed(std::string_view bytes, Clock::time_point now);
  // Fails with the deadline error when a frame has begun and `now` is past its deadline.
  core::Status check_deadline(Clock::time_point now);
  // Decompresses the complete frame; the decoder is then idle again.
  core::Result<DecodedFrame> take();

  // The stream ended: fine between frames, otherwise the truncation error of where it stopped.
  core::Status end_of_stream();
  // The stream failed with `cause`: returned unchanged between frames, otherwise with the
  // truncation context of where it stopped.
  core::Error stream_failed(core::Error cause);

private:
  enum class State { Header, Payload, Ready };

  core::Status fail(core::Error error);
  void reset();

  ReaderLimits limits_;
  Clock::duration deadline_;
  State state_ = State::Header;
  std::array<std::uint8_t, kHeaderSize> header_{};
  std::size_t header_filled_ = 0;
  std::uint32_t flags_ = 0;
  std::size_t length_ = 0;
  std::size_t filled_ = 0;
  std::vector<std::uint8_t> payload_;
  Clock::time_point started_{};
};

} // namespace framing::shared_wire
