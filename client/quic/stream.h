#pragma once
// One bidirectional QUIC stream as an asynchronous byte stream.
//
// Reads hand back credit to the peer as the application consumes bytes, so a reader that stops
// holds the peer back by flow control. Writes copy into the connection's bounded send window (or,
// for shared immutable bytes, keep them by reference) and wait while it is full. One read and one
// write may be pending at a time; read and write may run at once (from different coroutines).
// Dropping the handle resets whatever half the application left unfinished.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>

#include "core/error/result.h"

namespace quic {

namespace detail {
class ConnectionState;
struct StreamState;
} // namespace detail

class Stream {
public:
  Stream() = default;
  Stream(std::shared_ptr<detail::ConnectionState> connection,
         std::shared_ptr<detail::StreamState> state);
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();

  explicit operator bool() const { return state_ != nullptr; }
  int64_t id() const;

  // Reads up to `into.size()` bytes, waiting for at least one; 0 means the peer finished the
  // stream. Fails when the peer reset it or the connection closed.
  boost::asio::awaitable<core::Result<size_t>> read(std::span<uint8_t> into);
  // Reads up to `into.size()` of the bytes that have arrived, never waiting: 0 when none has (the
  // stream's end and its errors are left to read()). Not to be mixed with a pending read().
  boost::asio::awaitable<core::Result<size_t>> read_arrived(std::span<uint8_t> into);
  // Reads exactly `into.size()` bytes; an end before that is an error.
  boost::asio::awaitable<core::Status> read_exact(std::span<uint8_t> into);
  // Queues all of `data`, waiting for room in the send window as needed.
  boost::asio::awaitable<core::Status> write(std::span<const uint8_t> data);
  // Queues as much of `data` as the send window takes at once, never waiting for the peer; the
  // number of bytes taken (0 when the window is full). Not to be mixed with a pending write().
  boost::asio::awaitable<core::Result<size_t>> write_now(std::span<const uint8_t> data);
  // The same for bytes that `owner` keeps alive and that never change: the stream may keep a
  // reference to them until the peer acknowledges them instead of copying them (a frame encoded
  // once and queued on many connections costs no copy per connection).
  boost::asio::awaitable<core::Result<size_t>> write_now(std::shared_ptr<const void> owner,
                                                         std::span<const uint8_t> data);
  // Waits until write_now() can take at least one byte; cancelling the wait loses nothing. Fails
  // when the stream can no longer send.
  boost::asio::awaitable<core::Status> writable();
  // Ends the sending half after the queued bytes.
  boost::asio::awaitable<core::Status> finish();
  // Waits until the peer has acknowledged every byte queued so far, so that closing the
  // connection afterwards loses none of them. Fails when the stream or connection ended first.
  boost::asio::awaitable<core::Status> acknowledged();
  // finish() and then acknowledged(): ends the sending half and waits until the peer has all of
  // it, so that a close of the connection that follows throws nothing away (the last answers of
  // a peer that ended its commands).
  boost::asio::awaitable<core::Status> finish_delivered();

  // How many bytes of the stream the peer has acknowledged so far; callable from any thread.
  uint64_t delivered() const;

  // Abandons the sending half with an application code (RESET_STREAM).
  void reset(uint64_t code);
  // Abandons the receiving half with an application code (STOP_SENDING).
  void stop(uint64_t code);
  // Streams of higher priority send first; equal ones share the path fairly. Default 0.
  void set_priority(int priority);

private:
  void release();

  std::shared_ptr<detail::ConnectionState> connection_;
  std::shared_ptr<detail::StreamState> state_;
};

} // namespace quic
