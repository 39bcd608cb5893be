#include "client/framing/shared_wire.h"

#include <boost/endian/conversion.hpp>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

namespace framing::shared_wire {

namespace {

using boost::endian::load_big_u32;
using boost::endian::load_little_u32;
using boost::endian::store_big_u32;
using boost::endian::store_little_u32;

constexpr std::uint32_t kZstdMagic = 0xFD2FB528;
// Growth step of a payload buffer: memory follows the bytes that really arrived.
constexpr std::size_t kReadChunk = 64u << 10;

core::Error zstd_error(std::size_t code) { return core::Error(ZSTD_getErrorName(code)); }

// A thread keeps a scratch buffer for frames up to this size; a larger frame's is made for it
// and freed after, so that a thread that once packed a huge frame does not hold as much for good.
constexpr std::size_t kKeptScratch = 1u << 20;
// A scratch buffer past this size goes back once no frame needed it for the span a thread's
// codecs are given back after: frames that small keep coming (catalogs, workspace) and would
// keep the largest frame's buffer for good.
constexpr std::size_t kSmallScratch = 64u << 10;

// One compression context and scratch buffer per thread, and one decompression context: made
// at their first frame, reused by every later one until the thread gives them back. Making a
// decompression context (over 100 KB, beyond what malloc keeps at hand) for every frame cost a
// mapping and its page faults on each side of a key's way.
struct Codecs {
  Codecs() = default;
  ~Codecs() { give_back(); }
  Codecs(const Codecs&) = delete;
  Codecs& operator=(const Codecs&) = delete;

  // Looked at between every two handlers of an event loop thread: no call into the library.
  bool held() const { return context != nullptr || scratch_bytes() != 0 || decoder != nullptr; }
  std::size_t bytes() const {
    return ZSTD_sizeof_CCtx(context) + scratch_bytes() + ZSTD_sizeof_DCtx(decoder);
  }
  // The scratch buffer's memory: none while it fits the string itself.
  std::size_t scratch_bytes() const {
    return scratch.capacity() > kInline ? scratch.capacity() : 0;
  }
  // Assigning an empty string would keep the buffer: libstdc++ only copies a short string's
  // characters into the capacity the target already has.
  void give_back_scratch() { std::string().swap(scratch); }
  void give_back() {
    ZSTD_freeCCtx(context);
    context = nullptr;
    give_back_scratch();
    ZSTD_freeDCtx(decoder);
    decoder = nullptr;
  }

  static inline const std::size_t kInline = std::string().capacity();

  ZSTD_CCtx* context = nullptr;
  std::string scratch;
  ZSTD_DCtx* decoder = nullptr;
  std::chrono::steady_clock::time_point last_used;
  // When a frame last needed more than kSmallScratch of the scratch buffer.
  std::chrono::steady_clock::time_point large_used;
};

thread_local Codecs codecs;

// The thread's decompression context, reset before each frame.
core::Result<ZSTD_DCtx*> thread_decoder() {
  codecs.last_used = std::chrono::steady_clock::now();
  if (codecs.decoder == nullptr) codecs.decoder = ZSTD_createDCtx();
  ZSTD_DCtx* const decoder = codecs.decoder;
  if (!decoder) return core::Error("out of memory").context("create a zstd decoder");
  // Parameters too: the streaming decoder sets its window limit per frame.
  if (const std::size_t rc = ZSTD_DCtx_reset(decoder, ZSTD_reset_session_and_parameters);
      ZSTD_isError(rc)) {
    return zstd_error(rc).context("reset the zstd decoder");
  }
  return decoder;
}

core::Result<std::string> decompress_streaming(std::string_view payload, std::size_t limit) {
  ZSTD_DCtx* const decoder = TRY(thread_decoder());
  int window_log = 10; // the smallest window zstd knows
  while ((std::size_t{1} << window_log) < limit) ++window_log;
  if (const std::size_t rc = ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, window_log);
      ZSTD_isError(rc)) {
    return zstd_error(rc).context("limit the zstd window");
  }
  // One byte past the limit tells "exactly the limit" from "too much".
  const std::size_t cap = limit + 1;
  std::string out;
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  std::size_t produced = 0;
  std::size_t remaining_hint = 1;
  while (remaining_hint != 0 && produced < cap) {
    out.resize(std::min(cap, std::max(produced * 2, produced + ZSTD_DStreamOutSize())));
    ZSTD_outBuffer dst{out.data() + produced, out.size() - produced, 0};
    remaining_hint = ZSTD_decompressStream(decoder, &dst, &in);
    if (ZSTD_isError(remaining_hint)) {
      return zstd_error(remaining_hint).context("invalid compressed frame");
    }
    produced += dst.pos;
    if (remaining_hint != 0 && in.pos == in.size && dst.pos < dst.size) {
      return core::Error("unexpected end of compressed data").context("invalid compressed frame");
    }
  }
  if (produced > limit) return core::Error("decompressed frame exceeds limit");
  out.resize(produced);
  return out;
}

} // namespace

std::uint32_t Frame::header() const { return size_ >= kHeaderSize ? load_big_u32(data_.get()) : 0; }

std::pair<Frame, std::uint8_t*> Frame::allocate(std::size_t size) {
  auto data = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  std::uint8_t* raw = data.get();
  Frame frame;
  frame.data_ = std::move(data);
  frame.size_ = size;
  return {std::move(frame), raw};
}

core::Result<Frame> packed(std::string_view message, std::uint32_t flags, bool raw) {
  const std::size_t n = message.size();
  if (raw && n <= kRawBlockThreshold) {
    auto [frame, out] = Frame::allocate(kHeaderSize + kRawBlockOverhead + n);
    const auto size = static_cast<std::uint32_t>(n);
    store_big_u32(out, flags | (size + kRawBlockOverhead));
    store_little_u32(out + 4, kZstdMagic);
    out[8] = 0xA0; // single segment, 4-byte content size, no checksum, no dictionary
    store_little_u32(out + 9, size);
    const std::uint32_t block = (size << 3) | 1; // last block, raw, n bytes
    out[13] = static_cast<std::uint8_t>(block);
    out[14] = static_cast<std::uint8_t>(block >> 8);
    out[15] = static_cast<std::uint8_t>(block >> 16);
    if (n != 0) std::memcpy(out + 16, message.data(), n);
    return std::move(frame);
  }
  if (n > kMaxMessage) return core::Error("snapshot exceeds frame limit");

  codecs.last_used = std::chrono::steady_clock::now();
  if (codecs.context == nullptr) codecs.context = ZSTD_createCCtx();
  if (codecs.context == nullptr) {
    return core::Error("out of memory").context("compress shared terminal frame");
  }
  // Only grown: a resize zero-fills what it adds, and frames of every size follow one another
  // (its capacity was kept after a smaller frame anyway).
  const std::size_t bound = ZSTD_compressBound(n);
  std::unique_ptr<char[]> large;
  char *scratch = nullptr;
  if (bound > kKeptScratch) {
    large = std::make_unique_for_overwrite<char[]>(bound);
    scratch = large.get();
  } else {
    if (bound > kSmallScratch) codecs.large_used = codecs.last_used;
    if (codecs.scratch.size() < bound) codecs.scratch.resize(bound);
    scratch = codecs.scratch.data();
  }
  const std::size_t written =
      ZSTD_compressCCtx(codecs.context, scratch, bound, message.data(), n, 1);
  if (ZSTD_isError(written)) return zstd_error(written).context("compress shared terminal frame");
  if (written == 0 || written > kMaxCompressed) {
    return core::Error("compressed frame exceeds limit");
  }
  auto [frame, out] = Frame::allocate(kHeaderSize + written);
  store_big_u32(out, flags | static_cast<std::uint32_t>(written));
  std::memcpy(out + kHeaderSize, scratch, written);
  return std::move(frame);
}

void give_back_codecs() { codecs.give_back(); }

std::size_t codecs_bytes() { return codecs.bytes(); }

bool give_back_codecs_unused_for(std::chrono::steady_clock::duration unused) {
  if (!codecs.held()) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - codecs.last_used >= unused) {
    codecs.give_back();
    return true;
  }
  if (codecs.scratch.size() > kSmallScratch && now - codecs.large_used >= unused) {
    codecs.give_back_scratch();
    return true;
  }
  return false;
}

core::Result<Frame> encode_replica(const core::shared::replication::ReplicaFrame& frame,
                                   bool raw) {
  const std::string body = TRY(frame.body());
  return packed(body, kReplicaFlag, raw);
}

core::Result<std::string> decompress_frame(std::string_view payload, std::size_t limit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
  if (payload.size() < 4 || load_little_u32(bytes) != kZstdMagic) {
    return core::Error("compressed frame is not a zstd data frame");
  }
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
  if (ZSTD_isError(frame_size)) return core::Error("invalid compressed frame");
  if (frame_size != payload.size()) {
    return core::Error("compressed frame has bytes after its zstd frame");
  }
  const unsigned long long stated = ZSTD_getFrameContentSize(payload.data(), payload.size());
  if (stated == ZSTD_CONTENTSIZE_ERROR) return core::Error("invalid compressed frame header");
  if (stated == ZSTD_CONTENTSIZE_UNKNOWN) return decompress_streaming(payload, limit);
  if (stated > limit) return core::Error("decompressed frame exceeds limit");

  ZSTD_DCtx* const decoder = TRY(thread_decoder());
  std::string out(static_cast<std::size_t>(stated), '\0');
  const std::size_t got =
      ZSTD_decompressDCtx(decoder, out.data(), out.size(), payload.data(), payload.size());
  if (ZSTD_isError(got)) return zstd_error(got).context("invalid compressed frame");
  if (got != out.size()) {
    return core::Error("content size mismatch").context("invalid compressed frame");
  }
  return out;
}

Link Link::to(const boost::asio::ip::address& peer) {
  if (peer.is_v4()) return Link{peer.to_v4().to_bytes()[0] == 127};
  const auto v6 = peer.to_v6();
  if (v6.is_loopback()) return Link{true};
  if (v6.is_v4_mapped()) return Link{v6.to_bytes()[12] == 127};
  return Link{false};
}

std::size_t FrameDecoder::wanted() const {
  switch (state_) {
  case State::Header:
    return kHeaderSize - header_filled_;
  case State::Payload:
    return length_ - filled_;
  case State::Ready:
    break;
  }
  return 0;
}

std::span<std::uint8_t> FrameDecoder::prepare(std::size_t max) {
  const std::size_t n = std::min(max, wanted());
  if (state_ == State::Header) return {header_.data() + header_filled_, n};
  if (state_ != State::Payload) return {};
  const std::size_t step = std::min(n, kReadChunk);
  if (payload_.capacity() < filled_ + step) {
    payload_.reserve(std::min(length_, std::max(filled_ + step, payload_.capacity() * 2)));
  }
  payload_.resize(filled_ + step);
  return {payload_.data() + filled_, step};
}

core::Status FrameDecoder::commit(std::size_t count, Clock::time_point now) {
  if (count == 0) return core::ok();
  if (state_ == State::Header) {
    if (header_filled_ == 0) started_ = now;
    header_filled_ += count;
    TRY(check_deadline(now));
    if (header_filled_ < kHeaderSize) return core::ok();
    const std::uint32_t header = load_big_u32(header_.data());
    flags_ = header & limits_.accepted_flags;
    length_ = header & ~limits_.accepted_flags;
    // Checked before a single payload byte is buffered.
    if (length_ == 0 || length_ > limits_.max_payload) {
      return fail(core::Error("invalid shared terminal frame length"));
    }
    state_ = State::Payload;
    return core::ok();
  }
  if (state_ == State::Payload) {
    filled_ += count;
    TRY(check_deadline(now));
    if (filled_ == length_) {
      payload_.resize(filled_);
      state_ = State::Ready;
    }
  }
  return core::ok();
}

core::Result<std::size_t> FrameDecoder::feed(std::span<const std::uint8_t> bytes,
                                             Clock::time_point now) {
  std::size_t used = 0;
  while (used < bytes.size() && !ready()) {
    const auto place = prepare(bytes.size() - used);
    std::memcpy(place.data(), bytes.data() + used, place.size());
    used += place.size();
    TRY(commit(place.size(), now));
  }
  return used;
}

core::Result<std::size_t> FrameDecoder::feed(std::string_view bytes, Clock::time_point now) {
  return feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), now);
}

core::Status FrameDecoder::check_deadline(Clock::time_point now) {
  if (idle() || ready() || now - started_ <= deadline_) return core::ok();
  return fail(core::Error("shared terminal frame deadline exceeded"));
}

core::Result<DecodedFrame> FrameDecoder::take() {
  if (!ready()) return core::Error("no complete shared terminal frame");
  DecodedFrame frame;
  frame.flags = flags_;
  auto message = decompress_frame(
      std::string_view(reinterpret_cast<const char*>(payload_.data()), payload_.size()),
      limits_.max_decompressed);
  reset();
  if (!message) return std::move(message).error();
  frame.message = std::move(*message);
  return frame;
}

core::Status FrameDecoder::end_of_stream() {
  if (idle()) return core::ok();
  return stream_failed(core::Error("unexpected end of stream"));
}

core::Error FrameDecoder::stream_failed(core::Error cause) {
  if (idle()) return cause;
  const bool in_header = state_ == State::Header;
  reset();
  return std::move(cause).context(in_header ? "truncated frame length"
                                            : "truncated shared terminal frame");
}

core::Status FrameDecoder::fail(core::Error error) {
  reset();
  return error;
}

void FrameDecoder::reset() {
  state_ = State::Header;
  header_filled_ = 0;
  flags_ = 0;
  length_ = 0;
  filled_ = 0;
  // Give the memory back: a connection idles between frames far longer than it reads them.
  std::vector<std::uint8_t>().swap(payload_);
}

} // namespace framing::shared_wire
