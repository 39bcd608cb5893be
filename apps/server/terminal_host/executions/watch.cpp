/*
 * Hands out the recorded output of one run chunk by chunk, then its final record. open() checks
 * the requested streams and gives each either a fixed extent or, when following a live run, its
 * journal. next() drives the rest: it calls read_next() until no stream has unread bytes, then
 * either returns the record or sleeps until output or receipt changes. Stream offsets, open files
 * and the turn counter carry over between calls, so calls on one watch must not overlap.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    // Pipe runs have no Terminal stream and the other modes have nothing else, so equal answers
    // mean a mismatch: Pipe with Terminal is true == true, and a non-Pipe run asked for another
    // stream is false == false.
    if (pipe == (stream == OutputStream::Terminal)) {
      return core::Error("execution has no requested output stream");
    }
    Stream watched{stream, runner->stream_path(run, stream), std::nullopt, nullptr, offset, nullptr};
    if (watch.live_) {
      const auto journal = watch.live_->journals.find(stream);
      if (journal == watch.live_->journals.end()) {
        return core::Error("execution has no requested output stream");
      }
      if (follow) {
        watched.journal = journal->second;
      } else {
        // Without follow the extent is frozen here, so a run that keeps writing cannot keep the
        // watch from ending.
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
  // Moved only now, because the loop above still needs runner and run for each stream's path.
  watch.runner_ = std::move(runner);
  watch.run_ = std::move(run);
  watch.follow_ = follow;
  return watch;
}

asio::awaitable<core::Result<std::optional<WatchedChunk>>> OutputWatch::read_next() {
  // With no streams the loop body never runs, so the modulo by count is never reached with zero.
  const std::size_t count = streams_.size();
  for (std::size_t k = 0; k < count; ++k) {
    // Starts after the stream served last, so a busy one cannot starve the others: with two
    // streams, a chunk from 0 sets next_stream_ to 1 and the next call tries 1 first.
    const std::size_t at = (next_stream_ + k) % count;
    Stream &s = streams_[at];
    const StreamAvailability available = s.fixed ? *s.fixed : s.journal->availability();
    // At or past the end nothing is to be read (yet): a settled stream has simply no more.
    if (s.offset >= available.next_offset) continue;
    if (available.expired) co_return core::Error("execution output is unavailable");
    // Bytes before first_offset are gone. With first_offset 100, a reader at 40 gets an error
    // rather than a silent jump over 60 bytes.
    if (s.offset < available.first_offset) co_return core::Error("requested output has expired");
    const auto length = static_cast<std::size_t>(
        std::min<std::uint64_t>(available.next_offset - s.offset, kMaxRead));

    // The file stays open between reads; the read itself waits on the blocking pool.
    std::shared_ptr<process::Fd> file = std::move(s.file);
    using Read = core::Result<std::pair<std::shared_ptr<process::Fd>, std::string>>;
    std::optional<Read> read;
    try {
      // The lambda owns the file and copies path, offset and length, so the work on the pool
      // touches nothing of this watch.
      read = co_await asio::co_spawn(
          runner_->blocking(),
          [file = std::move(file), path = s.path, offset = s.offset,
           length]() mutable -> asio::awaitable<std::optional<Read>> {
            if (!file) {
              auto opened = open_journal(path);
              if (!opened.ok()) co_return std::move(opened).error();
              file = std::make_shared<process::Fd>(std::move(*opened));
            }
            auto data = read_journal(file->get(), offset, length);
            if (!data.ok()) co_return std::move(data).error();
            co_return std::pair{std::move(file), std::move(*data)};
          },
          asio::use_awaitable);
    } catch (const std::exception &e) {
      read = core::Error(e.what()).context("execution output reader stopped");
    } catch (...) {
      read = core::Error("execution output reader stopped");
    }
    if (!read->ok()) co_return std::move(*read).error();
    // The descriptor returns only after a good read. After a failure s.file stays empty, and a
    // later read opens the journal again.
    s.file = std::move((*read)->first);
    OutputChunk chunk{std::move((*read)->second), available, s.offset};
    // Advances by the bytes really read, which may be fewer than length, so a short read leaves no
    // gap.
    s.offset += chunk.data.size();
    next_stream_ = (at + 1) % count;
    co_return WatchedChunk{s.stream, std::move(chunk)};
  }
  co_return std::nullopt;
}

asio::awaitable<core::Result<WatchStep>> OutputWatch::next() {
  for (;;) {
    // Taken before the states are read, so a change after the reads wakes the wait below.
    if (output_) output_->get_and_update();
    if (receipt_) receipt_->get_and_update();
    auto chunk = co_await read_next();
    if (!chunk.ok()) co_return std::move(chunk).error();
    if (*chunk) co_return WatchStep{std::move(**chunk)};
    bool over = !follow_ || !live_;
    if (!over) {
      const auto state = live_->receipt.borrow([](const ExecutionRecord &r) { return r.state; });
      // A final state alone is not enough, since a journal may still be taking output; every
      // followed journal must be done too. InterruptedUnknown ends the watch without that wait.
      const bool closed = std::all_of(streams_.begin(), streams_.end(), [](const Stream &s) {
        return !s.journal || s.journal->done().is_cancelled();
      });
      over = state == ExecutionState::InterruptedUnknown ||
             (core::execution::is_final(state) && closed);
      if (over) {
        // Output recorded between the read above and the journals' close comes first.
        auto last = co_await read_next();
        if (!last.ok()) co_return std::move(last).error();
        if (*last) co_return WatchStep{std::move(**last)};
      }
    }
    if (over) {
      auto record = runner_->get(run_);
      if (!record) co_return core::Error("execution does not exist");
      co_return WatchStep{std::move(*record)};
    }
    // Reached only when following a live run, for which open() set both subscriptions. Whichever
    // change comes first cancels the other wait, and the loop then looks at everything afresh.
    auto woken = co_await (output_->changed() || receipt_->changed());
    if (woken.index() == 1 && !std::get<1>(woken)) {
      co_return core::Error("execution owner disappeared");
    }
  }
}

} // namespace terminal_host::executions
