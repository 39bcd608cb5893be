/*
 * Carries each call on a stream over to the strand of its connection, where the connection does
 * the work on the shared stream state. Calls with an answer go through `on_strand` and resume the
 * caller with the value the op completes with; `reset`, `stop` and `set_priority` are posted and
 * report nothing back. The queued lambdas hold their own shared pointers, so they stay valid when
 * the handle is moved from or destroyed meanwhile. A handle without state fails its strand
 * operations with "no stream" and skips the posted ones.
 */
#include "client/quic/stream.h"

#include <boost/asio/post.hpp>

#include "client/quic/connection_state.h"

namespace quic {
namespace asio = boost::asio;
using detail::OpPtr;

Stream::Stream(std::shared_ptr<detail::ConnectionState> connection,
               std::shared_ptr<detail::StreamState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

// Lets go of the stream held so far before taking the other's. Without the self check, `release()`
// would empty the very pointers about to be moved.
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = std::move(other.connection_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Stream::~Stream() { release(); }

// Moving the pointers into the lambda leaves `state_` null, so a second call, as from the
// destructor of a moved-from handle, returns at once.
void Stream::release() {
  if (!state_) return;
  // Copied first: the capture below empties `connection_`, through which the strand is reached.
  auto strand = connection_->strand();
  asio::post(strand, [c = std::move(connection_), s = std::move(state_)] { c->release(*s); });
}

int64_t Stream::id() const { return state_ ? state_->id : -1; }

namespace {

// Not a coroutine frame of its own around `on_strand`: GCC 12 mishandles temporaries inside
// co_await expressions, so the handles hand back the strand operation directly.
template <class T> asio::awaitable<T> failed(const char* message) { co_return core::Error(message); }

} // namespace

// Only the span is captured, so the memory behind it must stay valid while the read is pending.
asio::awaitable<core::Result<size_t>> Stream::read(std::span<uint8_t> into) {
  if (!state_) return failed<core::Result<size_t>>("no stream");
  return detail::on_strand<core::Result<size_t>>(
      connection_->strand(), [c = connection_, s = state_, into](OpPtr<core::Result<size_t>> op) {
        c->read(s, into, std::move(op));
      });
}

asio::awaitable<core::Result<size_t>> Stream::read_arrived(std::span<uint8_t> into) {
  if (!state_) return failed<core::Result<size_t>>("no stream");
  return detail::on_strand<core::Result<size_t>>(
      connection_->strand(), [c = connection_, s = state_, into](OpPtr<core::Result<size_t>> op) {
        c->read_arrived(s, into, std::move(op));
      });
}

// Reads until the span is full: for 10 bytes, a read of 4 leaves `subspan(4)` with 6 to go, and a
// 0 then gives "ended after 4 of 10 bytes". An empty span succeeds without reading. As a coroutine
// it uses `this` after each suspension, so the handle must outlive it.
asio::awaitable<core::Status> Stream::read_exact(std::span<uint8_t> into) {
  size_t done = 0;
  while (done < into.size()) {
    auto read_some = co_await read(into.subspan(done));
    if (!read_some) co_return std::move(read_some).error();
    size_t n = *read_some;
    if (n == 0) co_return core::make_error("the stream ended after {} of {} bytes", done, into.size());
    done += n;
  }
  co_return core::ok();
}

asio::awaitable<core::Status> Stream::write(std::span<const uint8_t> data) {
  if (!state_) return failed<core::Status>("no stream");
  return detail::on_strand<core::Status>(
      connection_->strand(), [c = connection_, s = state_, data](OpPtr<core::Status> op) {
        c->write(s, data, std::move(op));
      });
}

asio::awaitable<core::Result<size_t>> Stream::write_now(std::span<const uint8_t> data) {
  return write_now(nullptr, data);
}

// `owner` travels with the span, keeping what it holds alive until the connection takes it over;
// the lambda is `mutable` so that it can be moved on.
asio::awaitable<core::Result<size_t>> Stream::write_now(std::shared_ptr<const void> owner,
                                                        std::span<const uint8_t> data) {
  if (!state_) return failed<core::Result<size_t>>("no stream");
  return detail::on_strand<core::Result<size_t>>(
      connection_->strand(),
      [c = connection_, s = state_, data,
       owner = std::move(owner)](OpPtr<core::Result<size_t>> op) mutable {
        c->write_now(s, data, std::move(owner), std::move(op));
      });
}

asio::awaitable<core::Status> Stream::writable() {
  if (!state_) return failed<core::Status>("no stream");
  return detail::on_strand<core::Status>(
      connection_->strand(),
      [c = connection_, s = state_](OpPtr<core::Status> op) { c->wait_writable(s, std::move(op)); });
}

asio::awaitable<core::Status> Stream::acknowledged() {
  if (!state_) return failed<core::Status>("no stream");
  return detail::on_strand<core::Status>(
      connection_->strand(), [c = connection_, s = state_](OpPtr<core::Status> op) {
        c->wait_acknowledged(s, std::move(op));
      });
}

asio::awaitable<core::Status> Stream::finish() {
  if (!state_) return failed<core::Status>("no stream");
  return detail::on_strand<core::Status>(
      connection_->strand(),
      [c = connection_, s = state_](OpPtr<core::Status> op) { c->finish(s, std::move(op)); });
}

// Waits for the acknowledgement only once `finish()` has succeeded; its error is returned
// unchanged.
asio::awaitable<core::Status> Stream::finish_delivered() {
  auto finished = co_await finish();
  if (!finished.ok()) co_return finished;
  co_return co_await acknowledged();
}

// Read without a trip to the strand, as the counter is atomic; relaxed order means it says nothing
// about other state.
uint64_t Stream::delivered() const {
  return state_ ? state_->delivered.load(std::memory_order_relaxed) : 0;
}

// Returns before the reset has run, since a post never runs inside the call.
void Stream::reset(uint64_t code) {
  if (!state_) return;
  asio::post(connection_->strand(), [c = connection_, s = state_, code] { c->reset(*s, code); });
}

void Stream::stop(uint64_t code) {
  if (!state_) return;
  asio::post(connection_->strand(), [c = connection_, s = state_, code] { c->stop(*s, code); });
}

void Stream::set_priority(int priority) {
  if (!state_) return;
  asio::post(connection_->strand(),
             [c = connection_, s = state_, priority] { c->set_priority(*s, priority); });
}

} // namespace quic
