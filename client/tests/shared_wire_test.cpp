/*
 * Checks the framing that carries messages as zstd frames behind a four-byte big-endian header,
 * which holds the payload length and an optional replica flag. Frames come from packed(),
 * encode_json() and encode_replica(), then go through FrameDecoder in the order feed(), take(),
 * end_of_stream(). Reader limits decide which headers and decompressed sizes pass. FrameDecoder
 * takes the time as an argument, so its deadline is tested without waiting. Codec memory is kept
 * per thread, so the tests of its release run on threads of their own. The last tests drive
 * read_frame() over a loopback TCP connection.
 */
#include "client/framing/read_frame.h"
#include "client/framing/shared_wire.h"
#include "core/terminal/terminal_json.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <thread>

namespace framing::shared_wire {
namespace {

using Clock = FrameDecoder::Clock;
using namespace std::chrono_literals;

// Repeats the letters 'a' to 'w', so long texts compress very well: index 22 gives 'w' and index
// 23 starts again at 'a'.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// The fixed seed gives the same bytes on every run. They do not compress, so a packed frame stays
// about as large as its message.
std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto &c : s)
    c = static_cast<char>(rng());
  return s;
}

// Builds a frame header by hand, highest byte first: 2060 is 0x080C and becomes 00 00 08 0C.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Copies header and payload into a string of its own, so it may be called on a temporary such as
// *packed(...).
std::string as_string(const Frame &f) {
  return {reinterpret_cast<const char *>(f.bytes().data()), f.size()};
}

// Makes payloads without packed(), so decompress_frame() also meets frames that the packer under
// test did not write.
std::string zstd_compress(std::string_view in, bool with_size = true) {
  ZSTD_CCtx *cctx = ZSTD_createCCtx();
  // This flag is what keeps the size out of the frame header. A first call with ZSTD_e_end hands
  // zstd the whole input, so it would otherwise record the size by itself.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
  std::string out(ZSTD_compressBound(in.size()), '\0');
  if (with_size) {
    out.resize(ZSTD_compress2(cctx, out.data(), out.size(), in.data(), in.size()));
  } else {
    // A streamed frame never learns its content size.
    ZSTD_inBuffer src{in.data(), in.size(), 0};
    ZSTD_outBuffer dst{out.data(), out.size(), 0};
    // The output has ZSTD_compressBound() bytes of room, so a single ZSTD_e_end call can finish
    // the frame; dst.pos then tells how much of it was used.
    ZSTD_compressStream2(cctx, &dst, &src, ZSTD_e_end);
    out.resize(dst.pos);
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

// Decodes a whole byte string as one frame.
core::Result<DecodedFrame> decode(std::string_view bytes, ReaderLimits limits) {
  // TRY returns a refused header or payload to the caller at once, which is how tests read the
  // error from decode(). The checks below run only after a successful feed.
  FrameDecoder decoder(limits);
  const auto used = TRY(decoder.feed(bytes, Clock::now()));
  EXPECT_EQ(used, bytes.size());
  auto frame = decoder.take();
  // Once the frame is taken the decoder must be between frames again; leftover state would make
  // this a truncation error.
  EXPECT_TRUE(decoder.end_of_stream().ok());
  return frame;
}

// The raw block needs both the switch and a message of at most 2048 bytes. The cases sit on both
// sides of that edge, and the one-byte case shows that a small size alone is not enough.
TEST(NativeFrame, RawBlockOnlyForSmallMessagesWithTheRawSwitch) {
  struct Case {
    std::size_t size;
    bool raw;
    bool expect_raw_block;
  };
  for (const Case &c : {Case{0, true, true}, Case{2048, true, true}, Case{2049, true, false},
                        Case{1, false, false}}) {
    SCOPED_TRACE(c.size);
    const std::string message = pattern(c.size);
    const Frame frame = *packed(message, 0, c.raw);
    // A raw frame adds 16 bytes: 4 of header and 12 of zstd framing. The header does not count
    // itself, so 2048 bytes give a frame of 2064 and a header of 2060. The compressed cases give
    // other sizes.
    const bool raw_block = frame.size() == c.size + 16 && frame.header() == c.size + 12 &&
                           frame.payload().subspan(16 - 4).size() == c.size;
    EXPECT_EQ(raw_block, c.expect_raw_block);
    const auto back = decode(as_string(frame), kEventLimits);
    ASSERT_TRUE(back.ok()) << back.error().joined();
    EXPECT_EQ(back->message, message);
  }
}

TEST(NativeFrame, RawBlockOf2048BytesIsA2064ByteFrameWithHeader2060) {
  const std::string message = random_bytes(2048);
  const Frame frame = *packed(message, kReplicaFlag, true);
  // An assertion, because the fixed offsets below need a frame of this length.
  ASSERT_EQ(frame.size(), 2064u);
  EXPECT_EQ(frame.header(), kReplicaFlag | 2060u);
  const std::string bytes = as_string(frame);
  // Skips the 4 header bytes and compares the 9 bytes at the start of the zstd frame. The last
  // four are the content size, lowest byte first: 2048 is 0x0800, stored as 00 08 00 00.
  EXPECT_EQ(bytes.substr(4, 9), std::string("\x28\xB5\x2F\xFD\xA0\x00\x08\x00\x00", 9));
  // Block header: (2048 << 3) | 1 little-endian.
  EXPECT_EQ(bytes.substr(13, 3), std::string("\x01\x40\x00", 3));
  // Offset 16 is 4 header bytes, 9 of zstd frame header and 3 of block header; from there the
  // message stands unchanged.
  EXPECT_EQ(bytes.substr(16), message);
  // The stated content size lets the one-call path read it.
  EXPECT_EQ(ZSTD_getFrameContentSize(bytes.data() + 4, 2060), 2048u);
}

// Two limits apply in turn: kMaxMessage to the message before compression and kMaxCompressed to
// the result. One byte above the first is refused even though a run of 'x' would compress to very
// little.
TEST(NativeFrame, CompressedPathLimits) {
  EXPECT_EQ(packed(std::string(kMaxMessage + 1, 'x'), 0, false).error().message(),
            "snapshot exceeds frame limit");
  // Incompressible input of 4 MiB compresses to slightly more than 4 MiB.
  EXPECT_EQ(packed(random_bytes(kMaxCompressed), 0, false).error().message(),
            "compressed frame exceeds limit");
  // A message of exactly kMaxMessage bytes is still accepted. The raw switch passed with it has no
  // effect at this size.
  const std::string big(kMaxMessage, 'x');
  const Frame frame = *packed(big, 0, true);
  EXPECT_EQ(frame.header(), frame.size() - 4);
  EXPECT_EQ(
      *decompress_frame(std::string_view(reinterpret_cast<const char *>(frame.payload().data()),
                                         frame.payload().size()),
                        kMaxMessage),
      big);
}

// Each payload breaks one rule, and the expected text shows which check caught it. Bytes that do
// not start a zstd data frame, damaged frames, trailing bytes and oversized content have separate
// messages.
TEST(DecompressFrame, Refusals) {
  const std::string one = zstd_compress("hello");
  const std::string skippable("\x50\x2A\x4D\x18\x00\x00\x00\x00", 8);
  // Starts from a valid frame and changes one byte, the fifth, directly after the four magic
  // bytes. The frame is therefore still recognised as zstd and fails later.
  std::string bad_header = one;
  bad_header[4] = static_cast<char>(0xFF); // reserved bit of the descriptor
  // A raw block of 5 bytes in a frame that states 10.
  const std::string corrupt("\x28\xB5\x2F\xFD\xA0\x0A\x00\x00\x00\x29\x00\x00hello", 17);
  struct Case {
    std::string name;
    std::string payload;
    std::size_t limit;
    std::string message;
  };
  // The limit is 100, and 101 bytes exceed it by one. With a stated size the frame header already
  // tells this; the streamed frame states none, so the excess shows only while decompressing. The
  // "corrupt" case has a limit of 10000, so its stated 10 bytes are allowed and the mismatch with
  // the 5 real ones causes the refusal.
  const std::vector<Case> cases = {
      {"short", "\x28\xB5\x2F", 100, "compressed frame is not a zstd data frame"},
      {"skippable", skippable, 100, "compressed frame is not a zstd data frame"},
      {"gzip", "\x1f\x8b\x08\x00", 100, "compressed frame is not a zstd data frame"},
      {"truncated", one.substr(0, one.size() - 1), 100, "invalid compressed frame"},
      {"two frames", one + one, 100, "compressed frame has bytes after its zstd frame"},
      {"stated above limit", zstd_compress(pattern(101)), 100, "decompressed frame exceeds limit"},
      {"streamed above limit", zstd_compress(pattern(101), false), 100,
       "decompressed frame exceeds limit"},
      {"descriptor", bad_header, 100, "invalid compressed frame"},
      {"corrupt", corrupt, 10000, "invalid compressed frame"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decompress_frame(c.payload, c.limit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message) << r.error().joined();
  }
}

// The limit is inclusive, both for frames that state their size and for those that do not.
TEST(DecompressFrame, AcceptsExactlyTheLimitOnBothPaths) {
  const std::string text = pattern(100);
  EXPECT_EQ(*decompress_frame(zstd_compress(text), 100), text);
  EXPECT_EQ(*decompress_frame(zstd_compress(text, false), 100), text);
  // A large streamed frame with a window past the smallest one.
  const std::string big = random_bytes(600u << 10);
  EXPECT_EQ(*decompress_frame(zstd_compress(big, false), 1u << 20), big);
}

// What a thread keeps for its frames goes back only once none of it was used for the span asked,
// and its next frame makes it again.
TEST(NativeFrame, ThreadCodecsGoBackOnlyOnceUnusedForTheSpan) {
  // A new thread starts without codecs, whatever earlier tests did on the main thread. An ASSERT
  // that fails in here leaves only the lambda.
  std::thread([] {
    EXPECT_FALSE(give_back_codecs_unused_for(0s)) << "a new thread keeps nothing";
    EXPECT_EQ(codecs_bytes(), 0u);
    const std::string text = random_bytes(600u << 10);
    ASSERT_TRUE(packed(text, 0, false).ok());
    EXPECT_GT(codecs_bytes(), text.size()) << "the compressor and the scratch buffer";
    // The codecs were used a moment ago, so a span of one hour keeps them, while the zero span on
    // the next line treats them as unused.
    EXPECT_FALSE(give_back_codecs_unused_for(1h));
    EXPECT_TRUE(give_back_codecs_unused_for(0s));
    EXPECT_EQ(codecs_bytes(), 0u) << "the scratch buffer's memory too, not only its contents";
    EXPECT_FALSE(give_back_codecs_unused_for(0s)) << "given back already";
    // zstd_compress() creates and frees its own context, so the bytes counted next come from
    // decompress_frame() alone.
    EXPECT_EQ(*decompress_frame(zstd_compress(text, false), 1u << 20), text);
    EXPECT_GT(codecs_bytes(), 0u);
    EXPECT_FALSE(give_back_codecs_unused_for(1h));
    EXPECT_TRUE(give_back_codecs_unused_for(0s)) << "the decoder is kept too";
    EXPECT_EQ(codecs_bytes(), 0u);
    // Packing must work after everything was given back, because the thread makes its codecs anew
    // on demand.
    auto again = packed(text, 0, false);
    ASSERT_TRUE(again.ok());
    EXPECT_GT(again->size(), kHeaderSize);
    // This variant takes no span and drops what was used just now.
    give_back_codecs();
    EXPECT_EQ(codecs_bytes(), 0u);
  }).join();
}

// Small frames packed without pause (catalogs, a workspace) do not keep the buffer the largest
// frame grew: it goes back on its own once no frame needed it for the span.
TEST(NativeFrame, ALargeFramesScratchGoesBackWhileSmallFramesKeepComing) {
  // The scratch buffer and the compressor have separate times of last use. The large frame touches
  // both, the small one renews only the compressor, so a span between the two moments releases
  // just the buffer.
  std::thread([] {
    ASSERT_TRUE(packed(random_bytes(600u << 10), 0, false).ok());
    // Puts the large frame at least 1 s in the past, well beyond the 500 ms asked below, while the
    // small frame stays well within it.
    std::this_thread::sleep_for(1s);
    // 4096 bytes without the raw switch go through the compressor, which renews its time of last
    // use.
    ASSERT_TRUE(packed(pattern(4096), 0, false).ok());
    const std::size_t held = codecs_bytes();
    EXPECT_TRUE(give_back_codecs_unused_for(500ms)) << "the large scratch";
    // More than 600 KiB must be gone, so emptying the buffer while keeping its capacity would fail
    // here.
    EXPECT_LT(codecs_bytes() + (600u << 10), held) << "its memory went back";
    EXPECT_GT(codecs_bytes(), 0u) << "the compressor stays";
    EXPECT_FALSE(give_back_codecs_unused_for(500ms)) << "nothing more is unused";
    EXPECT_TRUE(give_back_codecs_unused_for(0s)) << "the compressor was kept";
    EXPECT_EQ(codecs_bytes(), 0u);
  }).join();
}

// Limits are inclusive: a command reader takes a length of 524288 and refuses 524289, an event
// reader does the same around 4194304. A zero header is refused, and the replica flag passes only
// with the event limits.
TEST(FrameDecoder, HeaderRules) {
  const std::string payload = zstd_compress("{}");
  struct Case {
    std::uint32_t header;
    ReaderLimits limits;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {0, kCommandLimits, false},
      {kReplicaFlag | 1, kCommandLimits, false},
      {0x80000001, kEventLimits, false},
      {512u << 10, kCommandLimits, true},
      {(512u << 10) + 1, kCommandLimits, false},
      {4u << 20, kEventLimits, true},
      {(4u << 20) + 1, kEventLimits, false},
      {kReplicaFlag | 9, kEventLimits, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.header);
    FrameDecoder decoder(c.limits);
    // Feeds the four header bytes alone, so the verdict must come before any payload.
    const auto r = decoder.feed(be32(c.header), Clock::now());
    EXPECT_EQ(r.ok(), c.accepted);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "invalid shared terminal frame length");
      // A refused header leaves no half-read frame behind.
      EXPECT_TRUE(decoder.idle());
    }
    // Nothing of the declared payload is held before its bytes arrive.
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

// A peer can declare a large frame and send little, so memory must follow what arrived. Here
// 524288 bytes are declared and 3 sent, leaving 524285 wanted with less than 128 KiB buffered.
TEST(FrameDecoder, BufferGrowsWithArrivingBytesNotWithTheHeader) {
  FrameDecoder decoder(kCommandLimits);
  ASSERT_TRUE(decoder.feed(be32(512u << 10) + "abc", Clock::now()).ok());
  EXPECT_LT(decoder.buffered(), 128u << 10);
  EXPECT_EQ(decoder.wanted(), (512u << 10) - 3);
}

TEST(FrameDecoder, DeadlineRunsFromTheFirstByte) {
  // An invented time point; the sums below move the clock by hand.
  const Clock::time_point t0{};
  FrameDecoder decoder(kCommandLimits);
  // A quiet stream between frames is never late.
  EXPECT_TRUE(decoder.check_deadline(t0 + 1h).ok());
  // One header byte is enough to start the clock, although the length is still unknown.
  ASSERT_TRUE(decoder.feed(std::string_view("\x00", 1), t0).ok());
  // Exactly 10 s is still in time; the next check, one nanosecond later, is not.
  EXPECT_TRUE(decoder.check_deadline(t0 + 10s).ok());
  const auto late = decoder.check_deadline(t0 + 10s + 1ns);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "shared terminal frame deadline exceeded");
  EXPECT_TRUE(decoder.idle());

  // Bytes that arrive late fail the frame too.
  const std::string frame = be32(5) + "hello";
  // Six bytes are the header and "he". The failed deadline above left the decoder idle, so this
  // counts as a new frame with its own start at t0.
  ASSERT_TRUE(decoder.feed(std::string_view(frame).substr(0, 6), t0).ok());
  // The remaining "llo" would complete the frame, yet feed() reports the deadline, not the invalid
  // zstd payload.
  const auto r = decoder.feed(std::string_view(frame).substr(6), t0 + 11s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "shared terminal frame deadline exceeded");
}

TEST(FrameDecoder, TruncationContexts) {
  const Frame frame = *packed("{\"a\":1}", 0, false);
  const std::string bytes = as_string(frame);
  // Cuts the frame at each position short of its end. No bytes is a clean end, 1 to 3 bytes break
  // the length, and from 4 on the payload is missing, even when the header is complete.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    FrameDecoder decoder(kCommandLimits);
    ASSERT_TRUE(decoder.feed(std::string_view(bytes).substr(0, cut), Clock::now()).ok());
    const auto end = decoder.end_of_stream();
    if (cut == 0) {
      EXPECT_TRUE(end.ok());
      continue;
    }
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().joined(),
              std::string(cut < 4 ? "truncated frame length" : "truncated shared terminal frame") +
                  ": unexpected end of stream");
  }
}

TEST(FrameDecoder, FramesBackToBackInOneFeedAndAcrossFeeds) {
  std::string stream;
  std::vector<std::string> messages;
  for (int i = 0; i < 5; ++i) {
    // The lengths 1, 101, 201, 301 and 401 all differ, so a lost or swapped frame shows in the
    // comparison. Frames 1 and 3 carry the replica flag, and 0 and 3 are packed with the raw
    // switch.
    messages.push_back(pattern(100 * i + 1));
    stream += as_string(*packed(messages.back(), i % 2 ? kReplicaFlag : 0, i % 3 == 0));
  }
  // Steps of 1 split each header, steps of 7 let chunks straddle frames, and the last step
  // delivers the whole stream at once.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(step);
    FrameDecoder decoder(kEventLimits);
    std::vector<DecodedFrame> got;
    std::string_view rest = stream;
    while (!rest.empty()) {
      std::string_view chunk = rest.substr(0, step);
      rest.remove_prefix(chunk.size());
      while (!chunk.empty()) {
        // feed() stops at the end of a frame and may use less than the chunk. The finished frame
        // has to be taken before the rest is fed, so the loop advances by the count returned.
        const std::size_t used = *decoder.feed(chunk, Clock::now());
        chunk.remove_prefix(used);
        if (decoder.ready()) got.push_back(*decoder.take());
      }
    }
    ASSERT_EQ(got.size(), messages.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].message, messages[i]);
      EXPECT_EQ(got[i].is_replica(), i % 2 == 1);
    }
  }
}

TEST(FrameDecoder, DecompressedLimitOfTheReader) {
  // 524289 bytes of pattern compress far below the limit, so the header passes and the refusal
  // comes from the decompressed size. The same frame is fine under the event limits.
  const std::string big = pattern((512u << 10) + 1);
  const auto r = decode(as_string(*packed(big, 0, false)), kCommandLimits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "decompressed frame exceeds limit");
  EXPECT_TRUE(decode(as_string(*packed(big, 0, false)), kEventLimits).ok());
}

TEST(NativeFrame, MessagesAndReplicaBodiesThroughFrames) {
  using core::shared::replication::Change;
  using core::shared::replication::ReplicaFrame;
  ReplicaFrame update;
  update.metadata.session_id = 3;
  update.metadata.title = "t";
  update.update = Change{2, 1, 1, "\u00e9", std::nullopt};
  const auto replica_frame = encode_replica(update, true);
  ASSERT_TRUE(replica_frame.ok()) << replica_frame.error().joined();
  EXPECT_EQ(replica_frame->header() & kReplicaFlag, kReplicaFlag);
  auto decoded = decode(as_string(*replica_frame), kEventLimits);
  ASSERT_TRUE(decoded.ok());
  ASSERT_TRUE(decoded->is_replica());
  // replica() is given the message by move, so decoded is not read again until it is assigned anew
  // below.
  EXPECT_EQ(*replica(std::move(decoded->message)), update);
  // The host accepts no replica flag.
  EXPECT_EQ(decode(as_string(*replica_frame), kCommandLimits).error().message(),
            "invalid shared terminal frame length");

  // Plain JSON frames carry no replica flag, which is why the command limits accept this one.
  const auto message = encode_json(update.metadata, false);
  ASSERT_TRUE(message.ok());
  decoded = decode(as_string(*message), kCommandLimits);
  ASSERT_TRUE(decoded.ok());
  EXPECT_FALSE(decoded->is_replica());
  EXPECT_EQ(*parse_message<core::terminal::TerminalSnapshot>(decoded->message), update.metadata);
  // Well-formed JSON with a number where the title needs a string; the parse still fails with the
  // general message.
  const auto bad = parse_message<core::terminal::TerminalSnapshot>("{\"title\":1}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid shared terminal message");
}

TEST(LinkTo, LoopbackAddresses) {
  const std::vector<std::pair<const char *, bool>> cases = {
      {"127.0.0.1", true},    {"127.255.255.254", true},
      {"::1", true},          {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false},    {"::2", false},
      {"::127.0.0.1", false}, {"::ffff:10.0.0.1", false},
      {"fe80::1", false},     {"::", false},
      {"0.0.0.0", false},
  };
  for (const auto &[text, loopback] : cases) {
    EXPECT_EQ(Link::to(boost::asio::ip::make_address(text)).loopback, loopback) << text;
  }
}

// read_frame() over a real TCP connection on 127.0.0.1.
class ReadFrameOverTcp : public ::testing::Test {
protected:
  void SetUp() override {
    namespace ip = boost::asio::ip;
    // Port 0 lets the system choose a free port. The blocking connect() can finish before accept()
    // because the acceptor is already listening. The acceptor closes at the end of SetUp(); the
    // connected pair stays open.
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
  }

  // Runs one read_frame() to its end and returns the result, so tests can call the coroutine like
  // a plain function.
  core::Result<std::optional<DecodedFrame>> read(ReaderLimits limits,
                                                 std::chrono::milliseconds deadline = 10s) {
    std::optional<core::Result<std::optional<DecodedFrame>>> out;
    // The coroutine reaches its captures through this lambda object, so run must outlive it; it
    // does, since io.run() returns only after the coroutine has finished.
    auto run = [&]() -> boost::asio::awaitable<void> {
      out.emplace(co_await read_frame(reader, limits, deadline));
    };
    boost::asio::co_spawn(io, run(), [](std::exception_ptr e) {
      // Lets an exception leave io.run() and fail the test; otherwise out would be empty when it
      // is dereferenced.
      if (e) std::rethrow_exception(e);
    });
    // io stops when it runs out of work, as after a previous read. Without the restart a second
    // read would return from run() at once.
    io.restart();
    io.run();
    return std::move(*out);
  }

  // Declared before the sockets, which are built on it and must be destroyed first.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket reader{io};
  boost::asio::ip::tcp::socket writer{io};
};

TEST_F(ReadFrameOverTcp, FramesThenCleanEnd) {
  const std::string big = random_bytes(300u << 10);
  // Both frames are sent together. The first read must leave the bytes of the second in the
  // socket, because no decoder state passes between the calls.
  boost::asio::write(writer, boost::asio::buffer(as_string(*packed("{\"x\":1}", 0, false)) +
                                                 as_string(*packed(big, 0, false))));
  writer.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  auto first = read(kCommandLimits);
  ASSERT_TRUE(first.ok()) << first.error().joined();
  EXPECT_EQ((*first)->message, "{\"x\":1}");
  auto second = read(kCommandLimits);
  ASSERT_TRUE(second.ok()) << second.error().joined();
  EXPECT_EQ((*second)->message, big);
  // A close between frames is a success without a value, which tells it apart from a truncated
  // frame.
  auto end = read(kCommandLimits);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST_F(ReadFrameOverTcp, StalledFrameHitsTheDeadline) {
  // Half a header, with the sending side left open, so that the deadline alone can end the read.
  boost::asio::write(writer, boost::asio::buffer(std::string("\x00\x00", 2)));
  const auto r = read(kCommandLimits, 50ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "shared terminal frame deadline exceeded");
}

TEST_F(ReadFrameOverTcp, EndInsidePayloadIsTruncation) {
  const std::string bytes = as_string(*packed(pattern(3000), 0, false));
  // Holds back the last byte, so the close falls inside the payload and is an error instead of a
  // clean end.
  boost::asio::write(writer, boost::asio::buffer(bytes.substr(0, bytes.size() - 1)));
  writer.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  const auto r = read(kCommandLimits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "truncated shared terminal frame");
}

} // namespace
} // namespace framing::shared_wire
