// Random bytes from a browser, cut into random pieces, read as its length-prefixed frames and
// decoded as terminal commands and connect requests: the reader and the decoders must never
// crash, and never hand out a body over the limit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "apps/server/gateway/browser_transport/browser_frames.h"

namespace asio = boost::asio;
using namespace gateway::browser_transport;

namespace {

// Hands out the input in pieces of a fixed size, then a clean end.
class PieceReader final : public ByteReader {
public:
  PieceReader(std::span<const std::uint8_t> bytes, std::size_t piece)
      : rest_(bytes), piece_(piece) {}
  asio::awaitable<core::Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    const std::size_t n = std::min({piece_, into.size(), rest_.size()});
    std::memcpy(into.data(), rest_.data(), n);
    rest_ = rest_.subspan(n);
    co_return n;
  }

private:
  std::span<const std::uint8_t> rest_;
  std::size_t piece_;
};

// A small limit now and then, so the limit's edge is reached by short inputs too.
asio::awaitable<void> read_all(PieceReader &reader, std::size_t limit) {
  for (;;) {
    auto body = co_await read_frame_body(reader, limit);
    if (!body || !*body) co_return;
    if ((*body)->empty() || (*body)->size() > limit) std::abort();
    (void)decode_browser_message<ClientCommand>(**body);
    (void)decode_browser_message<ConnectRequest>(**body);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size and the limit.
  const std::size_t piece = 1 + (data[0] & 0x3f);
  const std::size_t limit = (data[0] & 0x40) ? 64 : kBrowserFrameLimit;
  PieceReader reader(std::span<const std::uint8_t>(data + 1, size - 1), piece);
  asio::io_context context;
  asio::co_spawn(context, read_all(reader, limit), asio::detached);
  context.run();
  // The whole input as one message body as well.
  const std::string_view whole(reinterpret_cast<const char *>(data), size);
  (void)decode_browser_message<ClientCommand>(whole);
  (void)decode_browser_message<ConnectRequest>(whole);
  return 0;
}
