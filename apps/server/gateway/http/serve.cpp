#include "apps/server/gateway/http/serve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "apps/server/gateway/http/extract.h"
#include "apps/server/gateway/http/task_tracker.h"

namespace gateway::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using core::async::CancellationToken;

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kTlsGrace = std::chrono::seconds(2);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr auto kLinger = std::chrono::seconds(2);
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The peer's address as requests record it: an IPv4 peer of a dual-stack listener as IPv4.
asio::ip::address plain_address(const asio::ip::address &address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// The connections one listener holds, in all and per peer address. Connections end on their own
// strands, so the counts sit behind a mutex.
class Occupancy {
public:
  class Slot {
  public:
    Slot(std::shared_ptr<Occupancy> owner, asio::ip::address peer)
        : owner_(std::move(owner)), peer_(std::move(peer)) {}
    Slot(Slot &&) = default;
    Slot &operator=(Slot &&) = default;
    ~Slot() {
      if (owner_) owner_->leave(peer_);
    }

  private:
    std::shared_ptr<Occupancy> owner_;
    asio::ip::address peer_;
  };

  explicit Occupancy(const ConnectionLimits &limits)
      : total_limit_(limits.connections), peer_limit_(limits.connections_per_peer) {}

  // A slot for a connection of the peer, or none when the listener or the peer holds its share.
  static std::optional<Slot> enter(const std::shared_ptr<Occupancy> &self,
                                   const asio::ip::address &peer) {
    {
      std::lock_guard lock(self->mutex_);
      if (self->total_ >= self->total_limit_) return std::nullopt;
      std::size_t &held = self->per_peer_[peer];
      if (held >= self->peer_limit_) return std::nullopt;
      ++held;
      ++self->total_;
    }
    return Slot(self, peer);
  }

private:
  void leave(const asio::ip::address &peer) {
    std::lock_guard lock(mutex_);
    --total_;
    const auto held = per_peer_.find(peer);
    if (held != per_peer_.end() && --held->second == 0) per_peer_.erase(held);
  }

  const std::size_t total_limit_;
  const std::size_t peer_limit_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<asio::ip::address, std::size_t> per_peer_;
};

// Serves requests on one connection until the peer closes, a request asks to close, a limit of
// time passes, or the stop. True when the peer may still be sending a body that was refused
// unread.
template <class Stream>
asio::awaitable<bool> serve_requests(Stream &stream, const Router &router, bool secure,
                                     const asio::ip::address &peer, const ConnectionLimits &limits,
                                     const CancellationToken &stop) {
  beast::flat_buffer buffer;
  asio::steady_timer timer(stream.get_executor());
  for (bool first = true;; first = false) {
    // Between requests the connection may idle for a while; once a request has begun (or on a
    // new connection) its header must come whole within the shorter limit.
    if (!first && buffer.size() == 0) {
      timer.expires_after(limits.idle_time);
      auto next = co_await (stream.async_read_some(buffer.prepare(4096), kTuple) ||
                            timer.async_wait(kTuple) || stop.cancelled());
      if (next.index() != 0) co_return false;
      auto [ec, n] = std::get<0>(next);
      if (ec) co_return false;
      buffer.commit(n);
    }
    beast_http::request_parser<beast_http::string_body> parser;
    // Each route sets its own body limit when it reads the body.
    parser.body_limit(boost::none);
    timer.expires_after(limits.header_time);
    auto head = co_await (beast_http::async_read_header(stream, buffer, parser, kTuple) ||
                          timer.async_wait(kTuple) || stop.cancelled());
    if (head.index() != 0) co_return false;
    if (std::get<0>(std::get<0>(head))) co_return false;

    // A body the handler does not take is read and dropped within the default limit, so the
    // next request starts where it should; one that cannot be closes the connection.
    bool readable = true;
    auto read_rest = [&](std::uint64_t limit) -> asio::awaitable<BodyRead> {
      BodyRead out;
      if (!parser.is_done()) {
        if (const auto length = parser.content_length(); length && *length > limit) {
          readable = false;
          out.too_large = true;
          co_return out;
        }
        parser.body_limit(limit);
        asio::steady_timer body_timer(stream.get_executor(), limits.idle_time);
        auto read = co_await (beast_http::async_read(stream, buffer, parser, kTuple) ||
                              body_timer.async_wait(kTuple));
        if (read.index() != 0) {
          readable = false;
          out.error = "the body did not arrive in time";
          co_return out;
        }
        if (auto [ec, n] = std::get<0>(read); ec) {
          readable = false;
          out.too_large = ec == beast_http::error::body_limit;
          out.error = ec.message();
          co_return out;
        }
      }
      out.bytes = std::move(parser.get().body());
      co_return out;
    };
    Request request{parser.get(), secure, peer, {}, read_rest, {}};
    Response response = co_await router.handle(request);
    if (request.take_over && response.result() == Status::switching_protocols) {
      co_await request.take_over(Upgraded{&stream, parser.get(), response.base()});
      co_return false;
    }
    if (readable && !parser.is_done()) (void)co_await read_rest(kBodyLimit);

    const Message &message = parser.get();
    response.version(message.version());
    response.keep_alive(message.keep_alive() && readable && !stop.is_cancelled());
    response.prepare_payload();
    // HEAD: the same head, the Content-Length of the body that is not sent.
    if (message.method() == Verb::head) response.body() = nullptr;
    auto [written, n] = co_await beast_http::async_write(stream, response, kTuple);
    if (written || !response.keep_alive()) co_return !readable;
  }
}

asio::awaitable<void> serve_connection(tcp::socket socket, asio::ip::address peer,
                                       std::shared_ptr<const Router> router,
                                       std::shared_ptr<asio::ssl::context> tls,
                                       ConnectionLimits limits, CancellationToken stop) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (!tls) {
    const bool unread = co_await serve_requests(socket, *router, false, peer, limits, stop);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (!unread) co_return;
    // A lingering close: what the peer still sends (a refused body) is read and dropped for a
    // moment, so the answer is not lost to a reset.
    asio::steady_timer linger(socket.get_executor(), kLinger);
    std::array<char, 16384> dropped;
    for (;;) {
      auto read = co_await (socket.async_read_some(asio::buffer(dropped), kTuple) ||
                            linger.async_wait(kTuple));
      if (read.index() == 1 || std::get<0>(std::get<0>(read))) break;
    }
    co_return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  asio::steady_timer limit(stream.get_executor(), kHandshakeLimit);
  auto shaken = co_await (stream.async_handshake(asio::ssl::stream_base::server, kTuple) ||
                          limit.async_wait(kTuple));
  if (shaken.index() == 1 || std::get<0>(std::get<0>(shaken))) co_return;
  (void)co_await serve_requests(stream, *router, true, peer, limits, stop);
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

bool passing(const boost::system::error_code &ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE;
}

} // namespace

asio::awaitable<core::Status> serve_listener(tcp::acceptor acceptor,
                                             std::shared_ptr<const Router> router,
                                             std::shared_ptr<asio::ssl::context> tls,
                                             ConnectionLimits limits, CancellationToken stop,
                                             CancellationToken abort) {
  // Connections get strands of their own on the loop, not on this task's strand.
  const asio::any_io_executor executor = acceptor.get_executor();
  TaskTracker connections;
  const auto occupancy = std::make_shared<Occupancy>(limits);
  // Closes the connections that outlive the grace period, or all of them on abort.
  const CancellationToken closing = abort.child();
  for (;;) {
    const asio::any_io_executor strand = asio::make_strand(executor);
    auto accepted =
        co_await (acceptor.async_accept(strand, kTuple) || stop.cancelled() || abort.cancelled());
    if (accepted.index() != 0) break;
    auto [ec, socket] = std::move(std::get<0>(accepted));
    if (ec) {
      if (!passing(ec)) {
        co_return core::Error::from_error_code(ec).context(tls ? "browser HTTPS service"
                                                               : "browser HTTP service");
      }
      asio::steady_timer pause(executor, kAcceptBackoff);
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code unknown;
    const auto remote = socket.remote_endpoint(unknown);
    if (unknown) continue; // gone already
    const asio::ip::address peer = plain_address(remote.address());
    // Past its share a connection is refused at once: closed before a byte is read.
    auto slot = Occupancy::enter(occupancy, peer);
    if (!slot) {
      socket.close(unknown);
      continue;
    }
    asio::co_spawn(
        strand,
        [](tcp::socket socket, asio::ip::address peer, std::shared_ptr<const Router> router,
           std::shared_ptr<asio::ssl::context> tls, ConnectionLimits limits, CancellationToken stop,
           CancellationToken closing, Occupancy::Slot slot,
           TaskTracker::Entry entry) -> asio::awaitable<void> {
          co_await (serve_connection(std::move(socket), std::move(peer), std::move(router),
                                     std::move(tls), limits, std::move(stop)) ||
                    closing.cancelled());
        }(std::move(socket), peer, router, tls, limits, stop, closing, std::move(*slot),
                                     connections.enter()),
        asio::detached);
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (tls) {
    asio::steady_timer grace(executor, kTlsGrace);
    co_await (connections.idle() || grace.async_wait(kTuple));
    closing.cancel();
  }
  co_await connections.idle();
  co_return core::ok();
}

} // namespace gateway::http
