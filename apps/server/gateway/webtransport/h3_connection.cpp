/*
 * Runs the HTTP/3 layer of a WebTransport endpoint on top of a QUIC connection. start() sends this
 * side's SETTINGS and spawns one accepting task, which in turn spawns a task for each
 * unidirectional stream the peer opens. Those tasks report through a shared H3State: they change
 * it under its mutex and wake the coroutines waiting in peer_settings() and
 * webtransport_uni_stream(). The free functions at the end handle bidirectional streams and touch
 * only the QUIC connection or stream, not H3State. They hand errors back to the caller, while a
 * protocol fault found by a background task closes the connection directly.
 */
#include "apps/server/gateway/webtransport/h3_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "apps/server/gateway/http/failure.h"
#include "apps/server/gateway/http/task_tracker.h"
#include "client/quic/close_info.h"
#include "core/async/signal.h"
#include "core/log/log.h"

namespace gateway::webtransport {
namespace asio = boost::asio;

namespace detail {
// What the background tasks share with the waiting methods. The signal's mutex guards settings and
// the three flags, so go through update() and check() or hold that mutex. The flags only go from
// false to true, so a waiter that looks late still sees what happened.
struct H3State {
  core::async::detail::Signal signal;
  std::optional<Settings> settings;
  bool control_seen = false;
  bool webtransport_uni = false;
  bool closed = false;
  http::TaskTracker tasks;

  template <class Change> void update(Change change) {
    {
      std::lock_guard lock(signal.mutex());
      change();
    }
    // Woken after the inner scope has released the mutex, so a waiter can take it at once to look
    // again.
    signal.wake_all();
  }
  template <class Ready> bool check(Ready ready) {
    std::lock_guard lock(signal.mutex());
    return ready();
  }
};
} // namespace detail

namespace {

const core::log::Target kH3Log("gateway::webtransport");

// Frames that only the control stream carries, and the request frames it must not.
bool control_only(std::uint64_t type) {
  return type == 0x03 || type == kSettingsFrame || type == kGoawayFrame || type == 0x0d;
}

// An error without an H3Failure payload, such as a plain stream error, goes out as
// kH3GeneralProtocolError through h3_code.
void close_with(quic::Connection &connection, const core::Error &error) {
  connection.close(h3_code(error), error.message());
}

// The end of a task of the connection: one that threw closes the connection, logged once, and
// nothing else.
auto ending_task(quic::Connection connection, http::TaskTracker::Entry entry) {
  // The tracker entry is held by the completion handler, so it lasts as long as the task it stands
  // for, and stop() can wait on it. A task that ended normally passes a null exception pointer and
  // leaves the connection alone.
  return [connection = std::move(connection),
          entry = std::move(entry)](const std::exception_ptr &failure) mutable {
    if (!failure) return;
    kH3Log.warn("closed an HTTP/3 connection after an unexpected failure: {}",
                http::failure_text(failure));
    close_with(connection, h3_error(kH3InternalError, "internal error"));
  };
}

// Reads and drops everything until the stream ends or fails.
asio::awaitable<void> discard(quic::Stream &stream) {
  std::array<std::uint8_t, 4096> buffer;
  while (true) {
    auto read = co_await stream.read(buffer);
    if (!read.ok() || *read == 0) co_return;
  }
}

// A failure of the peer's control stream as the connection's error: ending or resetting it is a
// fault of its own.
core::Error control_failure(core::Result<std::optional<Frame>> &read) {
  // Callers come here only without a frame, so an ok result means a clean end between two frames.
  // A stream that breaks off inside a frame has already been turned into kH3FrameError by the
  // frame reader and takes the last return.
  if (read.ok()) {
    return h3_error(kH3ClosedCriticalStream, "the peer ended its HTTP/3 control stream");
  }
  if (read.error().find<quic::StreamAborted>()) {
    return h3_error(kH3ClosedCriticalStream, "the peer reset its HTTP/3 control stream");
  }
  return std::move(read).error();
}

} // namespace

Settings local_settings() {
  return {{kSettingQpackMaxTableCapacity, 0},
          {kSettingQpackBlockedStreams, 0},
          {kSettingEnableConnectProtocol, 1},
          {kSettingH3Datagram, 1},
          {kSettingEnableWebTransport, 1}};
}

H3Connection::H3Connection(quic::Connection connection)
    : connection_(std::move(connection)), state_(std::make_shared<detail::H3State>()) {}

// Does not wait for the background tasks. They hold their own copies of the connection and of the
// shared state pointer, so they can still finish after this object is gone.
H3Connection::~H3Connection() {
  if (connection_) connection_.close(kH3NoError, "");
}

namespace {

asio::awaitable<void> read_control(quic::Connection connection,
                                   std::shared_ptr<detail::H3State> state, quic::Stream stream);

} // namespace

// The peer's unidirectional streams, each read by a task of its own.
static asio::awaitable<void> read_peer_streams(quic::Connection connection,
                                               std::shared_ptr<detail::H3State> state) {
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto accepted = co_await connection.accept_uni_stream();
    // A failed accept is the only way out of the loop and is taken as the end of the connection.
    if (!accepted.ok()) break;
    // Connection, state and stream are passed as parameters, not captured: parameters are kept in
    // the coroutine's frame, while the lambda object itself is a temporary that is gone once
    // co_spawn returns.
    asio::co_spawn(
        executor,
        [](quic::Connection connection, std::shared_ptr<detail::H3State> state,
           quic::Stream stream) -> asio::awaitable<void> {
          auto type = co_await read_varint(stream);
          // A stream that fails or ends before its type is complete is dropped without closing the
          // connection.
          if (!type.ok() || !*type) co_return;
          switch (**type) {
          case kControlStream:
            co_await read_control(std::move(connection), std::move(state), std::move(stream));
            co_return;
          case kPushStream:
            close_with(connection,
                       h3_error(kH3StreamCreationError, "an HTTP/3 push stream was not asked for"));
            co_return;
          case kWebTransportUniStream:
            state->update([&] { state->webtransport_uni = true; });
            co_return;
          default:
            // QPACK streams carry nothing this side needs with a dynamic table of 0; streams of
            // unknown types are read and dropped as HTTP/3 asks.
            co_await discard(stream);
          }
        }(connection, state, std::move(accepted).value()),
        ending_task(connection, state->tasks.enter()));
  }
  // Releases waiters whose event can no longer come. Without it, peer_settings() would go on
  // waiting after a connection that closed before SETTINGS.
  state->update([&] { state->closed = true; });
}

namespace {

asio::awaitable<void> read_control(quic::Connection connection,
                                   std::shared_ptr<detail::H3State> state, quic::Stream stream) {
  bool second = false;
  // Testing and setting control_seen in one locked step means that of two control streams read at
  // the same time, exactly one finds it false.
  state->update([&] {
    second = state->control_seen;
    state->control_seen = true;
  });
  if (second) {
    close_with(connection, h3_error(kH3StreamCreationError, "a second HTTP/3 control stream"));
    co_return;
  }
  auto first = co_await read_frame(stream, kFrameLimit);
  if (!first.ok() || !*first) {
    close_with(connection, control_failure(first));
    co_return;
  }
  // SETTINGS has to come first, so even a frame type that would be passed over later, such as
  // GOAWAY, closes the connection here.
  if ((*first)->type != kSettingsFrame) {
    close_with(connection, h3_error(kH3MissingSettings,
                                    "the HTTP/3 control stream did not begin with SETTINGS"));
    co_return;
  }
  auto settings = parse_settings((*first)->payload);
  if (!settings.ok()) {
    close_with(connection, settings.error());
    co_return;
  }
  // Stored only after the whole payload parsed, so a waiter never sees settings from a rejected
  // frame.
  state->update([&] { state->settings = std::move(settings).value(); });
  // Keeps reading for as long as the stream lasts, since its end is itself a fault. GOAWAY and
  // unknown types fall through and are dropped; a second SETTINGS or a request frame closes the
  // connection.
  while (true) {
    auto next = co_await read_frame(stream, kFrameLimit);
    if (!next.ok() || !*next) {
      close_with(connection, control_failure(next));
      co_return;
    }
    const std::uint64_t type = (*next)->type;
    if (type == kSettingsFrame || type == kDataFrame || type == kHeadersFrame ||
        type == kPushPromiseFrame) {
      close_with(connection, h3_error(kH3FrameUnexpected,
                                      fmt::format("unexpected HTTP/3 frame {} on the control "
                                                  "stream",
                                                  type)));
      co_return;
    }
  }
}

} // namespace

asio::awaitable<core::Status> H3Connection::start() {
  // Held in the member, not a local, so the control stream outlives this coroutine.
  CO_TRY_AWAIT(control_, connection_.open_uni_stream());
  std::string bytes;
  put_varint(bytes, kControlStream);
  // The stream type is written once, ahead of the first frame. With local_settings() the payload
  // is 13 bytes: four settings of 2 bytes each and one whose id takes 4 bytes and its value 1. The
  // stream therefore starts with 00 04 0d, and 16 bytes are sent.
  bytes += frame(kSettingsFrame, settings_payload(local_settings()));
  auto written = co_await control_.write(
      std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
  if (!written.ok()) co_return written;
  const auto executor = co_await asio::this_coro::executor;
  // Spawned only after the SETTINGS were written. This task and its children are what set
  // settings, webtransport_uni and closed, so start() must have succeeded before the waiting
  // methods can complete.
  asio::co_spawn(executor, read_peer_streams(connection_, state_),
                 ending_task(connection_, state_->tasks.enter()));
  co_return core::ok();
}

asio::awaitable<core::Result<Settings>> H3Connection::peer_settings() {
  // A copy of the pointer keeps the state alive across the wait even if the H3Connection is
  // destroyed meanwhile.
  auto state = state_;
  const auto ready = [&] { return state->settings || state->closed; };
  // A wake only says "look again".
  while (!state->check(ready)) {
    if (!co_await state->signal.wait_async(ready)) co_return core::Error("operation cancelled");
  }
  std::lock_guard lock(state->signal.mutex());
  // Settings win over closed: once received they are returned even if the connection has ended
  // since.
  if (state->settings) co_return *state->settings;
  co_return core::Error("the connection closed before the peer's HTTP/3 SETTINGS");
}

asio::awaitable<bool> H3Connection::webtransport_uni_stream() {
  auto state = state_;
  const auto ready = [&] { return state->webtransport_uni || state->closed; };
  while (!state->check(ready)) {
    // A cancelled wait also answers false, the same as a closed connection.
    if (!co_await state->signal.wait_async(ready)) co_return false;
  }
  std::lock_guard lock(state->signal.mutex());
  co_return state->webtransport_uni;
}

void H3Connection::fail(const core::Error &error) { close_with(connection_, error); }

// Closing comes first because it is what makes the pending accept and reads end; waiting before it
// could last as long as the connection. The members are used again after each wait, so the
// H3Connection must outlive this call.
asio::awaitable<void> H3Connection::stop(std::uint64_t code, std::string reason) {
  connection_.close(code, std::move(reason));
  // A wake of the tracker only says "look again".
  while (state_->tasks.live() > 0) co_await state_->tasks.idle();
}

asio::awaitable<core::Result<SessionRequest>> accept_request(quic::Connection &connection) {
  auto accepted = co_await connection.accept_stream();
  if (!accepted.ok()) co_return std::move(accepted).error();
  SessionRequest request{std::move(accepted).value(), {}};
  while (true) {
    // The type is read apart from the rest because a WebTransport signal is followed by a session
    // id, not by a frame length. Reading it as a frame would take that id for a payload size.
    auto type = co_await read_varint(request.stream);
    if (!type.ok()) co_return std::move(type).error();
    if (!*type) co_return h3_error(kH3MessageError, "the HTTP/3 request ended before its headers");
    if (**type == kWebTransportBidiSignal) {
      co_return h3_error(kH3StreamCreationError, "a WebTransport stream before its session");
    }
    auto frame = co_await read_frame_rest(request.stream, **type, kFrameLimit);
    if (!frame.ok()) co_return std::move(frame).error();
    if (frame->type == kHeadersFrame) {
      auto headers = decode_headers(frame->payload);
      if (!headers.ok()) co_return std::move(headers).error();
      request.headers = std::move(headers).value();
      // Stops right after HEADERS, leaving whatever follows unread in the stream for the session.
      break;
    }
    if (frame->type == kDataFrame || frame->type == kPushPromiseFrame || control_only(frame->type)) {
      co_return h3_error(kH3FrameUnexpected,
                         fmt::format("unexpected HTTP/3 frame {} before the request headers",
                                     frame->type));
    }
  }
  // Both are views into request.headers, so they are used before the request is handed back.
  const auto method = header(request.headers, ":method");
  const auto protocol = header(request.headers, ":protocol");
  if (!method) co_return h3_error(kH3MessageError, "malformed WebTransport session request");
  // An absent :protocol compares unequal too, so an ordinary GET or a plain CONNECT is rejected as
  // unsupported, while a missing :method counts as malformed.
  if (*method != "CONNECT" || protocol != "webtransport") {
    co_return h3_error(kH3RequestRejected, "only WebTransport sessions are served here");
  }
  if (!header(request.headers, ":scheme") || !header(request.headers, ":authority") ||
      !header(request.headers, ":path")) {
    co_return h3_error(kH3MessageError, "malformed WebTransport session request");
  }
  co_return request;
}

asio::awaitable<core::Status> respond(quic::Stream &stream, int status, bool finish) {
  Headers headers{{":status", std::to_string(status)}};
  // Browsers of the draft this side speaks look for its name in the answer.
  if (status == 200) headers.emplace_back("sec-webtransport-http3-draft", "draft02");
  auto block = encode_headers(headers);
  if (!block.ok()) co_return std::move(block).error();
  const std::string bytes = frame(kHeadersFrame, *block);
  auto written = co_await stream.write(
      std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
  // The stream is finished only after a successful write. For an accepted session it stays open,
  // since the session lives on it.
  if (!written.ok() || !finish) co_return written;
  auto finished = co_await stream.finish();
  co_return finished;
}

asio::awaitable<core::Result<quic::Stream>> accept_session_stream(quic::Connection &connection,
                                                                  std::int64_t session_id) {
  CO_TRY_AWAIT(quic::Stream stream, connection.accept_stream());
  auto signal = co_await read_varint(stream);
  if (!signal.ok()) co_return std::move(signal).error();
  // An empty optional, from a stream that ended early, compares unequal here and for the session
  // id below, and so reaches the final error. Each call takes one stream off the connection, and
  // one that does not match is not kept for a later call.
  if (*signal == kWebTransportBidiSignal) {
    auto session = co_await read_varint(stream);
    if (!session.ok()) co_return std::move(session).error();
    if (*session == static_cast<std::uint64_t>(session_id)) co_return std::move(stream);
  }
  co_return core::Error("not a WebTransport stream of this session");
}

} // namespace gateway::webtransport
