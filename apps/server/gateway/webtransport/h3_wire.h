#pragma once
// The small part of HTTP/3 that WebTransport sessions need, on top of the QUIC endpoint: variable
// length integers, frames, SETTINGS, and header blocks through nghttp3's QPACK coder (static table
// and literals only: both sides announce a dynamic table of 0, so no encoder or decoder
// instructions ever need to travel).
//
//   std::string out;
//   put_varint(out, 0x41);                          // a WebTransport stream's signal
//   out += frame(kSettingsFrame, settings_payload(settings));
//   auto block = CO_TRY(encode_headers({{":status", "200"}}));

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/quic/stream.h"
#include "core/error/result.h"

namespace gateway::webtransport {

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

// Frame types.
inline constexpr std::uint64_t kDataFrame = 0x00;
inline constexpr std::uint64_t kHeadersFrame = 0x01;
inline constexpr std::uint64_t kSettingsFrame = 0x04;
inline constexpr std::uint64_t kPushPromiseFrame = 0x05;
inline constexpr std::uint64_t kGoawayFrame = 0x07;

// Unidirectional stream types, and the signal that opens a WebTransport bidirectional stream.
inline constexpr std::uint64_t kControlStream = 0x00;
inline constexpr std::uint64_t kPushStream = 0x01;
inline constexpr std::uint64_t kQpackEncoderStream = 0x02;
inline constexpr std::uint64_t kQpackDecoderStream = 0x03;
inline constexpr std::uint64_t kWebTransportUniStream = 0x54;
inline constexpr std::uint64_t kWebTransportBidiSignal = 0x41;

// Settings.
inline constexpr std::uint64_t kSettingQpackMaxTableCapacity = 0x01;
inline constexpr std::uint64_t kSettingMaxFieldSectionSize = 0x06;
inline constexpr std::uint64_t kSettingQpackBlockedStreams = 0x07;
inline constexpr std::uint64_t kSettingEnableConnectProtocol = 0x08;
inline constexpr std::uint64_t kSettingH3Datagram = 0x33;
inline constexpr std::uint64_t kSettingEnableWebTransport = 0x2b603742;

// Connection error codes.
inline constexpr std::uint64_t kH3NoError = 0x100;
inline constexpr std::uint64_t kH3GeneralProtocolError = 0x101;
inline constexpr std::uint64_t kH3InternalError = 0x102;
inline constexpr std::uint64_t kH3StreamCreationError = 0x103;
inline constexpr std::uint64_t kH3ClosedCriticalStream = 0x104;
inline constexpr std::uint64_t kH3FrameUnexpected = 0x105;
inline constexpr std::uint64_t kH3FrameError = 0x106;
inline constexpr std::uint64_t kH3ExcessiveLoad = 0x107;
inline constexpr std::uint64_t kH3IdError = 0x108;
inline constexpr std::uint64_t kH3SettingsError = 0x109;
inline constexpr std::uint64_t kH3MissingSettings = 0x10a;
inline constexpr std::uint64_t kH3RequestRejected = 0x10b;
inline constexpr std::uint64_t kH3MessageError = 0x10e;
inline constexpr std::uint64_t kQpackDecompressionFailed = 0x200;

// The payload of an error that ends the connection with an HTTP/3 code.
struct H3Failure {
  std::uint64_t code = 0;
};
core::Error h3_error(std::uint64_t code, std::string message);
// The HTTP/3 code of an error made by h3_error, else the general protocol error.
std::uint64_t h3_code(const core::Error &error);

// Appends `value` (at most kMaxVarint) in its shortest encoding.
void put_varint(std::string &out, std::uint64_t value);
// The encoded length of a varint from its first byte.
std::size_t varint_length(std::uint8_t first);

struct Varint {
  std::uint64_t value = 0;
  std::size_t length = 0;
};
// The varint at the front of `bytes`; none when they end before it does.
std::optional<Varint> get_varint(std::span<const std::uint8_t> bytes);

// One whole frame.
std::string frame(std::uint64_t type, std::string_view payload);

struct Frame {
  std::uint64_t type = 0;
  std::string payload;
};
using Settings = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
std::string settings_payload(const Settings &settings);
// Errors (H3_SETTINGS_ERROR): "truncated HTTP/3 SETTINGS", "repeated HTTP/3 setting {id}",
// "HTTP/2 setting {id} in HTTP/3 SETTINGS"; H3_SETTINGS_ERROR "invalid value {v} of HTTP/3
// setting {id}" for a flag setting that is neither 0 nor 1.
core::Result<Settings> parse_settings(std::string_view payload);
// The value of `id`, or none.
std::optional<std::uint64_t> setting(const Settings &settings, std::uint64_t id);

using Headers = std::vector<std::pair<std::string, std::string>>;
// The first value of `name` (exact, lower-case), or none.
std::optional<std::string_view> header(const Headers &headers, std::string_view name);
// A field section for a HEADERS frame.
core::Result<std::string> encode_headers(const Headers &headers);
// Errors: QPACK_DECOMPRESSION_FAILED "invalid HTTP/3 header block" (also for one that refers to
// a dynamic table, which this side never allows).
core::Result<Headers> decode_headers(std::string_view block);

// Reading from a QUIC stream, never past what is asked for, so the stream stays usable as plain
// bytes afterwards.
// One varint; none at a clean end before its first byte.
boost::asio::awaitable<core::Result<std::optional<std::uint64_t>>> read_varint(quic::Stream &stream);
// One frame; none at a clean end before its first byte. Errors: H3_FRAME_ERROR "truncated
// HTTP/3 frame", H3_EXCESSIVE_LOAD "HTTP/3 frame too large" over `limit`, the stream's own.
boost::asio::awaitable<core::Result<std::optional<Frame>>> read_frame(quic::Stream &stream,
                                                                     std::size_t limit);
// The rest of a frame whose type was read already; the same errors.
boost::asio::awaitable<core::Result<Frame>> read_frame_rest(quic::Stream &stream,
                                                            std::uint64_t type, std::size_t limit);

} // namespace gateway::webtransport
