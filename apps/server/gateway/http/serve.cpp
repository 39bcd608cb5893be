#include "apps/server/gateway/http/serve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "apps/server/gateway/http/failure.h"
#include "apps/server/gateway/http/occupancy.h"
#include "apps/server/gateway/http/request_reader.h"
#include "apps/server/gateway/http/task_tracker.h"
#include "core/log/log.h"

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
// What the system holds unsent for one connection. Left to itself it lets a connection's send
// buffer grow to megabytes, even for a peer that takes a few kilobytes a second: a crowd of slow
// readers would pin a gigabyte of the system's memory for sockets, and once that runs short no
// connection of the machine gets its answers out. What is in flight still grows with the link.
constexpr int kUnsentBound = 128 * 1024;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const core::log::Target kHttpLog("gateway::http");

// The peer's address as requests record it: an IPv4 peer of a dual-stack listener as IPv4.
asio::ip::address plain_address(const asio::ip::address &address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

using Clock = std::chrono::steady_clock;

// When a transfer's next bytes are due (a body's from the peer, an answer's to it): within a
// grace of the last ones, and past the grace from the transfer's start, as many as would make at
// least `rate` bytes a second on average (none: only the grace counts). A peer that moved much at
// first still must move more within the grace.
class Pace {
public:
  Pace(std::chrono::milliseconds grace, std::uint64_t rate)
      : grace_(grace), rate_(rate), began_(Clock::now()), last_(began_) {}

  void moved(std::size_t bytes) {
    moved_ += bytes;
    last_ = Clock::now();
  }
  Clock::time_point due() const {
    const Clock::time_point next = last_ + grace_;
    if (rate_ == 0) return next;
    const auto earned =
        std::chrono::milliseconds(moved_ / rate_ * 1000 + moved_ % rate_ * 1000 / rate_);
    return std::min(next, began_ + grace_ + earned);
  }

private:
  std::chrono::milliseconds grace_;
  std::uint64_t rate_;
  Clock::time_point began_;
  Clock::time_point last_;
  std::uint64_t moved_ = 0;
};

// How a connection's requests ended, and so how it is closed.
enum class Ending {
  closed,
  // The peer may still be sending a request or body that was refused unread: a lingering close.
  unread,
  // The peer did not take an answer in time: a reset, so that the unsent answer is dropped
  // rather than kept by the system for a peer that does not read.
  stalled,
};

// Serves requests on one connection until the peer closes, a request asks to close, a limit of
// time passes, or the stop.
template <class Stream>
asio::awaitable<Ending> serve_requests(Stream &stream, const Router &router, bool secure,
                                       const asio::ip::address &peer,
                                       const ConnectionLimits &limits, Occupancy::Slot &slot,
                                       const CancellationToken &stop) {
  RequestReader reader;
  asio::steady_timer timer(stream.get_executor());
  // More bytes of the request, before the timer or the cancellation: how many, 0 when none came.
  auto receive = [&](asio::steady_timer &until,
                     const CancellationToken &cancelled) -> asio::awaitable<std::size_t> {
    auto next = co_await (stream.async_read_some(reader.space(), kTuple) ||
                          until.async_wait(kTuple) || cancelled.cancelled());
    if (next.index() != 0) co_return 0;
    auto [ec, n] = std::get<0>(next);
    if (ec) co_return 0;
    reader.received(n);
    co_return n;
  };
  // A body is read to its end (or time limit) also after the stop.
  const CancellationToken never;
  // Writes an answer at the pace of `Pace` over `write_time` and `answer_rate`: a large file may
  // take long to a slow peer, but not to one that takes nothing for a while, nor to one that
  // takes a little now and then. The answers to requests that came together (pipelined) keep
  // one pace, which starts afresh only once the connection waited for a request. One that falls
  // behind is `stalled`. While the peer has not taken what the connection holds for it, the
  // connection waits on it: its place goes to a newcomer before that of one whose answer moved
  // more lately (it is then `stalled` too, so that what it holds is dropped). None when the
  // whole answer was written.
  std::optional<Pace> answering;
  auto write = [&](Response &response) -> asio::awaitable<std::optional<Ending>> {
    beast_http::response_serializer<SharedBody> serializer(response);
    asio::steady_timer deadline(stream.get_executor());
    if (!answering) answering.emplace(limits.write_time, limits.answer_rate);
    Pace &pace = *answering;
    while (!serializer.is_done()) {
      deadline.expires_at(pace.due());
      slot.waiting(Occupancy::Wait::exchange);
      auto step = co_await (beast_http::async_write_some(stream, serializer, kTuple) ||
                            deadline.async_wait(kTuple));
      slot.busy();
      if (step.index() != 0 || slot.closed().is_cancelled()) co_return Ending::stalled;
      const auto [ec, written] = std::get<0>(step);
      if (ec) co_return Ending::closed;
      pace.moved(written);
    }
    co_return std::nullopt;
  };
  for (bool first = true;; first = false) {
    if (!first) reader.next_request();
    slot.waiting(Occupancy::Wait::ask);
    // Between requests the connection may idle for a while; once a request has begun (or on a
    // new connection) its header must come whole within the shorter limit.
    if (!first && reader.held() == 0) {
      answering.reset();
      timer.expires_after(limits.idle_time);
      if (!co_await receive(timer, stop)) co_return Ending::closed;
    }
    timer.expires_after(limits.header_time);
    RequestReader::Progress head;
    while ((head = reader.parse()) == RequestReader::Progress::more) {
      if (!co_await receive(timer, stop)) co_return Ending::closed;
    }
    if (head == RequestReader::Progress::refused) {
      Response refused = text(reader.refusal().status, reader.refusal().reason);
      refused.keep_alive(false);
      refused.prepare_payload();
      const auto ended = co_await write(refused);
      co_return ended.value_or(Ending::unread);
    }
    slot.busy();

    // A body the handler does not take is read and dropped when it is short and comes soon, so
    // the next request starts where it should; one that cannot be closes the connection.
    bool readable = true;
    // Reads the body up to `limit` bytes, at the pace of `BodyPace` and by `latest` at the
    // latest. While it waits for the peer's bytes the connection is waiting, not busy: its
    // place goes to a newcomer before that of one whose body came more lately.
    auto read_rest = [&](std::uint64_t limit,
                         std::optional<Clock::time_point> latest) -> asio::awaitable<BodyRead> {
      BodyRead out;
      if (!reader.done()) {
        if (const auto length = reader.content_length(); length && *length > limit) {
          readable = false;
          out.too_large = true;
          out.refusal = Status::payload_too_large;
          co_return out;
        }
        reader.read_body(limit);
        Pace pace(limits.body_grace, limits.body_rate);
        asio::steady_timer body_timer(stream.get_executor());
        RequestReader::Progress body;
        while ((body = reader.parse()) == RequestReader::Progress::more) {
          body_timer.expires_at(latest ? std::min(pace.due(), *latest) : pace.due());
          slot.waiting(Occupancy::Wait::exchange);
          const std::size_t received = co_await receive(body_timer, never);
          if (received == 0) {
            slot.busy();
            readable = false;
            out.error = "the body did not arrive in time";
            co_return out;
          }
          pace.moved(received);
        }
        slot.busy();
        if (body == RequestReader::Progress::refused) {
          readable = false;
          out.too_large = reader.refusal().status == Status::payload_too_large;
          out.refusal = reader.refusal().status;
          out.error = reader.refusal().reason;
          co_return out;
        }
      }
      out.bytes = std::move(reader.message().body());
      co_return out;
    };
    Request request{reader.message(),
                    secure,
                    peer,
                    {},
                    [&](std::uint64_t limit) { return read_rest(limit, std::nullopt); },
                    {},
                    [&slot](VouchedPeers::SignIn sign_in) { slot.vouch(std::move(sign_in)); }};
    Response response = co_await router.handle(request);
    if (request.take_over && response.result() == Status::switching_protocols) {
      // The new protocol holds the place from now on (`Upgraded::place`) and ends by itself
      // when it is closed: ended from outside, it would leave tasks of its own with a stream
      // that is gone.
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
      co_await request.take_over(Upgraded{&stream, reader.message(), response.base(), slot});
      co_return Ending::closed;
    }
    if (readable && !reader.done()) {
      const BodyRead dropped = co_await read_rest(kDrainLimit, Clock::now() + limits.body_grace);
      // A request whose framing is refused gets that refusal, whatever its route said.
      if (reader.refused() && !dropped.too_large) response = text(dropped.refusal, dropped.error);
    }

    const Message &message = reader.message();
    response.version(message.version());
    response.keep_alive(message.keep_alive() && readable && !stop.is_cancelled());
    response.prepare_payload();
    // HEAD: the same head, the Content-Length of the body that is not sent.
    if (message.method() == Verb::head) response.body() = nullptr;
    if (const auto ended = co_await write(response)) co_return *ended;
    if (!response.keep_alive()) co_return readable ? Ending::closed : Ending::unread;
  }
}

// Closes at once with a reset: what is still unsent is dropped.
void reset(tcp::socket &socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

asio::awaitable<void> serve_connection(tcp::socket socket, asio::ip::address peer,
                                       std::shared_ptr<const Router> router,
                                       std::shared_ptr<asio::ssl::context> tls,
                                       ConnectionLimits limits, Occupancy::Slot &slot,
                                       CancellationToken stop) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBound,
               sizeof kUnsentBound);
  if (!tls) {
    const Ending ending = co_await serve_requests(socket, *router, false, peer, limits, slot, stop);
    if (ending == Ending::stalled) {
      reset(socket);
      co_return;
    }
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (ending != Ending::unread) co_return;
    // A lingering close: what the peer still sends (a refused body) is read and dropped for a
    // moment (not past the stop, nor past a newcomer's need of the place), so the answer is not
    // lost to a reset.
    slot.waiting(Occupancy::Wait::ask);
    auto drain = [&]() -> asio::awaitable<void> {
      std::array<char, 16384> dropped;
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(dropped), kTuple);
        if (ec) co_return;
      }
    };
    asio::steady_timer linger(socket.get_executor(), kLinger);
    co_await (drain() || linger.async_wait(kTuple) || stop.cancelled());
    co_return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  asio::steady_timer limit(stream.get_executor(), kHandshakeLimit);
  // Once the peer has said its hello, the handshake waits a round trip for the rest of it: an
  // exchange the peer began, as a request's body is.
  auto spoke = co_await (stream.next_layer().async_wait(tcp::socket::wait_read, kTuple) ||
                         limit.async_wait(kTuple));
  if (spoke.index() == 1 || std::get<0>(std::get<0>(spoke))) co_return;
  slot.waiting(Occupancy::Wait::exchange);
  auto shaken = co_await (stream.async_handshake(asio::ssl::stream_base::server, kTuple) ||
                          limit.async_wait(kTuple));
  if (shaken.index() == 1 || std::get<0>(std::get<0>(shaken))) co_return;
  const Ending ending = co_await serve_requests(stream, *router, true, peer, limits, slot, stop);
  if (ending == Ending::stalled) {
    reset(stream.next_layer());
    co_return;
  }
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
                                             ConnectionLimits limits,
                                             std::shared_ptr<VouchedPeers> vouched,
                                             CancellationToken stop, CancellationToken abort) {
  // Connections get strands of their own on the loop, not on this task's strand.
  const asio::any_io_executor executor = acceptor.get_executor();
  TaskTracker connections;
  const auto occupancy = std::make_shared<Occupancy>(
      limits.connections, limits.connections_per_peer, Clock::now, std::move(vouched));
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
    // Past its share a connection is refused at once, closed before a byte is read, unless a
    // connection that is only waiting makes room for it.
    auto slot = occupancy->enter(peer, closing.child());
    if (!slot) {
      socket.close(unknown);
      continue;
    }
    asio::co_spawn(
        strand,
        [](tcp::socket socket, asio::ip::address peer, std::shared_ptr<const Router> router,
           std::shared_ptr<asio::ssl::context> tls, ConnectionLimits limits, CancellationToken stop,
           Occupancy::Slot slot, TaskTracker::Entry entry) -> asio::awaitable<void> {
          co_await (serve_connection(std::move(socket), std::move(peer), std::move(router),
                                     std::move(tls), limits, slot, std::move(stop)) ||
                    slot.closed().cancelled());
        }(std::move(socket), peer, router, tls, limits, stop, std::move(*slot),
                                                           connections.enter()),
        [peer](const std::exception_ptr &failure) {
          // Nothing one connection throws ends the listener, let alone the process.
          if (failure) {
            kHttpLog.warn("closed the HTTP connection of {} after an unexpected failure: {}",
                          peer.to_string(), failure_text(failure));
          }
        });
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
