#include "apps/server/terminal_host/kamal/lines.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text/fit_text.h"

namespace terminal_host::kamal {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string finished_line(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (core::is_valid_utf8(line)) return line;
  return core::lossy_utf8(line);
}

} // namespace

void cut_on_boundary(std::string &text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

LineFeed::Sink::Sink(std::shared_ptr<LineFeed> feed, core::async::QueueSender<std::string> queue)
    : feed_(std::move(feed)), queue_(std::move(queue)) {
  feed_->readers_.fetch_add(1);
}

LineFeed::Sink::~Sink() {
  if (!feed_) return;
  queue_.reset();
  feed_->readers_.fetch_sub(1);
  feed_->wake_.notify_one();
}

asio::awaitable<bool> LineFeed::Sink::put(std::string line) {
  const bool sent = co_await queue_->send(std::move(line));
  if (sent) feed_->wake_.notify_one();
  co_return sent;
}

std::pair<std::shared_ptr<LineFeed>, std::vector<LineFeed::Sink>> LineFeed::make(int readers) {
  auto [sender, receiver] = core::async::make_bounded<std::string>(kLineQueue);
  std::shared_ptr<LineFeed> feed(new LineFeed(std::move(receiver)));
  std::vector<Sink> sinks;
  for (int i = 0; i < readers; ++i) sinks.push_back(Sink(feed, sender));
  return {std::move(feed), std::move(sinks)};
}

asio::awaitable<std::optional<std::string>> LineFeed::batch(std::chrono::milliseconds window) {
  std::optional<std::string> first = std::move(held_);
  held_.reset();
  if (!first) first = co_await receiver_.recv();
  if (!first) co_return std::nullopt;
  std::string batch = std::move(*first);
  batch += '\n';
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (batch.size() < kBatchLimit) {
    if (auto line = receiver_.try_recv()) {
      // A line that would carry the batch past its limit starts the next batch whole: cutting
      // the batch would lose its end.
      if (batch.size() + line->size() + 1 > kBatchLimit) {
        held_ = std::move(*line);
        break;
      }
      batch += *line;
      batch += '\n';
      continue;
    }
    // Every reader gone, then nothing left: the output has ended.
    if (readers_.load() == 0 && !receiver_.size()) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    // The wake-up only says "look again": a line is taken by try_recv alone, so the deadline
    // never takes one away.
    timer.expires_at(deadline);
    co_await (wake_.notified() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  cut_on_boundary(batch, kBatchLimit);
  co_return batch;
}

asio::awaitable<void> read_lines(asio::posix::stream_descriptor stream, LineFeed::Sink sink) {
  std::string chunk(kReadBuffer, '\0');
  std::string line;
  bool over = false;     // the line passed the limit: the rest up to its line feed is dropped
  bool wanted = true;    // someone still takes lines; else the stream is only drained
  bool pending = false;  // bytes of an unfinished line were read
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    std::string_view got(chunk.data(), n);
    while (!got.empty()) {
      const auto end = got.find('\n');
      const std::string_view piece = got.substr(0, end);
      pending = true;
      if (!over) {
        const std::size_t room = kLineLimit - line.size();
        line.append(piece.substr(0, room));
        over = piece.size() > room;
      }
      if (end == std::string_view::npos) break;
      got.remove_prefix(end + 1);
      if (wanted) wanted = co_await sink.put(finished_line(std::move(line)));
      line.clear();
      over = false;
      pending = false;
    }
    if (ec) break;
  }
  if (pending && wanted) co_await sink.put(finished_line(std::move(line)));
}

} // namespace terminal_host::kamal
