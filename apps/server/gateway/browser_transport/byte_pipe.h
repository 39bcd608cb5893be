#pragma once
// A one-way in-memory byte pipe with a fixed room: what carries a WebSocket browser's binary
// messages, back to back, to the session that reads them as one byte stream. The writer waits
// while the pipe is full, so a browser that sends faster than its session reads is held back.
//
//   auto [in, out] = make_pipe(65536);
//   co_await in.write(bytes);   // false once the reading side is gone
//   in.end();                   // the reader sees the bytes written, then the end
//   co_await out.read_some(place);

#include <cstddef>
#include <memory>
#include <utility>

#include "apps/server/gateway/browser_transport/browser_frames.h"

namespace gateway::browser_transport {

struct PipeState;

class PipeWriter {
public:
  explicit PipeWriter(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}
  PipeWriter(PipeWriter &&) noexcept = default;
  PipeWriter &operator=(PipeWriter &&) noexcept = default;
  // Ends the stream if not ended yet.
  ~PipeWriter();

  // Writes every byte, waiting for room; false when the reader has gone or the wait was
  // cancelled.
  boost::asio::awaitable<bool> write(std::span<const std::uint8_t> bytes);
  // The reader gets the bytes already written, then a clean end.
  void end();

private:
  std::shared_ptr<PipeState> state_;
};

class PipeReader final : public ByteReader {
public:
  explicit PipeReader(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}
  PipeReader(PipeReader &&) noexcept = default;
  ~PipeReader() override;

  boost::asio::awaitable<core::Result<std::size_t>> read_some(std::span<std::uint8_t> into) override;

private:
  std::shared_ptr<PipeState> state_;
};

std::pair<PipeWriter, PipeReader> make_pipe(std::size_t capacity);

} // namespace gateway::browser_transport
