#include "apps/server/gateway/web_server/terminal_routes.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <functional>
#include <vector>

#include "apps/server/gateway/browser_transport/byte_pipe.h"
#include "apps/server/gateway/browser_transport/loopback.h"
#include "apps/server/gateway/browser_transport/pending_sessions.h"
#include "apps/server/gateway/browser_transport/session.h"
#include "apps/server/gateway/web_server/close_code_check.h"
#include "apps/server/gateway/web_server/socket_progress.h"
#include "core/async/notify.h"
#include "core/async/oneshot.h"
#include "core/log/log.h"
#include "core/text/log_text.h"

namespace gateway::web_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using browser_hosts::BrowserTarget;
using http::Field;
using http::Request;
using http::Response;
using http::Status;

const core::log::Target kTerminalLog("gateway::web_server");

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long the browser may take to make room for one message in the pipe.
constexpr std::chrono::seconds kPipeWrite{5};
// How long an orderly close may take.
constexpr std::chrono::seconds kCloseLimit{1};

// Whether a comma-separated header value lists `token` (letter case ignored).
bool lists_token(std::optional<std::string_view> value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (http::ascii_lower(item) == token) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// The WebSocket handshake's checks, in the order browsers and tools expect their texts.
std::optional<Response> refused_handshake(const Request &request) {
  if (request.message.method() != http::Verb::get) {
    return http::text(Status::method_not_allowed, "Request method must be `GET`");
  }
  if (!lists_token(request.first(Field::connection), "upgrade")) {
    return http::text(Status::bad_request, "Connection header did not include 'upgrade'");
  }
  if (!lists_token(request.first(Field::upgrade), "websocket")) {
    return http::text(Status::bad_request, "`Upgrade` header did not include 'websocket'");
  }
  if (!request.first(Field::sec_websocket_key)) {
    return http::text(Status::bad_request, "`Sec-WebSocket-Key` header missing");
  }
  if (request.first(Field::sec_websocket_version) != std::optional<std::string_view>("13")) {
    return http::text(Status::bad_request,
                      "`Sec-WebSocket-Version` header did not include '13'");
  }
  return std::nullopt;
}

using Place = std::shared_ptr<browser_transport::PendingSessions::Place>;
using beast_answer = http::beast_http::response_header<>;

using Clock = std::chrono::steady_clock;

// The sending side of one WebSocket: each frame the write-behind queue hands over becomes one
// binary message, written while the queue goes on; the next frame waits until it has left. What
// the browser acknowledges of a message counts as passed on, so a browser that reads a large
// message slowly but steadily keeps its session.
template <class Ws> class WebSocketFrames final : public browser_transport::ByteWriter {
public:

  explicit WebSocketFrames(Ws &ws) : ws_(ws), state_(std::make_shared<State>()) {}

  asio::awaitable<core::Result<std::size_t>> take(std::span<const std::uint8_t> bytes) override {
    if (state_->failed) co_return *state_->failed;
    if (state_->writing) co_return std::size_t{0};
    start_write(bytes);
    co_return bytes.size();
  }

  std::optional<Clock::time_point> passed_on() override {
    if (!state_->writing) return std::nullopt;
    return taken();
  }

  // When the browser last acknowledged more than a control frame's worth of what the socket
  // sent, as far as seen by now: a browser that only lets its system acknowledge a ping (a page
  // that hangs) takes nothing.
  Clock::time_point taken() {
    const auto acknowledged = bytes_acknowledged(beast::get_lowest_layer(ws_).native_handle());
    if (acknowledged && *acknowledged > state_->acknowledged + kControlFrame) {
      state_->acknowledged = *acknowledged;
      state_->taken = Clock::now();
    }
    return state_->taken;
  }

  // Sends a ping, unless one is still on its way.
  void ping() {
    if (state_->pinging) return;
    state_->pinging = true;
    ws_.async_ping({}, [state = state_](beast::error_code) {
      state->pinging = false;
      state->idle.notify_one();
    });
  }

  void when_ready(std::function<void()> wake) override {
    if (!state_->writing) {
      asio::post(ws_.get_executor(), std::move(wake));
      return;
    }
    state_->wakes.push_back(std::move(wake));
  }

  asio::awaitable<core::Status> settle(Clock::time_point deadline, Clock::duration stall) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (state_->writing) {
      if (const auto passed = passed_on()) deadline = std::max(deadline, *passed + stall);
      if (Clock::now() >= deadline) {
        co_return core::Error(std::string(browser_transport::kSlowBrowser));
      }
      timer.expires_at(deadline);
      co_await (state_->idle.notified() || timer.async_wait(asio::use_awaitable));
    }
    if (state_->failed) co_return *state_->failed;
    co_return core::ok();
  }

  // Sends what is being written, then a Close frame without status, within 1 s; the outcome is
  // not reported.
  asio::awaitable<core::Status> finish() override {
    co_await close(websocket::close_reason{});
    co_return core::ok();
  }

  // Sends what is being written, then a Close frame with `reason` (unless the WebSocket is closed
  // or failed already), within 1 s.
  asio::awaitable<void> close(websocket::close_reason reason) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer limit(executor, kCloseLimit);
    // A peer that does not take the close in time loses its connection.
    const CloseWhenDue due(limit, beast::get_lowest_layer(ws_));
    while (state_->writing) co_await state_->idle.notified();
    if (!state_->failed && ws_.is_open()) {
      start_close(reason);
      while (state_->writing) co_await state_->idle.notified();
    }
  }

  // Waits until no write or ping is under way (after the socket was closed, at once).
  asio::awaitable<void> idle() {
    while (state_->writing || state_->pinging) co_await state_->idle.notified();
  }

private:
  // Plain functions: GCC 12 destroys a closure made inside a coroutine twice.
  void start_write(std::span<const std::uint8_t> bytes) {
    state_->message.assign(bytes.begin(), bytes.end());
    state_->writing = true;
    ws_.binary(true);
    ws_.async_write(asio::buffer(state_->message),
                    [state = state_](beast::error_code ec, std::size_t) { state->done(ec); });
  }
  void start_close(const websocket::close_reason &reason) {
    state_->writing = true;
    ws_.async_close(reason, [state = state_](beast::error_code ec) { state->done(ec); });
  }
  // Closes the socket when the limit passes, for as long as it lives. A limit that passed just
  // as the close ended has its handler queued already, past the reach of a cancel: the handler
  // then finds itself disarmed instead of touching a socket that may be gone. (The timer's
  // handler runs on the finishing coroutine's strand, so the flag needs no lock.)
  class CloseWhenDue {
  public:
    template <class Socket>
    CloseWhenDue(asio::steady_timer &limit, Socket &socket)
        : limit_(limit), armed_(std::make_shared<bool>(true)) {
      limit.async_wait([armed = armed_, socket = &socket](boost::system::error_code ec) {
        boost::system::error_code ignored;
        if (!ec && *armed) socket->close(ignored);
      });
    }
    CloseWhenDue(const CloseWhenDue &) = delete;
    CloseWhenDue &operator=(const CloseWhenDue &) = delete;
    ~CloseWhenDue() {
      *armed_ = false;
      limit_.cancel();
    }

  private:
    asio::steady_timer &limit_;
    std::shared_ptr<bool> armed_;
  };

  // The largest control frame a server sends: two bytes of head and 125 of payload.
  static constexpr std::uint64_t kControlFrame = 127;

  struct State {
    bool writing = false;
    bool pinging = false;
    // The bytes the browser had acknowledged when it last took some, and when that was.
    std::uint64_t acknowledged = 0;
    Clock::time_point taken = Clock::now();
    std::optional<core::Error> failed;
    std::vector<std::uint8_t> message;
    std::vector<std::function<void()>> wakes;
    core::async::Notify idle;

    void done(beast::error_code ec) {
      writing = false;
      if (ec && !failed) failed = core::Error::from_error_code(ec);
      auto woken = std::move(wakes);
      wakes.clear();
      for (auto &wake : woken) wake();
      idle.notify_one();
    }
  };

  Ws &ws_;
  std::shared_ptr<State> state_;
};

// How the browser's side ended: success when it closed, or the error that abandons the session
// and the status code of the Close frame that tells the browser so.
struct ReaderEnd {
  core::Status status = core::ok();
  websocket::close_code code = websocket::close_code::policy_error;
};

// Browser messages into the pipe. Completes with success when the browser closed (the pipe's
// input ends), or with the error that abandons the session. The pipe is the caller's: after a
// failure it stays open, so that the session does not take the failure for the browser's orderly
// end and finish in order.
template <class Ws>
asio::awaitable<ReaderEnd> read_browser(Ws &ws, browser_transport::PipeWriter &pipe,
                                        Clock::time_point &heard) {
  const auto executor = co_await asio::this_coro::executor;
  beast::flat_buffer buffer;
  while (true) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    heard = Clock::now();
    if (ec == websocket::error::closed || ec == asio::error::eof) {
      pipe.end();
      co_return ReaderEnd{};
    }
    // The WebSocket has sent its own Close (a protocol error, a message past the limit) or
    // cannot send one.
    if (ec) co_return ReaderEnd{core::Error::from_error_code(ec)};
    if (ws.got_text()) {
      co_return ReaderEnd{core::Error("binary browser frames required"),
                          websocket::close_code::unknown_data};
    }
    const auto data = buffer.cdata();
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t *>(data.data()),
                                              data.size());
    if (bytes.empty()) continue;
    asio::steady_timer limit(executor, kPipeWrite);
    auto written = co_await (pipe.write(bytes) || limit.async_wait(asio::use_awaitable));
    if (written.index() == 1) {
      co_return ReaderEnd{core::Error("the session did not take the browser's input in time")};
    }
    // The session has gone: it ends the bridge by itself.
    if (!std::get<0>(written)) co_return ReaderEnd{};
  }
}

// The handshake answer carries the headers every other answer of the gateway carries.
template <class Ws> void answer_with_headers(Ws &ws, const beast_answer &answer) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto &field : answer) {
    switch (field.name()) {
    case Field::connection:
    case Field::upgrade:
    case Field::sec_websocket_accept:
    case Field::content_length:
    case Field::sec_websocket_protocol:
      break;
    default:
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
  }
  ws.set_option(websocket::stream_base::decorator(
      [headers = std::move(headers)](websocket::response_type &response) {
        for (const auto &[name, value] : headers) response.set(name, value);
      }));
}

// A failed reader abandons the session through its signal, after its end is in `ended`.
template <class Ws>
void spawn_reader(asio::any_io_executor executor, Ws &ws, browser_transport::PipeWriter &pipe,
                  Clock::time_point &heard, core::async::OneshotSender<ReaderEnd> ended,
                  std::shared_ptr<core::async::Notify> done, core::async::CancellationToken signal) {
  asio::co_spawn(executor, read_browser(ws, pipe, heard),
                 [ended = std::move(ended), done, signal](std::exception_ptr failure,
                                                          ReaderEnd end) mutable {
                   if (failure) {
                     end = ReaderEnd{core::Error("browser WebSocket reader failed"),
                                     websocket::close_code::internal_error};
                   }
                   const bool failed = !end.status.ok();
                   ended.send(std::move(end));
                   if (failed) signal.cancel();
                   done->notify_one();
                 });
}

// Beast's own keep-alive counts only what the browser sends: a browser on a slow link, reading
// a backlog of output, hears the ping only behind it and would be closed though it reads all
// along. So the browser is pinged once it has neither sent anything nor taken anything for half
// of `idle`, and its connection closed once for the whole of it; ends at `ended`.
template <class Ws>
asio::awaitable<void> keep_alive(Ws &ws, WebSocketFrames<Ws> &frames,
                                 const Clock::time_point &heard, Clock::duration idle,
                                 core::async::CancellationToken ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<Clock::time_point> pinged;
  while (true) {
    const Clock::time_point alive = std::max(heard, frames.taken());
    const Clock::time_point now = Clock::now();
    if (now >= alive + idle) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws).close(ignored);
      co_return;
    }
    const bool pinged_since = pinged && *pinged >= alive;
    if (!pinged_since && now >= alive + idle / 2) {
      frames.ping();
      pinged = now;
    }
    timer.expires_at(pinged && *pinged >= alive ? alive + idle : alive + idle / 2);
    auto woke = co_await (timer.async_wait(kTuple) || ended.cancelled());
    if (woke.index() == 1) co_return;
  }
}

// Ends the session once its listener place is closed (taken for a newcomer while the session
// waits for its HELLO, or the listener closing); ends with the session. Either way the pending
// place goes back at once: a connection that is displaced or gone holds none through its Close
// handshake, which a crowd never answers.
asio::awaitable<void> end_with_place(core::async::CancellationToken closed,
                                     core::async::CancellationToken signal, Place place) {
  co_await (signal.cancelled() || closed.cancelled());
  signal.cancel();
  place->leave();
}

template <class Stream>
asio::awaitable<void> bridge(Stream &stream, const http::Upgraded &upgraded,
                             std::shared_ptr<HttpState> state, BrowserTarget target,
                             core::async::CancellationToken signal, Place place) {
  const auto executor = co_await asio::this_coro::executor;
  using Ws = websocket::stream<CloseCodeCheck<Stream>>;
  Ws ws(stream);
  // When the browser last sent something: a message, or a ping, pong or close.
  Clock::time_point heard = Clock::now();
  ws.control_callback([&ws, &heard](websocket::frame_type kind, beast::string_view) {
    heard = Clock::now();
    if (kind == websocket::frame_type::close && !allowed_close_code(ws.reason().code)) {
      ws.next_layer().refuse(ws.reason().code);
    }
  });
  ws.read_message_max(kWebSocketMessageLimit);
  // Each message in one WebSocket frame: split into frames of the write buffer's 4 KiB, a
  // 100 KiB replica frame cost the host 25 sends (and the browser 25 wake-ups) instead of two.
  ws.auto_fragment(false);
  // A peer that goes silent is pinged, and dropped when it does not answer either (`keep_alive`).
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  answer_with_headers(ws, upgraded.answer);
  auto [accepted] = co_await ws.async_accept(upgraded.request, kTuple);
  if (accepted) co_return;
  const auto entry = state->tracker.enter();

  WebSocketFrames<Ws> frames(ws);
  auto [pipe_in, pipe_out] = browser_transport::make_pipe(kWebSocketPipe);
  std::optional<core::async::Semaphore::Permit> permit;
  // An admitted session holds its listener place as busy, and vouches for its address: the
  // browser's next tabs go before strangers.
  auto admit = [take_permit =
                    browser_transport::admission(*state->sockets, std::move(place), permit),
                &listener_place = upgraded.place] {
    if (!take_permit()) return false;
    listener_place.busy();
    listener_place.vouch();
    return true;
  };
  browser_transport::BrowserSession session{std::nullopt,
                                            state->hosts.authentication(state->token),
                                            std::move(target),
                                            signal,
                                            state->next_socket_id.fetch_add(1),
                                            state->blocking->get_executor(),
                                            std::move(admit)};

  auto [ended_tx, ended_rx] = core::async::make_oneshot<ReaderEnd>();
  auto reader_done = std::make_shared<core::async::Notify>();
  spawn_reader(executor, ws, pipe_in, heard, std::move(ended_tx), reader_done, signal);
  const core::async::CancellationToken quiet;
  auto kept_done = std::make_shared<core::async::Notify>();
  asio::co_spawn(executor, keep_alive(ws, frames, heard, state->websocket_idle, quiet),
                 [kept_done](std::exception_ptr) { kept_done->notify_one(); });

  // The session watches the signal itself and always runs to its end: a relay shuts its client
  // down there, which a session dropped half-way would leave to run on after the socket.
  auto serving = browser_transport::serve_browser_stream(std::move(session), pipe_out, frames);
  core::Status result = co_await std::move(serving);
  // Whatever the session started under the signal stops with it, on every path; its pending
  // place, if it still holds one, goes back before the Close handshake (`end_with_place`).
  signal.cancel();
  websocket::close_reason closing;
  if (!result.ok()) closing = websocket::close_code::policy_error;
  if (auto read = ended_rx.try_recv(); read && !read->status.ok() && result.ok()) {
    result = std::move(read->status);
    closing = read->code;
  }
  // Whatever the end, the browser is told by a Close frame (within 1 s): without status after an
  // orderly end, else with the failure's code, so that it tells a refusal from a lost connection.
  co_await frames.close(closing);
  quiet.cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
  co_await reader_done->notified();
  co_await kept_done->notified();
  co_await frames.idle();
  if (!result.ok()) {
    // The error may quote what the browser sent (the JSON reader's text does).
    kTerminalLog.debug("browser WebSocket disconnected error=\"{}\"",
                       core::log_text(result.error().joined(": ")));
  }
}

// The session task: the session's place among the pending ones until its HELLO is accepted,
// then its permit, until it has ended. Until then the session only waits on its browser, so its
// listener place stands in line for a newcomer: silent upgrades keep nobody out of the listener.
// Within its address it waits for the rest of an exchange, a HELLO that comes a round trip late,
// so the address's connections that asked for nothing give way first.
asio::awaitable<void> run_session(http::Upgraded upgraded, std::shared_ptr<HttpState> state,
                                  BrowserTarget target, core::async::CancellationToken signal,
                                  Place place) {
  upgraded.place.waiting(http::Occupancy::Wait::exchange);
  asio::co_spawn(co_await asio::this_coro::executor,
                 end_with_place(upgraded.place.closed(), signal, place), asio::detached);
  if (auto **plain = std::get_if<0>(&upgraded.stream)) {
    co_await bridge(**plain, upgraded, std::move(state), std::move(target), signal, place);
  } else {
    co_await bridge(*std::get<1>(upgraded.stream), upgraded, std::move(state), std::move(target),
                    signal, place);
  }
  place->leave();
  // Also after a handshake that failed.
  signal.cancel();
}

http::TakeOver take_over(std::shared_ptr<HttpState> state, BrowserTarget target,
                         core::async::CancellationToken signal, Place place) {
  return [state = std::move(state), target = std::move(target), signal = std::move(signal),
          place = std::move(place)](http::Upgraded upgraded) {
    return run_session(upgraded, state, target, signal, place);
  };
}

asio::awaitable<Response> upgrade_target(std::shared_ptr<HttpState> state, Request &request,
                                         BrowserTarget target) {
  const auto origin = request.first(Field::origin);
  if (!origin || !http::visible_ascii(*origin) ||
      !(state->allowed_origins.contains(*origin) ||
        browser_transport::is_loopback_origin(*origin))) {
    co_return http::text(Status::forbidden, std::string(kOriginRequired));
  }
  if (state->cancel.is_cancelled()) co_return http::empty(Status::service_unavailable);
  // Refused at once while every permit is held; a permit is taken only by a session whose HELLO
  // is accepted, so upgrades that never send one keep nobody out.
  if (state->sockets->available() == 0) co_return http::empty(Status::service_unavailable);
  const core::async::CancellationToken signal = state->cancel.child();
  auto entered = state->pending->enter(request.peer, signal);
  // Every pending place is still within its HELLO grace: room comes within that grace.
  if (!entered) {
    Response refused = http::empty(Status::service_unavailable);
    refused.set(Field::retry_after, std::to_string(state->pending->retry_after().count()));
    co_return refused;
  }
  auto place = std::make_shared<browser_transport::PendingSessions::Place>(std::move(*entered));
  request.take_over = take_over(state, std::move(target), signal, std::move(place));
  co_return http::empty(Status::switching_protocols);
}

enum class TerminalPath { Default, Connect, Host };

asio::awaitable<Response> upgrade(std::shared_ptr<HttpState> state, TerminalPath path,
                                  Request &request) {
  if (auto refused = refused_handshake(request)) co_return std::move(*refused);
  std::optional<BrowserTarget> target;
  switch (path) {
  case TerminalPath::Default:
    target = state->hosts.target(std::nullopt);
    break;
  case TerminalPath::Connect:
    if (state->hosts.connect) target = browser_hosts::Connect{state->hosts.endpoints};
    break;
  case TerminalPath::Host:
    target = state->hosts.target(request.params.at(0));
    break;
  }
  if (!target) co_return http::empty(Status::not_found);
  co_return co_await upgrade_target(std::move(state), request, std::move(*target));
}

http::Handler terminal_handler(std::shared_ptr<HttpState> state, TerminalPath path) {
  return [state = std::move(state), path](Request &request) {
    return upgrade(state, path, request);
  };
}

} // namespace

void add_terminal_routes(http::Router &router, std::shared_ptr<HttpState> state) {
  router.route(http::Verb::get, "/terminal", terminal_handler(state, TerminalPath::Default))
      .route(http::Verb::get, "/connect/terminal", terminal_handler(state, TerminalPath::Connect))
      .route(http::Verb::get, "/hosts/{id}/terminal", terminal_handler(state, TerminalPath::Host));
}

} // namespace gateway::web_server
