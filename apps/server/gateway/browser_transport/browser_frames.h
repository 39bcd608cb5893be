#pragma once
// How a browser session reads and writes its one byte stream (a WebTransport stream, or the pipe
// the gateway fills from a WebSocket's binary messages).
//
// Inbound, `read_json_frame` reads a 4-byte big-endian length (1 to the limit, no flag bits) and
// that many bytes of JSON. An idle browser may stay silent between frames for as long as it
// likes; once a frame's first byte has come, the rest must follow within 10 s.
//
// Outbound, `BrowserEventWriter` encodes events with `browser_frame` (a binary replica body under
// bit 30 when the browser accepts those, compact JSON otherwise; raw deflate under bit 31 when the
// browser accepts it and it pays) and queues them on the write-behind queue:
//
//   BrowserEventWriter writer(sink, sink, {.deflate = hello.deflate}, hello.raw_frames);
//   CO_TRY_AWAIT(writer.send(welcome));   // never waits for the browser
//   co_await writer.finish();             // drains (5 s without progress fails), then ends
//
// Events many windows receive (catalog, workspace, a terminal's replica frames) are encoded once
// per browser framing variant and the same bytes queued by every browser of that variant, beside
// the native windows' variants in the same cells.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/server/terminal_host/shared_server/event_writer.h"
#include "client/framing/browser_frames.h"
#include "core/commands/client_command.h"
#include "core/error/result.h"
#include "core/events/server_event.h"
#include "core/shared/tunnel.h"

namespace gateway::browser_transport {

using core::shared::ClientCommand;
using core::shared::ConnectRequest;
using core::shared::ServerEvent;
using framing::browser_frames::Framing;
using terminal_host::shared_server::Chunk;
using terminal_host::shared_server::Takes;

// The largest frame body a browser may send.
inline constexpr std::size_t kBrowserFrameLimit = 524288;
// The largest body the host sends a browser, before compression.
inline constexpr std::size_t kBrowserBodyLimit = 16777216;
// How long the rest of a frame may take after its first byte.
inline constexpr std::chrono::seconds kBrowserFrameDeadline{10};
// The drain message of every browser writer.
inline constexpr std::string_view kSlowBrowser = "slow browser snapshot consumer";
// How long an orderly end of the stream may take.
inline constexpr std::chrono::seconds kFinishDeadline{5};

// The receiving side of a browser stream.
class ByteReader {
public:
  virtual ~ByteReader() = default;
  // Up to `into.size()` bytes, waiting for at least one: their count, 0 at a clean end.
  virtual boost::asio::awaitable<core::Result<std::size_t>> read_some(std::span<std::uint8_t> into) = 0;
};

// The sending side's orderly end.
class FrameSink {
public:
  virtual ~FrameSink() = default;
  // Ends the stream so that the browser sees a clean end.
  virtual boost::asio::awaitable<core::Status> finish() = 0;
  // Waits until the bytes the queue handed over have left, failing with the queue's message at
  // `deadline`, or `stall` after the stream last passed some of them on when that is later;
  // nothing to wait for on a stream that takes bytes only when it has room.
  virtual boost::asio::awaitable<core::Status>
  settle(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::duration stall) {
    (void)deadline;
    (void)stall;
    co_return core::ok();
  }
};

// One frame's decoded body; none when the stream ended before the frame's first byte.
boost::asio::awaitable<core::Result<std::optional<std::string>>>
read_frame_body(ByteReader &reader, std::size_t limit = kBrowserFrameLimit,
                std::chrono::steady_clock::duration deadline = kBrowserFrameDeadline);

template <class T> core::Result<T> decode_browser_message(std::string_view body);
template <> core::Result<ClientCommand> decode_browser_message<ClientCommand>(std::string_view body);
template <>
core::Result<ConnectRequest> decode_browser_message<ConnectRequest>(std::string_view body);

// One whole frame read and decoded as T ("invalid browser terminal message" over the decoder's
// message); none at a clean end before the frame.
template <class T>
boost::asio::awaitable<core::Result<std::optional<T>>>
read_json_frame(ByteReader &reader, std::size_t limit = kBrowserFrameLimit) {
  auto read = co_await read_frame_body(reader, limit);
  if (!read.ok()) co_return std::move(read).error();
  if (!*read) co_return core::Result<std::optional<T>>(std::nullopt);
  auto decoded = decode_browser_message<T>(**read);
  if (!decoded.ok()) co_return std::move(decoded).error();
  co_return core::Result<std::optional<T>>(std::move(decoded).value());
}

// A browser stream's commands as the reader of shared_server's read_commands: a frame's body,
// then the command it decodes to.
struct BrowserCommands {
  ByteReader &reader;
  boost::asio::awaitable<core::Result<std::optional<std::string>>> next() {
    return read_frame_body(reader);
  }
  static core::Result<ClientCommand> decode(std::string_view body) {
    return decode_browser_message<ClientCommand>(body);
  }
};

// One complete outbound frame of `event`.
core::Result<std::string> browser_frame(Framing framing, bool binary_replicas,
                                        const ServerEvent &event);

class BrowserEventWriter final : public terminal_host::shared_server::EventWriter {
public:
  BrowserEventWriter(Takes &takes, FrameSink &sink, Framing framing, bool binary_replicas,
                     std::chrono::steady_clock::duration stall = terminal_host::shared_server::kSlowConsumer);

  // Queues one encoded frame and writes what the stream takes now.
  boost::asio::awaitable<core::Status> write(std::string frame);

  boost::asio::awaitable<core::Status> send(const ServerEvent &event) override;
  boost::asio::awaitable<core::Status>
  send_shared(const terminal_host::shared_server::SharedEvent &event) override;
  boost::asio::awaitable<core::Result<std::size_t>>
  send_framed(terminal_host::shared_server::FramedOnce &frames,
              const terminal_host::shared_server::MakeEvent &make) override;
  boost::asio::awaitable<core::Status> poll_write() override { return unsent_.poll_write(takes_); }
  void when_ready(std::function<void()> wake) override { takes_.when_ready(std::move(wake)); }
  boost::asio::awaitable<core::Status> drain() override;
  boost::asio::awaitable<core::Status> finish() override;
  const terminal_host::shared_server::Unsent &unsent() const override { return unsent_; }

  Framing framing() const { return framing_; }
  bool binary_replicas() const { return binary_replicas_; }
  // 4 to 7: 4 + 2 × binary replicas + deflate (0 to 3 are the native writers').
  std::size_t variant() const {
    return 4 + (binary_replicas_ ? 2 : 0) + (framing_.deflate ? 1 : 0);
  }

private:
  boost::asio::awaitable<core::Status> write_shared(terminal_host::shared_server::FramedOnce::Frame frame);

  terminal_host::shared_server::Unsent unsent_;
  Takes &takes_;
  FrameSink &sink_;
  Framing framing_;
  bool binary_replicas_;
};

} // namespace gateway::browser_transport
