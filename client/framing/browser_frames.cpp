#include "client/framing/browser_frames.h"

#include <boost/endian/conversion.hpp>
#include <zlib.h>

#include <cstring>

namespace framing::browser_frames {

namespace {

// One raw deflate compressor per thread, made on the thread's first deflated frame and reset
// after every use so that no frame depends on an earlier one.
class Compressor {
public:
  Compressor() {
    ready_ = deflateInit2(&stream_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Compressor() {
    if (ready_) deflateEnd(&stream_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // The frame with the deflated message, or an empty vector when deflate does not win.
  std::vector<std::uint8_t> deflated(std::string_view message, std::uint32_t flags) {
    if (!ready_) return {};
    const std::size_t n = message.size();
    std::vector<std::uint8_t> out(n / 2 + 4);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    stream_.avail_in = static_cast<uInt>(n);
    std::size_t written = 4;
    bool finished = false;
    while (true) {
      stream_.next_out = out.data() + written;
      stream_.avail_out = static_cast<uInt>(out.size() - written);
      const int rc = deflate(&stream_, Z_FINISH);
      written = out.size() - stream_.avail_out;
      if (rc == Z_STREAM_END) {
        finished = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) break;
      // A full buffer as large as the plain frame means deflate cannot win: give up early.
      if (written >= n + 4) break;
      out.resize(out.size() * 2);
    }
    deflateReset(&stream_);
    if (!finished || written - 4 >= n) return {};
    out.resize(written);
    boost::endian::store_big_u32(out.data(), static_cast<std::uint32_t>(written - 4) | flags | kDeflatedFlag);
    return out;
  }

private:
  z_stream stream_{};
  bool ready_ = false;
};

} // namespace

std::vector<std::uint8_t> Framing::framed(std::string_view message, std::uint32_t flags) const {
  const std::size_t n = message.size();
  if (deflate && n >= kMinDeflated) {
    thread_local Compressor compressor;
    auto frame = compressor.deflated(message, flags);
    if (!frame.empty()) return frame;
  }
  std::vector<std::uint8_t> out(n + 4);
  boost::endian::store_big_u32(out.data(), static_cast<std::uint32_t>(n) | flags);
  if (n != 0) std::memcpy(out.data() + 4, message.data(), n);
  return out;
}

} // namespace framing::browser_frames
