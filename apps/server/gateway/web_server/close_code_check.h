#pragma once
// The layer under a browser's WebSocket that answers a Close frame carrying a status code no
// endpoint may send with 1002 (protocol error), as RFC 6455 asks, instead of echoing it.
//
// Beast fails the connection with 1002 itself for the codes below 3000 that are not defined, but
// takes every code from 5000 up as valid and echoes it. Its Close answer is four bytes of its
// own making (FIN and Close, length 2, the echoed code), written while it holds the stream's
// write side; once `refuse` was told the code (from the control callback, which runs before the
// answer is written), this layer writes those four bytes with 1002 in place of the code.
//
//   websocket::stream<CloseCodeCheck<tcp::socket>> ws(socket);
//   ws.control_callback([&](auto kind, auto) {
//     if (kind == websocket::frame_type::close && !allowed_close_code(ws.reason().code))
//       ws.next_layer().refuse(ws.reason().code);
//   });

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace gateway::web_server {

// Whether a peer may close with `code`: Beast checks the codes below 5000; none is defined above.
constexpr bool allowed_close_code(std::uint16_t code) { return code < 5000; }

template <class Next> class CloseCodeCheck {
public:
  using executor_type = typename Next::executor_type;

  explicit CloseCodeCheck(Next &next) : next_(next) {}

  executor_type get_executor() { return next_.get_executor(); }
  Next &next_layer() { return next_; }
  const Next &next_layer() const { return next_; }

  // The peer closed with `code`, which is not allowed: the Close answer is to say 1002.
  void refuse(std::uint16_t code) { refused_ = code; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers &buffers, Token &&token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers &buffers, Token &&token) {
    if (refused_ && is_echo(buffers)) {
      refused_.reset();
      return next_.async_write_some(boost::asio::buffer(kProtocolError),
                                    std::forward<Token>(token));
    }
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

private:
  // A server's Close frame with the status code 1002 and no reason (unmasked).
  static constexpr std::array<unsigned char, 4> kProtocolError{0x88, 0x02, 0x03, 0xea};

  template <class Buffers> bool is_echo(const Buffers &buffers) const {
    if (boost::asio::buffer_size(buffers) != kProtocolError.size()) return false;
    std::array<unsigned char, 4> bytes{};
    boost::asio::buffer_copy(boost::asio::buffer(bytes), buffers);
    return bytes[0] == 0x88 && bytes[1] == 0x02 &&
           (bytes[2] << 8 | bytes[3]) == static_cast<int>(*refused_);
  }

  Next &next_;
  std::optional<std::uint16_t> refused_;
};

// A WebSocket's closing handshake ends with the transport's own teardown.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CloseCodeCheck<Next> &stream,
                    Handler &&handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

} // namespace gateway::web_server
