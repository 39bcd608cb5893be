// One job's exchange with one worker, awaited on the event loop.

#include "apps/server/terminal_host/repository/worker/exchange.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include "apps/server/terminal_host/repository/worker/watch.h"

namespace terminal_host::repository::worker::pool {

namespace {

// The longest answer line read: a change list of 5,000 files is about 2 MB.
constexpr std::size_t kLineLimit = 64 * 1024 * 1024;
// What a worker keeps of a long answer's room for the next one.
constexpr std::size_t kKeptRoom = 1024 * 1024;

// Writes the request and reads answer lines until the last; none when the job answered whole.
asio::awaitable<std::optional<Cut>> talk(Exchange &x, std::string_view text,
                                         asio::local::stream_protocol::socket &input,
                                         asio::posix::stream_descriptor &output) {
  std::string_view left = text;
  while (!left.empty()) {
    auto [ec, n] = co_await input.async_write_some(asio::buffer(left.data(), left.size()), kTuple);
    if (ec) co_return Cut{"its reader took no request"};
    left.remove_prefix(n);
    x.bytes += n;
  }
  // Lines are taken from `begin` on; what they leave is moved to the front once per read, not
  // once per line, so an answer of many short lines costs no more than its bytes.
  std::string &unread = x.worker.unread;
  unread.clear();
  std::size_t begin = 0;
  std::size_t looked = 0; // bytes of `unread` from `begin` known to hold no newline
  char *const chunk = x.worker.chunk.get();
  for (;;) {
    const auto newline = unread.find('\n', begin + looked);
    if (newline != std::string::npos) {
      const std::string_view line(unread.data() + begin, newline - begin);
      if (line == kEndingLine) {
        x.ending = true;
        begin = newline + 1;
        looked = 0;
        continue;
      }
      x.answered.store(true, std::memory_order_relaxed);
      x.taking = true;
      const Taken taken = x.lines(line);
      x.taking = false;
      x.bytes += 1; // taken: a mark of progress even when no byte came since
      begin = newline + 1;
      looked = 0;
      if (taken == Taken::last) {
        // A worker answers one job at a time: nothing follows its last line.
        unread.clear();
        if (unread.capacity() > kKeptRoom) unread.shrink_to_fit();
        co_return std::nullopt;
      }
      if (taken == Taken::broken) co_return Cut{"its answer was not wanted or not readable"};
      continue;
    }
    unread.erase(0, begin);
    begin = 0;
    looked = unread.size();
    if (unread.size() > kLineLimit) co_return Cut{"its answer was too long"};
    auto [ec, n] = co_await output.async_read_some(asio::buffer(chunk, kChunk), kTuple);
    if (n > 0) {
      x.bytes += n;
      unread.append(chunk, n);
      continue;
    }
    if (ec == asio::error::eof || !ec) co_return Cut{}; // ended: its wait status says how
    co_return Cut{"its reader's answer could not be read"};
  }
}

} // namespace

asio::awaitable<std::optional<Cut>> exchange(Exchange &x, std::string_view text) {
  const auto executor = co_await asio::this_coro::executor;
  Watched watched(x);
  std::optional<Cut> talked;
  try {
    Ends &ends = registered(x.worker.ends, x.worker.input.get(), x.worker.output.get(), executor);
    talked = co_await talk(x, text, *ends.input, *ends.output);
  } catch (const std::exception &e) {
    talked = Cut{fmt::format("its reader could not be reached: {}", e.what())};
  }
  co_return watched.end(std::move(talked));
}

} // namespace terminal_host::repository::worker::pool
