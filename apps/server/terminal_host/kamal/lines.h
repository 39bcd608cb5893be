#pragma once
// The output of a program (a kamal run, a log stream over ssh) as lines in batches. Readers turn
// each stream into lines of valid UTF-8 and feed one bounded line queue; a batcher gathers the
// lines that come within a short window after the first into one text. A reader drains its
// stream to the end whatever it holds (bytes that are not UTF-8, endless lines, nobody left to
// take the lines), so the program never dies of a closed pipe nor blocks on a full one.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/notify.h"
#include "core/async/queue.h"

namespace terminal_host::kamal {

// The most of a line that is kept; the rest up to its line feed is dropped.
inline constexpr std::size_t kLineLimit = 65536;
// The most text of one batch.
inline constexpr std::size_t kBatchLimit = 65536;
inline constexpr std::size_t kLineQueue = 256;
inline constexpr std::size_t kReadBuffer = 8192;

// The lines of one program, from its readers to its batcher.
class LineFeed {
public:
  // One reader's way in; the feed ends once every reader's sink is gone.
  class Sink {
  public:
    Sink(Sink &&) = default;
    ~Sink();
    // Waits for room; false once the batcher is gone.
    boost::asio::awaitable<bool> put(std::string line);

  private:
    friend class LineFeed;
    Sink(std::shared_ptr<LineFeed> feed, core::async::QueueSender<std::string> queue);
    std::shared_ptr<LineFeed> feed_;
    std::optional<core::async::QueueSender<std::string>> queue_;
  };

  // A feed with one sink per reader.
  static std::pair<std::shared_ptr<LineFeed>, std::vector<Sink>> make(int readers);
  // The next batch: each line followed by "\n", gathered until `window` after its first line or
  // until it holds kBatchLimit bytes, then cut to at most kBatchLimit bytes on a character
  // boundary. None once every reader has ended and nothing is left.
  boost::asio::awaitable<std::optional<std::string>> batch(std::chrono::milliseconds window);
  // Gives up: later lines are refused, so readers only drain.
  void close() { receiver_.close(); }

private:
  explicit LineFeed(core::async::QueueReceiver<std::string> receiver)
      : receiver_(std::move(receiver)) {}

  core::async::QueueReceiver<std::string> receiver_;
  // A line taken that did not fit in the last batch: it starts the next one.
  std::optional<std::string> held_;
  core::async::Notify wake_;
  std::atomic<int> readers_{0};
};

// Reads the stream to its end into lines (line feed and a carriage return before it removed;
// invalid UTF-8 replaced; a last line without line feed delivered too).
boost::asio::awaitable<void> read_lines(boost::asio::posix::stream_descriptor stream,
                                        LineFeed::Sink sink);

// The largest prefix of at most `limit` bytes that ends on a character boundary.
void cut_on_boundary(std::string &text, std::size_t limit);

} // namespace terminal_host::kamal
