/*
 * Turns each event into one packed wire frame and queues its bytes on unsent_, which passes them
 * to the QUIC stream through takes_. The sending methods differ in where the frame comes from:
 * send encodes afresh, while send_shared and send_framed ask a cell for the frame of this client's
 * variant and encode only when it has none. An event that fails to encode is reported as
 * unsendable before anything is queued, so callers can tell it from a transport failure. finish
 * drains the queue before it ends the stream.
 */
#include "apps/server/terminal_host/shared_server/native_writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

#include "core/events/session_events.h"

namespace terminal_host::shared_server {

namespace asio = boost::asio;
namespace wire = framing::shared_wire;
using namespace asio::experimental::awaitable_operators;
using core::shared::ServerEvent;

namespace {

// How long a finished stream waits for the peer's acknowledgement before the writer lets go of it.
constexpr std::chrono::seconds kFinishWait{5};

Chunk chunk_of(wire::Frame frame) {
  auto owner = std::make_shared<const wire::Frame>(std::move(frame));
  // The view is taken after the frame has moved to the heap, so it points into storage that the
  // Chunk keeps alive for as long as it is queued.
  const auto bytes = owner->bytes();
  return Chunk{std::move(owner), bytes};
}

Chunk chunk_of(FramedOnce::Frame frame) {
  // No bytes are copied here: connections that take the same frame from a cell queue the same
  // storage.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(frame->data()),
                                            frame->size());
  return Chunk{std::move(frame), bytes};
}

core::Result<std::string> bytes_of(core::Result<wire::Frame> frame) {
  if (!frame) return std::move(frame).error();
  const auto bytes = frame->bytes();
  return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

} // namespace

void NativeEventWriter::StreamTakes::when_ready(std::function<void()> wake) {
  // The wait holds the stream's state, not this object: it may end after the writer has gone.
  asio::co_spawn(executor_, stream_.writable(),
                 [wake = std::move(wake)](std::exception_ptr, core::Status) { wake(); });
}

NativeEventWriter::NativeEventWriter(quic::Stream &stream, asio::any_io_executor executor,
                                     bool binary_replicas, bool allow_raw,
                                     Unsent::Clock::duration stall)
    : unsent_(kSlowSnapshotConsumer, stall), stream_(stream), takes_(stream, std::move(executor)),
      binary_replicas_(binary_replicas), allow_raw_(allow_raw) {}

core::Result<wire::Frame> NativeEventWriter::encode(const ServerEvent &event) const {
  // Without the binary flag a Replica takes the JSON path below like other events.
  if (binary_replicas_) {
    if (const auto *replica = std::get_if<core::shared::event::Replica>(&event.value)) {
      return wire::encode_replica(*replica->value, allow_raw_);
    }
  }
  std::string json;
  json.reserve(128);
  ServerEvent::serialize_or_error(event, json);
  return wire::packed(json, 0, allow_raw_);
}

asio::awaitable<core::Status> NativeEventWriter::write(Chunk frame) {
  return unsent_.write(takes_, std::move(frame));
}

asio::awaitable<core::Status> NativeEventWriter::send(const ServerEvent &event) {
  auto frame = encode(event);
  if (!frame) co_return unsendable(frame.error());
  Chunk chunk = chunk_of(std::move(*frame));
  co_return co_await write(std::move(chunk));
}

asio::awaitable<core::Status> NativeEventWriter::send_shared(const SharedEvent &event) {
  // The variant keeps clients with different flags apart: binary replicas with raw frames is 1 + 2
  // = 3, binary replicas alone is 1.
  auto frame = event.frames->get_or_make(variant(), [&] { return bytes_of(encode(event.event)); });
  if (!frame) co_return unsendable(frame.error());
  Chunk chunk = chunk_of(std::move(*frame));
  co_return co_await write(std::move(chunk));
}

asio::awaitable<core::Result<std::size_t>> NativeEventWriter::send_framed(FramedOnce &frames,
                                                                          const MakeEvent &make) {
  // make runs only when the cell needs a frame for this variant, so a caller that must record what
  // was sent can't rely on it having run.
  auto frame = frames.get_or_make(variant(), [&]() -> core::Result<std::string> {
    auto event = make();
    if (!event) return std::move(event).error();
    return bytes_of(encode(*event));
  });
  if (!frame) co_return unsendable(frame.error());
  // Read before the frame is moved into the chunk.
  const std::size_t size = (*frame)->size();
  Chunk chunk = chunk_of(std::move(*frame));
  CO_TRY_AWAIT(write(std::move(chunk)));
  co_return size;
}

asio::awaitable<core::Status> NativeEventWriter::drain() { return unsent_.drain(takes_); }

asio::awaitable<core::Status> NativeEventWriter::finish() {
  CO_TRY_AWAIT(drain());
  // A peer that never acknowledges the end costs at most kFinishWait.
  asio::steady_timer timer(co_await asio::this_coro::executor, kFinishWait);
  // Index 0 means the stream finished first, and its failure is passed on; index 1 means the timer
  // won, which still counts as success.
  auto finished = co_await (stream_.finish_delivered() || timer.async_wait(asio::use_awaitable));
  if (finished.index() == 0) CO_TRY(std::get<0>(std::move(finished)));
  co_return core::ok();
}

} // namespace terminal_host::shared_server
