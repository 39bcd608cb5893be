/*
 * Encodes and decodes the byte formats HTTP/3 is built from: variable-length integers, frames,
 * SETTINGS payloads and QPACK header blocks. The in-memory functions work on whole buffers, and
 * the coroutines at the end fetch exactly the bytes those need from a QUIC stream. The integer
 * format underlies the rest, as frame types, lengths and settings all use it. Failures travel as
 * core::Error, and those made by h3_error carry the code with which the connection can be closed.
 */
#include "apps/server/gateway/webtransport/h3_wire.h"

#include <nghttp3/nghttp3.h>

#include <array>
#include <memory>

#include <fmt/format.h>

namespace gateway::webtransport {
namespace asio = boost::asio;

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// HTTP/2's settings that HTTP/3 reserves: receiving one is an error.
bool http2_setting(std::uint64_t id) { return id >= 0x02 && id <= 0x05; }

// Settings whose only meaningful values are 0 and 1.
bool flag_setting(std::uint64_t id) {
  return id == kSettingEnableConnectProtocol || id == kSettingH3Datagram ||
         id == kSettingEnableWebTransport;
}

// The three deleters let unique_ptr free the nghttp3 objects on each return path, including the
// early error returns.
struct EncoderDeleter {
  void operator()(nghttp3_qpack_encoder *encoder) const { nghttp3_qpack_encoder_del(encoder); }
};
struct DecoderDeleter {
  void operator()(nghttp3_qpack_decoder *decoder) const { nghttp3_qpack_decoder_del(decoder); }
};
struct ContextDeleter {
  void operator()(nghttp3_qpack_stream_context *context) const {
    nghttp3_qpack_stream_context_del(context);
  }
};
// A buffer the encoder grows, freed with the allocator that grew it.
struct OwnedBuffer {
  // Starts out empty, so the destructor is valid even when the encoder never wrote to the buffer.
  OwnedBuffer() { nghttp3_buf_init(&buf); }
  ~OwnedBuffer() { nghttp3_buf_free(&buf, nghttp3_mem_default()); }
  OwnedBuffer(const OwnedBuffer &) = delete;
  OwnedBuffer &operator=(const OwnedBuffer &) = delete;
  std::string_view text() const {
    return {reinterpret_cast<const char *>(buf.pos), static_cast<std::size_t>(buf.last - buf.pos)};
  }
  nghttp3_buf buf;
};

// Copies the bytes, so the string stays valid after the reference to the buffer is given up.
std::string rcbuf_text(nghttp3_rcbuf *rcbuf) {
  const nghttp3_vec vec = nghttp3_rcbuf_get_buf(rcbuf);
  return {reinterpret_cast<const char *>(vec.base), vec.len};
}

} // namespace

core::Error h3_error(std::uint64_t code, std::string message) {
  return core::Error::with_payload(H3Failure{code}, std::move(message));
}

// The fallback makes any error usable for closing a connection, also one that came from the QUIC
// layer.
std::uint64_t h3_code(const core::Error &error) {
  const auto *failure = error.find<H3Failure>();
  return failure ? failure->code : kH3GeneralProtocolError;
}

// The two top bits of the first byte hold the length, which leaves 62 bits for the value. A larger
// value would have its top bits mixed with the prefix and decode to something else.
void put_varint(std::string &out, std::uint64_t value) {
  if (value < 0x40) {
    out.push_back(static_cast<char>(value));
    return;
  }
  int length = value < 0x4000 ? 2 : value < 0x40000000 ? 4 : 8;
  const std::uint8_t prefix = length == 2 ? 0x40 : length == 4 ? 0x80 : 0xc0;
  // Most significant byte first, with the prefix only on the first one. The signal 0x41 is 65, too
  // big for the 6 bits of the one-byte form, so it goes out as 40 41.
  for (int i = length - 1; i >= 0; --i) {
    auto byte = static_cast<std::uint8_t>(value >> (8 * i));
    if (i == length - 1) byte |= prefix;
    out.push_back(static_cast<char>(byte));
  }
}

// The top two bits are the exponent: 0x40 >> 6 is 1, giving 2 bytes, and 0xc0 >> 6 is 3, giving 8.
std::size_t varint_length(std::uint8_t first) { return std::size_t{1} << (first >> 6); }

std::optional<Varint> get_varint(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::size_t length = varint_length(bytes[0]);
  if (bytes.size() < length) return std::nullopt;
  // The mask drops the length bits. For 40 41 the value starts at 0 and becomes 0 << 8 | 0x41, or
  // 0x41, with length 2. Longer forms than needed are accepted: 40 01 reads as 1.
  std::uint64_t value = bytes[0] & 0x3f;
  for (std::size_t i = 1; i < length; ++i) value = value << 8 | bytes[i];
  return Varint{value, length};
}

std::string frame(std::uint64_t type, std::string_view payload) {
  std::string out;
  // Type and length take at most 8 bytes each, so one allocation is enough.
  out.reserve(payload.size() + 16);
  put_varint(out, type);
  put_varint(out, payload.size());
  out += payload;
  return out;
}

std::string settings_payload(const Settings &settings) {
  std::string out;
  for (const auto &[id, value] : settings) {
    put_varint(out, id);
    put_varint(out, value);
  }
  return out;
}

// Reads id and value pairs until the payload is used up. An empty payload is valid and gives no
// settings; unknown ids are kept. The first fault ends the parse, and nothing read so far is
// returned.
core::Result<Settings> parse_settings(std::string_view payload) {
  Settings settings;
  auto bytes = as_bytes(payload);
  while (!bytes.empty()) {
    const auto id = get_varint(bytes);
    // The value starts where the id ended. For 33 01 both lengths are 1, so the pair is (0x33, 1)
    // and the span moves on by 2.
    const auto value = id ? get_varint(bytes.subspan(id->length)) : std::nullopt;
    if (!value) return h3_error(kH3SettingsError, "truncated HTTP/3 SETTINGS");
    bytes = bytes.subspan(id->length + value->length);
    if (http2_setting(id->value)) {
      return h3_error(kH3SettingsError,
                      fmt::format("HTTP/2 setting {} in HTTP/3 SETTINGS", id->value));
    }
    // Tests whether the id is present, not its value, so a setting first sent as 0 still counts as
    // repeated.
    if (setting(settings, id->value)) {
      return h3_error(kH3SettingsError, fmt::format("repeated HTTP/3 setting {}", id->value));
    }
    if (flag_setting(id->value) && value->value > 1) {
      return h3_error(kH3SettingsError, fmt::format("invalid value {} of HTTP/3 setting {}",
                                                    value->value, id->value));
    }
    settings.emplace_back(id->value, value->value);
  }
  return settings;
}

// None and 0 are different answers: the caller decides what an absent setting means.
std::optional<std::uint64_t> setting(const Settings &settings, std::uint64_t id) {
  for (const auto &[key, value] : settings) {
    if (key == id) return value;
  }
  return std::nullopt;
}

std::optional<std::string_view> header(const Headers &headers, std::string_view name) {
  for (const auto &[key, value] : headers) {
    // The view points into `headers` and is valid only while that stays alive and unchanged.
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

core::Result<std::string> encode_headers(const Headers &headers) {
  nghttp3_qpack_encoder *raw = nullptr;
  // A table capacity of 0 keeps the encoder from adding dynamic entries, so each block decodes on
  // its own and a fresh encoder for each call loses nothing.
  if (const int rv = nghttp3_qpack_encoder_new(&raw, 0, nghttp3_mem_default()); rv != 0) {
    return core::Error(nghttp3_strerror(rv)).context("encode HTTP/3 headers");
  }
  std::unique_ptr<nghttp3_qpack_encoder, EncoderDeleter> encoder(raw);
  std::vector<nghttp3_nv> fields;
  fields.reserve(headers.size());
  for (const auto &[name, value] : headers) {
    // The fields point into the caller's strings without copying them, so `headers` must stay
    // untouched until the encode call has returned.
    fields.push_back({reinterpret_cast<std::uint8_t *>(const_cast<char *>(name.data())),
                      reinterpret_cast<std::uint8_t *>(const_cast<char *>(value.data())),
                      name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  OwnedBuffer prefix, block, instructions;
  if (const int rv = nghttp3_qpack_encoder_encode(encoder.get(), &prefix.buf, &block.buf,
                                                  &instructions.buf, 0, fields.data(),
                                                  fields.size());
      rv != 0) {
    return core::Error(nghttp3_strerror(rv)).context("encode HTTP/3 headers");
  }
  // The prefix is known only after the fields are encoded but has to precede them, hence the
  // separate buffers. The instructions are left out, as there is no dynamic table for them to
  // update.
  return std::string(prefix.text()) + std::string(block.text());
}

core::Result<Headers> decode_headers(std::string_view block) {
  const auto invalid = [] {
    return h3_error(kQpackDecompressionFailed, "invalid HTTP/3 header block");
  };
  nghttp3_qpack_decoder *raw_decoder = nullptr;
  if (nghttp3_qpack_decoder_new(&raw_decoder, 0, 0, nghttp3_mem_default()) != 0) return invalid();
  std::unique_ptr<nghttp3_qpack_decoder, DecoderDeleter> decoder(raw_decoder);
  nghttp3_qpack_stream_context *raw_context = nullptr;
  if (nghttp3_qpack_stream_context_new(&raw_context, 0, nghttp3_mem_default()) != 0) {
    return invalid();
  }
  std::unique_ptr<nghttp3_qpack_stream_context, ContextDeleter> context(raw_context);

  Headers headers;
  auto bytes = as_bytes(block);
  // Each successful call yields one field or the end of the block. The final flag, not an empty
  // span, ends the loop.
  while (true) {
    nghttp3_qpack_nv field{};
    std::uint8_t flags = NGHTTP3_QPACK_DECODE_FLAG_NONE;
    // The last argument says that no more input follows, which holds because the block is a whole
    // HEADERS payload. A block cut short is thus an error and not a wait for more.
    const nghttp3_ssize read = nghttp3_qpack_decoder_read_request(
        decoder.get(), context.get(), &field, &flags, bytes.data(), bytes.size(), 1);
    if (read < 0) return invalid();
    bytes = bytes.subspan(static_cast<std::size_t>(read));
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      headers.emplace_back(rcbuf_text(field.name), rcbuf_text(field.value));
      // An emitted field comes with a reference to its name and its value, which the receiver has
      // to release once they are copied.
      nghttp3_rcbuf_decref(field.name);
      nghttp3_rcbuf_decref(field.value);
      continue;
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    // Blocked on a dynamic table we never allowed, or no progress at all.
    return invalid();
  }
  return headers;
}

asio::awaitable<core::Result<std::optional<std::uint64_t>>> read_varint(quic::Stream &stream) {
  using Read = core::Result<std::optional<std::uint64_t>>;
  std::array<std::uint8_t, 8> bytes{};
  // Only the first byte tells the length, so it is read alone; asking for 8 could swallow bytes
  // that belong to what follows.
  auto first = co_await stream.read(std::span(bytes).first(1));
  if (!first.ok()) co_return std::move(first).error();
  if (*first == 0) co_return Read(std::nullopt);
  const std::size_t length = varint_length(bytes[0]);
  if (length > 1) {
    auto rest = co_await stream.read_exact(std::span(bytes).subspan(1, length - 1));
    // A value that breaks off after its first byte is a frame error, whatever stopped the stream,
    // whereas a failure on the first byte is passed on unchanged.
    if (!rest.ok()) co_return h3_error(kH3FrameError, "truncated HTTP/3 frame");
  }
  // Exactly `length` bytes are present, so get_varint has a value here.
  co_return Read(get_varint(std::span(bytes).first(length))->value);
}

asio::awaitable<core::Result<Frame>> read_frame_rest(quic::Stream &stream, std::uint64_t type,
                                                    std::size_t limit) {
  auto length = co_await read_varint(stream);
  if (!length.ok()) co_return std::move(length).error();
  // The type was already read, so an end that is clean for read_varint still cuts this frame
  // short.
  if (!*length) co_return h3_error(kH3FrameError, "truncated HTTP/3 frame");
  // Checked before the payload is allocated, as the peer can announce up to kMaxVarint bytes. The
  // limit itself is allowed: with 16384, a length of 16385 is refused.
  if (**length > limit) co_return h3_error(kH3ExcessiveLoad, "HTTP/3 frame too large");
  Frame frame{type, std::string(**length, '\0')};
  auto payload = co_await stream.read_exact(
      std::span(reinterpret_cast<std::uint8_t *>(frame.payload.data()), frame.payload.size()));
  if (!payload.ok()) co_return h3_error(kH3FrameError, "truncated HTTP/3 frame");
  co_return frame;
}

asio::awaitable<core::Result<std::optional<Frame>>> read_frame(quic::Stream &stream,
                                                              std::size_t limit) {
  using Read = core::Result<std::optional<Frame>>;
  auto type = co_await read_varint(stream);
  if (!type.ok()) co_return std::move(type).error();
  // The only place where an end of stream is not an error: no byte of a frame was read yet.
  if (!*type) co_return Read(std::nullopt);
  auto frame = co_await read_frame_rest(stream, **type, limit);
  if (!frame.ok()) co_return std::move(frame).error();
  co_return Read(std::move(frame).value());
}

} // namespace gateway::webtransport
