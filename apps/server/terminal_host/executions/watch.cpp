#include <boost/asio/experimental/awaitable_operators.hpp>

#include "apps/server/terminal_host/executions/executions.h"

namespace terminal_host::executions {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

core::Result<OutputWatch> OutputWatch::open(std::shared_ptr<const Executions> runner, RunId run,
                                            const core::execution::StreamOffsets &streams,
                                            bool follow) {
  auto stored = runner->store()->shared(run);
  if (!stored) return core::Error("execution does not exist");
  OutputWatch watch;
  watch.live_ = runner->running(run);
  for (const auto &[stream, offset] : streams) {
    const bool pipe = stored->mode == core::execution::ExecutionMode::Pipe;
    if (pipe == (stream == OutputStream::Terminal)) {
      return core::Error("execution has no requested output stream");
    }
    Stream watched{stream, runner->stream_path(run, stream), std::nullopt, nullptr, offset};
    if (watch.live_) {
      const auto journal = watch.live_->journals.find(stream);
      if (journal == watch.live_->journals.end()) {
        return core::Error("execution has no requested output stream");
      }
      if (follow) {
        watched.journal = journal->second;
      } else {
        watched.fixed = journal->second->availability();
      }
    } else {
      StreamAvailability kept;
      if (auto found = stored->output.find(stream); found != stored->output.end()) kept = found->second;
      watched.fixed = settle(kept, stored->state, watched.path);
    }
    watch.streams_.push_back(std::move(watched));
  }
  if (watch.live_) {
    watch.receipt_ = watch.live_->receipt.subscribe();
    watch.output_ = watch.live_->output.subscribe();
  }
  watch.runner_ = std::move(runner);
  watch.run_ = std::move(run);
  watch.follow_ = follow;
  return watch;
}

asio::awaitable<core::Result<WatchStep>> OutputWatch::next() {
  for (;;) {
    // Taken before the states are read, so a change after the reads wakes the wait below.
    if (output_) output_->get_and_update();
    if (receipt_) receipt_->get_and_update();
    bool over = !follow_ || !live_;
    if (!over) {
      const auto state = live_->receipt.borrow([](const ExecutionRecord &r) { return r.state; });
      const bool closed = std::all_of(streams_.begin(), streams_.end(), [](const Stream &s) {
        return !s.journal || s.journal->done().is_cancelled();
      });
      over = state == ExecutionState::InterruptedUnknown ||
             (core::execution::is_final(state) && closed);
    }
    for (std::size_t k = 0; k < streams_.size(); ++k) {
      const std::size_t at = (next_stream_ + k) % streams_.size();
      Stream &s = streams_[at];
      const StreamAvailability available = s.fixed ? *s.fixed : s.journal->availability();
      if (s.offset == available.next_offset) continue;
      // A start past the end waits for output that may still come.
      if (s.offset > available.next_offset && !over && !s.fixed) continue;
      auto chunk = read_file(s.path, available, s.offset);
      if (!chunk.ok()) co_return std::move(chunk).error();
      s.offset += chunk->data.size();
      next_stream_ = (at + 1) % streams_.size();
      co_return WatchStep{WatchedChunk{s.stream, std::move(*chunk)}};
    }
    if (over) {
      auto record = runner_->get(run_);
      if (!record) co_return core::Error("execution does not exist");
      co_return WatchStep{std::move(*record)};
    }
    co_await (output_->changed() || receipt_->changed());
  }
}

} // namespace terminal_host::executions
