/*
 * Forwards each operation to the shared ConnectionState by running it on that state's strand,
 * which serialises it with packet input and timers. Waiting calls hand over an op that the state
 * completes at once or queues until its event or the close; close and set_receive_window are
 * posted and return without a result. The last three accessors read the state directly, off the
 * strand. A default-constructed Connection has no state, so test it before any call.
 */
#include "client/quic/connection.h"

#include <boost/asio/post.hpp>

#include "client/quic/connection_state.h"

namespace quic {
namespace asio = boost::asio;
using detail::OpPtr;

// close_on_drop_ holds a null pointer but still runs its deleter when the last copy goes. The
// deleter may run on any thread, hence the post, and its captured state stays alive until then.
// After an earlier close it changes nothing.
Connection::Connection(std::shared_ptr<detail::ConnectionState> state)
    : state_(state), close_on_drop_(nullptr, [state](void*) {
        asio::post(state->strand(), [state] {
          state->close({.origin = CloseInfo::Origin::Local, .application = true, .code = 0});
        });
      }) {}

asio::awaitable<core::Status> Connection::handshake() {
  return detail::on_strand<core::Status>(
      state_->strand(),
      [state = state_](OpPtr<core::Status> op) { state->wait_handshake(std::move(op)); });
}

asio::awaitable<core::Result<Stream>> Connection::open_stream() {
  return detail::on_strand<core::Result<Stream>>(
      state_->strand(),
      [state = state_](OpPtr<core::Result<Stream>> op) { state->open_stream(std::move(op)); });
}

asio::awaitable<core::Result<Stream>> Connection::accept_stream() {
  return detail::on_strand<core::Result<Stream>>(
      state_->strand(),
      [state = state_](OpPtr<core::Result<Stream>> op) { state->accept_stream(std::move(op)); });
}

asio::awaitable<core::Result<Stream>> Connection::open_uni_stream() {
  return detail::on_strand<core::Result<Stream>>(
      state_->strand(),
      [state = state_](OpPtr<core::Result<Stream>> op) { state->open_uni_stream(std::move(op)); });
}

asio::awaitable<core::Result<Stream>> Connection::accept_uni_stream() {
  return detail::on_strand<core::Result<Stream>>(
      state_->strand(),
      [state = state_](OpPtr<core::Result<Stream>> op) { state->accept_uni_stream(std::move(op)); });
}

asio::awaitable<core::Result<std::vector<uint8_t>>> Connection::receive_datagram() {
  return detail::on_strand<core::Result<std::vector<uint8_t>>>(
      state_->strand(), [state = state_](OpPtr<core::Result<std::vector<uint8_t>>> op) {
        state->receive_datagram(std::move(op));
      });
}

void Connection::close(uint64_t code, std::string reason) {
  asio::post(state_->strand(), [state = state_, code, reason = std::move(reason)] {
    state->close(
        {.origin = CloseInfo::Origin::Local, .application = true, .code = code, .reason = reason});
  });
}

// With 100 KiB read and 228 KiB granted, a 64 KiB window sets the limit at 164 KiB, so no credit
// is added until reads pass 164 KiB.
void Connection::set_receive_window(uint64_t bytes) {
  asio::post(state_->strand(), [state = state_, bytes] { state->set_receive_window(bytes); });
}

asio::awaitable<CloseInfo> Connection::closed() {
  return detail::on_strand<CloseInfo>(
      state_->strand(), [state = state_](OpPtr<CloseInfo> op) { state->wait_closed(std::move(op)); });
}

asio::awaitable<std::optional<CloseInfo>> Connection::close_info() {
  return detail::on_strand<std::optional<CloseInfo>>(
      state_->strand(),
      [state = state_](OpPtr<std::optional<CloseInfo>> op) { op->complete(state->close_info()); });
}

asio::awaitable<uint64_t> Connection::timer_wakeups() {
  return detail::on_strand<uint64_t>(
      state_->strand(),
      [state = state_](OpPtr<uint64_t> op) { op->complete(state->timer_wakeups()); });
}

asio::ip::udp::endpoint Connection::remote_address() const { return state_->remote(); }

std::chrono::milliseconds Connection::keep_alive() const { return state_->keep_alive(); }

// The list is filled on the strand just before handshake waiters complete, so await handshake()
// first. The reference points into the state and must not outlive it.
const std::vector<std::vector<uint8_t>>& Connection::peer_certificates() const {
  return state_->peer_certificates();
}

} // namespace quic
