#pragma once
// The event writer of native clients: protocol frames on the send side of a QUIC stream, through
// the write-behind queue. A client that asked for binary replica frames gets Replica events as
// binary bodies; a client on this machine gets small frames uncompressed.
//
//   NativeEventWriter writer(stream, hello.raw_frames, link.loopback);
//   CO_TRY_AWAIT(writer.send(event));

#include "apps/server/terminal_host/shared_server/event_writer.h"
#include "client/framing/shared_wire.h"
#include "client/quic/stream.h"

namespace terminal_host::shared_server {

// The drain message of native writers.
inline constexpr std::string_view kSlowSnapshotConsumer = "slow snapshot consumer";

class NativeEventWriter final : public EventWriter {
public:
  NativeEventWriter(quic::Stream &stream, boost::asio::any_io_executor executor,
                    bool binary_replicas, bool allow_raw,
                    Unsent::Clock::duration stall = kSlowConsumer);

  boost::asio::awaitable<core::Status> send(const core::shared::ServerEvent &event) override;
  boost::asio::awaitable<core::Status> send_shared(const SharedEvent &event) override;
  boost::asio::awaitable<core::Result<std::size_t>> send_framed(FramedOnce &frames,
                                                                const MakeEvent &make) override;
  boost::asio::awaitable<core::Status> poll_write() override { return unsent_.poll_write(takes_); }
  void when_ready(std::function<void()> wake) override { takes_.when_ready(std::move(wake)); }
  boost::asio::awaitable<core::Status> drain() override;
  boost::asio::awaitable<core::Status> finish() override;
  const Unsent &unsent() const override { return unsent_; }

  // 0 to 3: binary replicas + 2 × small frames uncompressed.
  std::size_t variant() const { return (binary_replicas_ ? 1 : 0) + (allow_raw_ ? 2 : 0); }
  // The frame of one event as this client reads it.
  core::Result<framing::shared_wire::Frame> encode(const core::shared::ServerEvent &event) const;

private:
  class StreamTakes final : public Takes {
  public:
    StreamTakes(quic::Stream &stream, boost::asio::any_io_executor executor)
        : stream_(stream), executor_(std::move(executor)) {}
    boost::asio::awaitable<core::Result<std::size_t>>
    take(std::span<const std::uint8_t> bytes) override {
      return stream_.write_now(bytes);
    }
    boost::asio::awaitable<core::Result<std::size_t>> take_shared(const Chunk &frame) override {
      return stream_.write_now(frame.owner, frame.bytes);
    }
    void when_ready(std::function<void()> wake) override;

  private:
    quic::Stream &stream_;
    boost::asio::any_io_executor executor_;
  };

  boost::asio::awaitable<core::Status> write(Chunk frame);

  Unsent unsent_;
  quic::Stream &stream_;
  StreamTakes takes_;
  bool binary_replicas_;
  bool allow_raw_;
};

} // namespace terminal_host::shared_server
