/*
 * Checks how a message is packed into one frame: a four-byte header carrying flags and a length,
 * then the payload, plain or deflated. The helpers take a frame apart and inflate its payload with
 * zlib, so the tests compare against the message itself and not against the framing code. One test
 * walks the choice between plain and deflated; the other checks that frames do not depend on each
 * other.
 */
#include "client/framing/browser_frames.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace framing::browser_frames {
namespace {

std::uint32_t header_of(const std::vector<std::uint8_t> &frame) {
  return (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) |
         (std::uint32_t{frame[2]} << 8) | std::uint32_t{frame[3]};
}

std::string payload_of(const std::vector<std::uint8_t> &frame) {
  return {reinterpret_cast<const char *>(frame.data()) + 4, frame.size() - 4};
}

std::string random_bytes(std::size_t n) {
  std::mt19937 rng(11);
  std::string s(n, '\0');
  for (auto &c : s)
    c = static_cast<char>(rng());
  return s;
}

// Window bits of -15 select raw deflate, with no zlib header or checksum, so comparing the text is
// the real check. Z_FINISH gives Z_STREAM_END only if the payload is a complete stream.
std::string inflate_raw(const std::string &in, std::size_t expected) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out(expected + 16, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(BrowserFrame, PlainOrDeflated) {
  struct Case {
    std::string name;
    std::string message;
    bool deflate;
    std::uint32_t flags;
    bool expect_deflated;
  };
  // 1023 bytes stay plain although they would shrink well, and 1024 are deflated. Random bytes
  // reach the threshold but do not get smaller, so they must go out plain.
  const std::vector<Case> cases = {
      {"off", std::string(5000, 'a'), false, 0, false},
      {"below threshold", std::string(1023, 'a'), true, 0, false},
      {"at threshold", std::string(1024, 'a'), true, 0, true},
      {"replica body", std::string(4096, 'r'), true, kReplicaFlag, true},
      {"incompressible", random_bytes(1024), true, 0, false},
      {"large incompressible", random_bytes(1u << 20), true, kReplicaFlag, false},
      {"empty", "", true, kReplicaFlag, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = Framing{c.deflate}.framed(c.message, c.flags);
    const std::uint32_t header = header_of(frame);
    EXPECT_EQ(header & kReplicaFlag, c.flags);
    EXPECT_EQ((header & kDeflatedFlag) != 0, c.expect_deflated);
    const std::size_t length = header & 0x3FFFFFFF;
    ASSERT_EQ(length, frame.size() - 4);
    if (c.expect_deflated) {
      EXPECT_LT(length, c.message.size());
      EXPECT_EQ(inflate_raw(payload_of(frame), c.message.size()), c.message);
    } else {
      // Byte for byte the frame that deflate-off gives.
      EXPECT_EQ(frame, Framing{false}.framed(c.message, c.flags));
      EXPECT_EQ(payload_of(frame), c.message);
    }
  }
}

// The second message starts like the first on purpose: a compressor that kept its window between
// frames could refer back to the first, and a fresh inflate would then fail.
TEST(BrowserFrame, FramesOnOneThreadInflateIndependently) {
  const std::string first(3000, 'x');
  const std::string second = std::string(2000, 'x') + std::string(2000, 'y');
  const auto a = Framing{true}.framed(first, 0);
  const auto b = Framing{true}.framed(second, 0);
  EXPECT_EQ(inflate_raw(payload_of(a), first.size()), first);
  EXPECT_EQ(inflate_raw(payload_of(b), second.size()), second);
}

} // namespace
} // namespace framing::browser_frames
