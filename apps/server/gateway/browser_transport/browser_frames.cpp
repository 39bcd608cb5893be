/*
 * Moves length-prefixed frames between a browser and the gateway. Incoming frames are read under a
 * size limit and a deadline, and their bodies decoded as JSON messages. Outgoing events become
 * JSON or, for replicas where the browser takes them, binary bodies; every frame then goes through
 * `write_shared` into `unsent_`. Events meant for several browsers keep their encoded frame in a
 * FramedOnce, so that writers of the same variant can use the same bytes. A writer ends with
 * `finish`, which drains what is unsent before it closes the sink.
 */
#include "apps/server/gateway/browser_transport/browser_frames.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/endian/conversion.hpp>

#include <array>
#include <variant>

#include "core/json/json.h"
#include "core/shared/shared_json.h"

namespace gateway::browser_transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using terminal_host::shared_server::Chunk;
using terminal_host::shared_server::FramedOnce;

// Fills `place` exactly; "early eof" when the stream ends first.
asio::awaitable<core::Status> read_exact(ByteReader &reader, std::span<std::uint8_t> place) {
  // One read may bring fewer bytes than asked, so the span shrinks by what arrived until nothing
  // is left. A read of zero bytes means the stream has ended.
  while (!place.empty()) {
    auto read = co_await reader.read_some(place);
    if (!read.ok()) co_return std::move(read).error();
    if (*read == 0) co_return core::Error("early eof");
    place = place.subspan(*read);
  }
  co_return core::ok();
}

// The rest of a frame whose first length byte is in `header[0]`.
asio::awaitable<core::Result<std::string>> read_rest(ByteReader &reader,
                                                     std::array<std::uint8_t, 4> header,
                                                     std::size_t limit) {
  // Only three bytes are missing, since the caller has already read the first.
  if (auto got = co_await read_exact(reader, std::span(header).subspan(1)); !got.ok()) {
    co_return std::move(got).error().context("truncated browser frame length");
  }
  // The length is big-endian and counts the body alone: bytes 00 00 01 2c announce 300 bytes. It
  // is checked before the body is allocated, so a browser cannot make the gateway reserve more
  // than `limit`.
  const std::uint32_t length = boost::endian::load_big_u32(header.data());
  if (length == 0 || length > limit) co_return core::Error("invalid browser frame length");
  std::string body(length, '\0');
  auto place = std::span(reinterpret_cast<std::uint8_t *>(body.data()), body.size());
  if (auto got = co_await read_exact(reader, place); !got.ok()) {
    co_return std::move(got).error().context("truncated browser frame body");
  }
  co_return body;
}

Chunk chunk_of(FramedOnce::Frame frame) {
  // The span is taken before the frame is moved. It stays valid because the move passes on only
  // the shared pointer, while the string it points to stays where it is and lives as long as the
  // chunk.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(frame->data()),
                                            frame->size());
  return Chunk{std::move(frame), bytes};
}

std::string as_text(std::vector<std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

} // namespace

// Gives nothing when the stream ends before a frame begins, which is a normal close; an end
// anywhere inside a frame is an error.
asio::awaitable<core::Result<std::optional<std::string>>>
read_frame_body(ByteReader &reader, std::size_t limit, std::chrono::steady_clock::duration deadline) {
  using Out = core::Result<std::optional<std::string>>;
  std::array<std::uint8_t, 4> header{};
  // The first byte without a deadline: a browser may stay quiet between frames.
  auto first = co_await reader.read_some(std::span(header).first(1));
  if (!first.ok()) co_return std::move(first).error();
  if (*first == 0) co_return Out(std::nullopt);
  // The clock starts once the first byte is in, and one deadline covers the rest of the length and
  // the whole body, so sending byte by byte does not extend it.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Whichever side completes first cancels the other; index 0 is the read, 1 the timer. A failed
  // read comes back as a value, not an exception, so it also ends the wait at once.
  auto rest = co_await (read_rest(reader, header, limit) || timer.async_wait(asio::use_awaitable));
  if (rest.index() == 1) {
    co_return core::Error("deadline has elapsed").context("browser frame deadline");
  }
  auto body = std::get<0>(std::move(rest));
  if (!body.ok()) co_return std::move(body).error();
  co_return Out(std::move(body).value());
}

template <>
core::Result<ClientCommand> decode_browser_message<ClientCommand>(std::string_view body) {
  return core::json::parse<ClientCommand>(body).context("invalid browser terminal message");
}

template <>
core::Result<ConnectRequest> decode_browser_message<ConnectRequest>(std::string_view body) {
  return core::shared::read_connect_request(body).context("invalid browser terminal message");
}

core::Result<std::string> browser_frame(Framing framing, bool binary_replicas,
                                        const ServerEvent &event) {
  // Only replicas have a binary form. Any other event, and a replica for a browser without binary
  // support, falls through to JSON.
  if (binary_replicas) {
    if (const auto *replica = std::get_if<core::shared::event::Replica>(&event.value)) {
      std::string body = TRY(replica->value->body());
      // The limit applies to the body before framing, as it does for JSON below.
      if (body.size() > kBrowserBodyLimit) {
        return core::Error("browser terminal frame exceeds byte limit");
      }
      return as_text(framing.framed(body, framing::browser_frames::kReplicaFlag));
    }
  }
  std::string json;
  json.reserve(128);
  if (auto written = ServerEvent::serialize(event, json); !written.ok()) {
    return std::move(written).error().context("encode browser terminal frame");
  }
  // An empty body is refused too, matching `read_rest`, which accepts no zero length.
  if (json.empty() || json.size() > kBrowserBodyLimit) {
    return core::Error("browser terminal frame exceeds byte limit");
  }
  return as_text(framing.framed(json, 0));
}

BrowserEventWriter::BrowserEventWriter(Takes &takes, FrameSink &sink, Framing framing,
                                       bool binary_replicas,
                                       std::chrono::steady_clock::duration stall)
    : unsent_(kSlowBrowser, stall), takes_(takes), sink_(sink), framing_(framing),
      binary_replicas_(binary_replicas) {}

asio::awaitable<core::Status> BrowserEventWriter::write_shared(FramedOnce::Frame frame) {
  Chunk chunk = chunk_of(std::move(frame));
  co_return co_await unsent_.write(takes_, std::move(chunk));
}

asio::awaitable<core::Status> BrowserEventWriter::write(std::string frame) {
  // The frame belongs to this browser alone, but it is wrapped in a shared pointer so that it
  // takes the same path as shared ones.
  auto shared = std::make_shared<const std::string>(std::move(frame));
  co_return co_await write_shared(std::move(shared));
}

asio::awaitable<core::Status> BrowserEventWriter::send(const ServerEvent &event) {
  auto frame = browser_frame(framing_, binary_replicas_, event);
  if (!frame.ok()) co_return terminal_host::shared_server::unsendable(frame.error());
  co_return co_await write(std::move(frame).value());
}

asio::awaitable<core::Status>
BrowserEventWriter::send_shared(const terminal_host::shared_server::SharedEvent &event) {
  // The bytes depend on `framing_` and `binary_replicas_`, so `variant()` must differ wherever
  // these would give different bytes; otherwise one browser would be sent another's encoding.
  auto frame = event.frames->get_or_make(
      variant(), [&] { return browser_frame(framing_, binary_replicas_, event.event); });
  if (!frame) co_return terminal_host::shared_server::unsendable(frame.error());
  co_return co_await write_shared(std::move(*frame));
}

asio::awaitable<core::Result<std::size_t>>
BrowserEventWriter::send_framed(FramedOnce &frames,
                                const terminal_host::shared_server::MakeEvent &make) {
  // `make` is called inside the callback, so the event itself is built only when its frame has to
  // be made.
  auto frame = frames.get_or_make(variant(), [&]() -> core::Result<std::string> {
    auto event = make();
    if (!event) return std::move(event).error();
    return browser_frame(framing_, binary_replicas_, *event);
  });
  if (!frame) co_return terminal_host::shared_server::unsendable(frame.error());
  // The size is that of the whole framed string, and must be read before the frame is moved away.
  const std::size_t size = (*frame)->size();
  CO_TRY_AWAIT(write_shared(std::move(*frame)));
  co_return size;
}

asio::awaitable<core::Status> BrowserEventWriter::drain() {
  auto drained = co_await unsent_.drain(takes_);
  if (!drained.ok()) co_return drained;
  // Once `unsent_` is empty the sink may still hold bytes, so it is settled too, under the stall
  // deadline that `unsent_` already keeps.
  co_return co_await sink_.settle(unsent_.stall_deadline(), unsent_.stall());
}

asio::awaitable<core::Status> BrowserEventWriter::finish() {
  // Draining comes first so that no queued frame is cut off by the end of the stream. It runs
  // under its own stall limit; `kFinishDeadline` bounds only the closing that follows.
  if (auto drained = co_await drain(); !drained.ok()) co_return drained;
  asio::steady_timer timer(co_await asio::this_coro::executor, kFinishDeadline);
  auto finished = co_await (sink_.finish() || timer.async_wait(asio::use_awaitable));
  if (finished.index() == 1) {
    co_return core::Error("deadline has elapsed").context("browser stream finish deadline");
  }
  co_return std::get<0>(std::move(finished));
}

} // namespace gateway::browser_transport
