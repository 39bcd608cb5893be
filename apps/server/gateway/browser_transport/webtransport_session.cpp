#include "apps/server/gateway/browser_transport/webtransport_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "apps/server/gateway/browser_transport/loopback.h"
#include "apps/server/gateway/browser_transport/session.h"
#include "apps/server/gateway/webtransport/h3_connection.h"
#include "client/quic/stream.h"
#include "core/async/oneshot.h"

namespace gateway::browser_transport {
namespace {

namespace asio = boost::asio;
namespace wt = gateway::webtransport;
using namespace asio::experimental::awaitable_operators;

// A refusal answered with its HTTP status.
struct WtRefused {};

// What admission leaves to the session.
struct WtAdmitted {
  wt::SessionRequest request;
  browser_hosts::BrowserTarget target;
};

// How one connection ends: the result, and the close the browser sees.
struct WtEnd {
  core::Status result;
  std::uint64_t code = 0;
  std::string reason{};
};

// Answers a refusal and waits until the browser has it, so that the close that follows does not
// overtake it.
asio::awaitable<core::Error> wt_refuse(quic::Stream &stream, int status, std::string message) {
  auto answered = co_await wt::respond(stream, status, true);
  if (answered.ok()) {
    // When the browser never confirms it, the log says so beside the refusal.
    if (auto delivered = co_await stream.acknowledged(); !delivered.ok()) {
      message += fmt::format(" (the browser may not have the refusal: {})",
                             delivered.error().message());
    }
  }
  co_return core::Error::with_payload(WtRefused{}, std::move(message));
}

bool wt_origin_allowed(std::string_view origin, const std::vector<std::string> &listed) {
  return is_loopback_origin(origin) || std::find(listed.begin(), listed.end(), origin) != listed.end();
}

// The handshake, HTTP/3 set-up and the session request, answered.
asio::awaitable<core::Result<WtAdmitted>> wt_admit(wt::H3Connection &h3, const WebTransportPeer &peer) {
  CO_TRY_AWAIT(h3.connection().handshake());
  CO_TRY_AWAIT(h3.start());
  auto request = co_await wt::accept_request(h3.connection());
  if (!request.ok()) {
    if (request.error().find<wt::H3Failure>()) h3.fail(request.error());
    co_return std::move(request).error();
  }
  // The path first: a page of any origin learns only that nothing is served there.
  auto target = peer.hosts.target_for_path(*wt::header(request->headers, ":path"));
  if (!target) {
    auto refused = co_await wt_refuse(request->stream, 404, "unknown WebTransport endpoint");
    co_return refused;
  }
  if (const auto origin = wt::header(request->headers, "origin");
      origin && !wt_origin_allowed(*origin, peer.config.origins)) {
    auto refused = co_await wt_refuse(request->stream, 403, "browser origin is not allowed");
    co_return refused;
  }
  auto accepted = co_await wt::respond(request->stream, 200, false);
  if (!accepted.ok()) co_return std::move(accepted).error().context("accept WebTransport session");
  co_return WtAdmitted{std::move(request).value(), std::move(*target)};
}

// Reads and drops what comes on the session's request stream until the browser ends it.
asio::awaitable<void> wt_request_ended(quic::Stream &request) {
  std::array<std::uint8_t, 1024> buffer;
  while (true) {
    auto read = co_await request.read(buffer);
    if (!read.ok() || *read == 0) co_return;
  }
}

// Everything of the session besides its application stream: the search stream once, and the
// end of the session when the browser closes it or opens or sends anything else.
asio::awaitable<core::Status> wt_watch(wt::H3Connection &h3, quic::Stream &request,
                                       core::async::OneshotSender<SearchStream> search) {
  const auto executor = co_await asio::this_coro::executor;
  quic::Connection &connection = h3.connection();
  bool search_sent = false;
  while (true) {
    auto closed = connection.closed();
    auto stream = wt::accept_session_stream(connection, request.id());
    auto uni = h3.webtransport_uni_stream();
    auto datagram = connection.receive_datagram();
    auto ended = wt_request_ended(request);
    auto next = co_await (std::move(closed) || std::move(stream) || std::move(uni) ||
                          std::move(datagram) || std::move(ended));
    // A wait that failed because the connection closed counts as that close.
    auto info = co_await connection.close_info();
    if (next.index() == 0 || next.index() == 4 || info) co_return core::ok();
    if (next.index() == 1) {
      auto opened = std::get<1>(std::move(next));
      if (!opened.ok() || search_sent) co_return core::Error("extra browser application stream");
      auto shared = std::make_shared<quic::Stream>(std::move(opened).value());
      search.send(SearchStream{std::make_unique<QuicByteReader>(shared),
                               std::make_unique<QuicByteWriter>(shared, executor)});
      search_sent = true;
      continue;
    }
    if (next.index() == 2) co_return core::Error("unexpected browser unidirectional stream");
    co_return core::Error("unexpected browser datagram");
  }
}

asio::awaitable<WtEnd> wt_session(wt::H3Connection &h3, const WebTransportPeer &peer) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer admission(executor, kWebTransportAdmission);
  auto stopped = peer.cancel.cancelled();
  auto admitting = wt_admit(h3, peer);
  auto late = admission.async_wait(asio::as_tuple(asio::use_awaitable));
  auto admitted = co_await (std::move(stopped) || std::move(admitting) || std::move(late));
  if (admitted.index() == 0) co_return WtEnd{core::ok()};
  if (admitted.index() == 2) co_return WtEnd{core::Error("WebTransport handshake deadline")};
  auto session = std::get<1>(std::move(admitted));
  if (peer.answered) peer.answered();
  if (!session.ok()) co_return WtEnd{std::move(session).error()};

  asio::steady_timer deadline(executor, kApplicationStreamDeadline);
  auto stopped_early = peer.cancel.cancelled();
  auto opening = wt::accept_session_stream(h3.connection(), session->request.stream.id());
  auto missing = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(stopped_early) || std::move(opening) || std::move(missing));
  if (first.index() == 0) co_return WtEnd{core::ok()};
  if (first.index() == 2) {
    co_return WtEnd{core::Error("browser application stream deadline"), 1,
                    "application stream missing"};
  }
  auto application = std::get<1>(std::move(first));
  if (!application.ok()) {
    co_return WtEnd{std::move(application).error(), 1, "application stream missing"};
  }

  auto [search_tx, search_rx] = core::async::make_oneshot<SearchStream>();
  // Whatever the session starts under its signal stops with it, on every path.
  const core::async::CancellationToken signal = peer.cancel.child();
  BrowserSession browser{std::move(search_rx),
                         peer.hosts.authentication(peer.config.token),
                         std::move(session->target),
                         signal,
                         peer.client_id,
                         peer.blocking,
                         peer.admit};
  auto stream = std::make_shared<quic::Stream>(std::move(application).value());
  QuicByteReader reader(stream);
  QuicByteWriter writer(stream, executor);
  auto stopping = peer.cancel.cancelled();
  auto serving = serve_browser_stream(std::move(browser), reader, writer);
  auto watching = wt_watch(h3, session->request.stream, std::move(search_tx));
  auto ended = co_await (std::move(stopping) || std::move(serving) || std::move(watching));
  signal.cancel();
  if (writer.finished()) {
    // The stream's end has reached the browser, but a browser drops what its page has not read
    // yet when the connection closes under it (the word on a refusal, say): the page closes the
    // session once it has read the end, or a moment passes.
    asio::steady_timer linger(executor, kLinger);
    auto stopped_then = peer.cancel.cancelled();
    auto closed = h3.connection().closed();
    auto gone = wt_request_ended(session->request.stream);
    (void)co_await (std::move(stopped_then) || std::move(closed) || std::move(gone) ||
                    linger.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  core::Status result = core::ok();
  if (ended.index() == 1) result = std::get<1>(std::move(ended));
  if (ended.index() == 2) result = std::get<2>(std::move(ended));
  const std::uint64_t code = result.ok() ? 0 : 1;
  co_return WtEnd{std::move(result), code, "browser session ended"};
}

} // namespace

asio::awaitable<core::Result<std::size_t>> QuicByteReader::read_some(std::span<std::uint8_t> into) {
  return stream_->read(into);
}

asio::awaitable<core::Result<std::size_t>> QuicByteWriter::take(std::span<const std::uint8_t> bytes) {
  return stream_->write_now(bytes);
}

asio::awaitable<core::Result<std::size_t>> QuicByteWriter::take_shared(const Chunk &frame) {
  return stream_->write_now(frame.owner, frame.bytes);
}

void QuicByteWriter::when_ready(std::function<void()> wake) {
  asio::co_spawn(executor_, stream_->writable(),
                 [wake = std::move(wake), keep = stream_](std::exception_ptr, core::Status) {
                   wake();
                 });
}

std::optional<std::chrono::steady_clock::time_point> QuicByteWriter::passed_on() {
  if (const std::uint64_t delivered = stream_->delivered(); delivered != delivered_) {
    delivered_ = delivered;
    passed_ = std::chrono::steady_clock::now();
  }
  return passed_;
}

asio::awaitable<core::Status> QuicByteWriter::finish() {
  core::Status finished = co_await stream_->finish_delivered();
  finished_ = finished.ok();
  co_return finished;
}

asio::awaitable<core::Status> serve_webtransport(WebTransportPeer peer, quic::Incoming incoming) {
  auto accepted = incoming.accept();
  if (!accepted.ok()) co_return std::move(accepted).error();
  wt::H3Connection h3(std::move(accepted).value());
  WtEnd end = co_await wt_session(h3, peer);
  co_await h3.stop(end.code, std::move(end.reason));
  co_return std::move(end.result);
}

} // namespace gateway::browser_transport
