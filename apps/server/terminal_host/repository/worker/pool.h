#pragma once
// The host's side of the workers, as its files share it: whose read runs when (turns), starting,
// keeping and letting go of worker processes (processes), their pipes on the event loops (ends),
// the exchange of one job with one worker (exchange), the thread that looks at every busy worker
// (watch), and `run`, which strings them together (pool.cpp). One lock guards the pool's state.

#include <sys/types.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/async/notify.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CALLOVERDINE_CHECKED_MEMORY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CALLOVERDINE_CHECKED_MEMORY 1
#endif

namespace terminal_host::repository::worker::pool {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How often a busy worker is looked at (progress, stop flags), and the waiting reads at their
// stop flags and at who goes next as running reads turn long.
inline constexpr std::chrono::milliseconds kLook{100};
// A read running this long is a long one: its window may start one more read beside its long
// ones, so its short reads never wait behind them.
inline constexpr std::chrono::milliseconds kLong{1000};

struct Worker;

// A read holding a worker.
struct Holder {
  Owner owner = kHost;
  std::uint64_t ticket = 0; // its place in the line, kept when it takes its turn again
  Clock::time_point started = Clock::now();
  // The memory set aside for it: none for a read's first try; what it was seen to need when it
  // gave way for memory before.
  std::uint64_t reserve = 0;
};

struct Waiter {
  std::uint64_t ticket = 0;
  Owner owner = kHost;
  std::uint64_t need = 0; // memory to set aside for it (see Holder::reserve)
  const std::atomic<bool> *stop = nullptr;
  // Woken when it may go next, when its stop flag is seen set or when the host stops; it lives
  // as long as the read stays in the line.
  core::async::Notify *wake = nullptr;
  std::shared_ptr<const Sharers> sharers; // of a read that serves several windows
};

struct Pool {
  // Guards everything below.
  std::mutex mutex;
  Settings settings;
  std::vector<std::unique_ptr<Worker>> idle;
  std::set<pid_t> started; // every worker not yet reaped, busy, idle or let go
  bool stopped = false;
  std::deque<Waiter> line;            // in the order they came (by ticket)
  std::list<Holder> holders;
  std::uint64_t next_ticket = 0;
  // The waiter served next, as last worked out, and until when that holds (a running read
  // becoming long changes it); none when it must be worked out again.
  struct First {
    std::optional<std::uint64_t> ticket;
    Clock::time_point until;
    Owner owner = kHost; // whom its read is counted for
  };
  std::optional<First> first;
  std::uint64_t gave_way = 0; // reads that gave way for memory and took their turn again
  // Reads whose worker the host ended before their answer was whole.
  std::uint64_t cut_short = 0;
};

Pool &POOL();

core::Error unreadable(std::string why);
bool stop_seen(const Asker &asker);
std::string ending_of(int status);

} // namespace terminal_host::repository::worker::pool
