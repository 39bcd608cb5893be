#pragma once
// Whether a terminal's output, once caught up with, is read again as it comes or after a moment
// to gather, decided from the pace its reads show.
//
// A program that writes a line at a time would wake the terminal's thread once per line; leaving
// its output to gather for a few milliseconds reads it in batches. That costs the program nothing
// only while the kernel's buffer (it holds about 64 KiB of a pseudo-terminal's output) does not
// fill meanwhile: a program that finds it full waits, and a flood would run at the buffer's size
// per gather instead of at the program's own speed. So a gather lasts as long as the pace last
// measured takes to fill half of that buffer, at most `kOutputGather`; a pace that fills it
// sooner than `kShortestGather` is read as it comes; and a turn that finds the buffer nearly
// full after a gather ends gathering until a later measure of the pace allows it again.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

namespace terminal_host::sessions {

// The longest gather: below the focused publication interval, so no publication waits for it.
inline constexpr std::chrono::milliseconds kOutputGather{4};
// A shorter gather is not worth a timer that may fire late on a busy machine.
inline constexpr std::chrono::milliseconds kShortestGather{2};
// What the kernel holds of a pseudo-terminal's output before the program's writes wait.
inline constexpr std::size_t kKernelOutputHold = 64 * 1024;
// A turn after a gather that read this much found the kernel's buffer nearly full: the program
// may have waited for room.
inline constexpr std::size_t kNearlyFullHold = kKernelOutputHold * 3 / 4;

class OutputPace {
public:
  using Clock = std::chrono::steady_clock;

  // A turn read `bytes` of output (none: it found nothing) at `now`; `after_gather`: the output
  // had been left to gather before it.
  void read(Clock::time_point now, std::size_t bytes, bool after_gather);

  // How long output is left to gather after a turn that caught up with it; none: it is read as
  // it comes.
  std::optional<Clock::duration> gather() const {
    if (gather_ == Clock::duration::zero()) return std::nullopt;
    return gather_;
  }

private:
  // The pace is measured over spans of at least `kOutputGather`: bytes read since `since_`.
  std::optional<Clock::time_point> since_;
  std::size_t bytes_ = 0;
  Clock::duration gather_ = kOutputGather;
};

inline void OutputPace::read(Clock::time_point now, std::size_t bytes, bool after_gather) {
  if (!since_) {
    since_ = now;
    return;
  }
  if (after_gather && bytes >= kNearlyFullHold) {
    // How fast the program could write is unknown (it was held up): it is measured afresh while
    // its output is read as it comes.
    gather_ = Clock::duration::zero();
    since_ = now;
    bytes_ = 0;
    return;
  }
  bytes_ += bytes;
  const Clock::duration span = now - *since_;
  if (span < kOutputGather) return;
  since_ = now;
  const std::size_t measured = std::exchange(bytes_, 0);
  if (measured == 0) {
    gather_ = kOutputGather;
    return;
  }
  // How long this pace takes to fill half of the kernel's buffer.
  const auto half_full =
      span * static_cast<double>(kKernelOutputHold / 2) / static_cast<double>(measured);
  const auto fill = std::chrono::duration_cast<Clock::duration>(half_full);
  gather_ = fill < kShortestGather ? Clock::duration::zero()
                                   : std::min<Clock::duration>(fill, kOutputGather);
}

} // namespace terminal_host::sessions
