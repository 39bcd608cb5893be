/*
 * Carries bytes from a writer to a reader through a bounded queue that both ends share under a
 * mutex. Each side moves what it can under the lock and signals the other after releasing it; a
 * side that can move nothing waits for that signal, then checks the state again. Destroying either
 * end sets a flag that the other finds on its next pass.
 */
#include "apps/server/gateway/browser_transport/byte_pipe.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "core/async/notify.h"

namespace gateway::browser_transport {

namespace asio = boost::asio;

struct PipeState {
  explicit PipeState(std::size_t room) : capacity(room) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::deque<std::uint8_t> bytes;
  bool ended = false;
  bool reader_gone = false;
  core::async::Notify readable;
  core::async::Notify writable;
};

std::pair<PipeWriter, PipeReader> make_pipe(std::size_t capacity) {
  // At least 1: with no room at all, `write` could never put a byte and would wait for good.
  auto state = std::make_shared<PipeState>(std::max<std::size_t>(capacity, 1));
  return {PipeWriter(state), PipeReader(state)};
}

PipeWriter::~PipeWriter() { end(); }

void PipeWriter::end() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
  }
  state_->readable.notify_one();
}

asio::awaitable<bool> PipeWriter::write(std::span<const std::uint8_t> bytes) {
  auto state = state_;
  while (!bytes.empty()) {
    std::size_t put = 0;
    {
      std::lock_guard lock(state->mutex);
      if (state->reader_gone) co_return false;
      // With a capacity of 8 and 6 bytes held, a write of 5 puts 2 now and keeps 3 for when the
      // reader has made room.
      put = std::min(bytes.size(), state->capacity - state->bytes.size());
      state->bytes.insert(state->bytes.end(), bytes.begin(), bytes.begin() + put);
    }
    if (put > 0) {
      state->readable.notify_one();
      bytes = bytes.subspan(put);
      continue;
    }
    if (!co_await state->writable.notified()) co_return false;
  }
  co_return true;
}

PipeReader::~PipeReader() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->reader_gone = true;
  }
  state_->writable.notify_one();
}

asio::awaitable<core::Result<std::size_t>> PipeReader::read_some(std::span<std::uint8_t> into) {
  auto state = state_;
  for (;;) {
    std::size_t got = 0;
    {
      std::lock_guard lock(state->mutex);
      got = std::min(into.size(), state->bytes.size());
      std::copy_n(state->bytes.begin(), got, into.begin());
      state->bytes.erase(state->bytes.begin(), state->bytes.begin() + got);
      // The end counts only once the queue is empty, so bytes written before `end` still reach the
      // reader.
      if (got == 0 && state->ended) co_return std::size_t{0};
    }
    if (got > 0 || into.empty()) {
      state->writable.notify_one();
      co_return got;
    }
    if (!co_await state->readable.notified()) co_return core::Error("browser input wait cancelled");
  }
}

} // namespace gateway::browser_transport
