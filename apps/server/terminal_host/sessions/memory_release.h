#pragma once
// Giving memory back to the system. The C library's allocator keeps what was freed for reuse;
// a host whose memory swings (terminals parked, checkpoints dropped when the last viewer leaves,
// searches ending) hands it back itself:
// - `tune_allocator`, once per process: no top pad (the heap shrinks fully), at most 8 arenas,
//   blocks up to 32 MiB from the heap and no automatic trim below 64 MiB free, unless
//   MALLOC_TOP_PAD_ / MALLOC_ARENA_MAX / MALLOC_MMAP_THRESHOLD_ / MALLOC_TRIM_THRESHOLD_ say
//   otherwise;
// - `give_back_arena_top`, the free top of the calling thread's own arena, which the heap trim
//   does not reach, with the frame codecs the thread keeps;
// - `Trim`, a terminal owner's request to trim the heap and its thread's arena 200 ms later:
//   the arena on its own thread, the heap on the trim thread, spaced out while such trims come
//   back to back (`TrimPace`);
// - `give_back_soon`, the same from the event loop (the arena of the thread that runs the 200 ms
//   wait, then the heap trim on a blocking pool), which also asks every event loop thread to give
//   back its own arena's top at its next turn (`give_back_if_asked`): what a window's frames or
//   a crowd's connections took was freed into the arenas of whichever loop threads served them;
// - `give_back_unused_codecs`, an event loop thread's frame codecs once it has not used them for
//   a second: a window keeps receiving frames of a terminal long after the terminal's end asked
//   its trim, and the codecs its threads made meanwhile would stay until the next one;
// - `give_back_held_memory`, a look every two seconds at what the allocator holds freed yet
//   resident: past 2 MiB above the least it held since the last such trim, `give_back_soon`. What
//   is freed after the trims above (the last frames a window acknowledges, a terminal's history
//   written out) would otherwise stay until the next terminal ends. Under churn it looks less
//   often (`HeldChecks`);
// - `poke_on_trims`, for threads that run no loop answering the trims above (pools of blocking
//   work, the writer of terminal state): each trim of the heap pokes them, and what they made at
//   the top of their arenas goes back too. Which arena a thread shares with which others is the
//   allocator's choice, made anew in every process: an arena whose threads all do blocking work
//   would otherwise keep what its top held, megabytes of a terminal's written history;
// - `give_back_unused_stack`, the calling thread's stack below its current frame.
// At most one trim is pending in the whole process: requests made meanwhile are served by it.

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace terminal_host::sessions::parking {

// True while a heap trim is pending somewhere in the process.
extern std::atomic<bool> TRIMS;

void tune_allocator();

// Shrinks the free top of the calling thread's arena to nothing, unless the environment set the
// trim threshold (which then governs). Cheap: it looks at that one arena only.
void give_back_arena_top();

// malloc_trim(0), then `give_back_arena_top`.
void give_back_freed_memory();

// Asks every thread that calls `give_back_if_asked` to give back its arena's free top.
void ask_every_thread();
// `give_back_arena_top` when `ask_every_thread` was called since this thread's last call, and
// true; else nothing (an atomic load). The event loop's threads and the terminal threads call it
// between handlers.
bool give_back_if_asked();
// From an event loop thread, between handlers: when it keeps frame codecs it has not used for a
// second (or a large scratch buffer no frame needed for a second), gives them back with its
// arena's top and asks `give_back_soon` on `loop`, so that what they held in the middle of the
// arena goes back too. Else nothing (a thread-local load).
void give_back_unused_codecs(boost::asio::any_io_executor loop);
// From an event loop thread, between handlers: when `HeldChecks` says a look is due, the look,
// on the trim thread (`trim_executor`). Else nothing (a clock read).
void give_back_held_memory(boost::asio::any_io_executor loop);

// When the held-memory check looks, and whether a look asks a trim. Memory a trim gave back that
// is held again by the next look or the one after is churn: windows dumping large screens free
// and take megabytes with every dump. Trimming it again gains nothing lasting and costs every
// thread: the heap trim holds each arena's lock in turn, every thread gives back its arena's top,
// and the next dumps fault the pages back in. So a trim asked that soon after the last doubles
// the time between looks, up to `kLongest`; a look that asks none, long after the last trim,
// halves it again, down to `kEvery`. Memory freed once is still given back at the next look.
class HeldChecks {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kEvery{2};
  static constexpr std::chrono::seconds kLongest{32};
  // Held memory above the least held since the last trim that asks a trim.
  static constexpr long kMargin = 2l << 20;

  // The look at `now` finding `held` bytes held: true when it asks a trim.
  bool look(Clock::time_point now, long held);
  // The time from a look to the next.
  Clock::duration every() const { return every_; }

private:
  long floor_ = std::numeric_limits<long>::max();
  Clock::duration every_ = kEvery;
  std::optional<Clock::time_point> last_trim_;
};
// Anonymous resident memory less what the allocator has handed out: what it holds freed, and
// the resident memory it does not manage (stacks, libraries' own mappings). Nothing when
// /proc/self/statm cannot be read.
std::optional<long> held_bytes();
// The host's event loop, run by `threads` threads that call `give_back_if_asked` between
// handlers and that must outlive the process's trims: `give_back_soon` wakes each of them.
void serve_trims_on(boost::asio::io_context &loop, unsigned threads);
// The thread count for the host's event loop: one per processor this process may run on (its
// affinity and its control group's quota), at least two.
unsigned event_loop_threads();

// Registers `poke` (which must not block: it posts) to run after every heap trim
// `give_back_soon` makes, until the handle is dropped.
[[nodiscard]] std::shared_ptr<void> poke_on_trims(std::function<void()> poke);
// A poke for a pool of `threads` threads: one handler on each gives back its arena's top. The
// handlers wait for one another (at most 20 ms) so that no thread runs two while another runs
// none.
std::function<void()> every_thread_of(boost::asio::any_io_executor pool, unsigned threads);

// When a terminal's heap trim may run. The heap trim holds each arena's lock in turn for
// milliseconds and gives back pages the next allocations fault in again. Terminals whose screens
// are copied again and again (windows dumping them) finish a compaction, and ask a trim, every
// second or so: trims that come back to back double the gap kept between them, up to `kLongest`,
// and one long after the last halves it, down to none.
class TrimPace {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kShortest{250};
  static constexpr std::chrono::seconds kLongest{8};

  // When a trim asked at `now` may run.
  Clock::time_point when(Clock::time_point now) const;
  // A trim ran at `now`.
  void ran(Clock::time_point now);
  Clock::duration gap() const { return gap_; }

private:
  Clock::duration gap_{};
  std::optional<Clock::time_point> last_;
};

// A coalesced request to trim the heap. Only the request that claimed `TRIMS` holds a due
// instant; one that found a trim pending is empty and never trims. A request dropped while due
// trims at once.
class Trim {
public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kDelay{200};

  Trim() = default;
  Trim(Trim &&other) noexcept : due_(std::exchange(other.due_, {})) {}
  Trim &operator=(Trim &&other) noexcept;
  Trim(const Trim &) = delete;
  Trim &operator=(const Trim &) = delete;
  ~Trim();

  // A new request, claiming the pending trim when none is.
  static Trim asked();
  // Claims the pending trim for this request when it holds none and none is pending.
  void ask();
  // Trims when due has come; true when it did.
  bool give_back_if_due(Instant now);
  const std::optional<Instant> &due() const { return due_; }

private:
  void trim_now();
  std::optional<Instant> due_;
};

// From the event loop: unless a trim is pending, sleeps 200 ms on `loop`, then trims on
// `blocking`, which must outlive the sleep. Returns at once.
void give_back_soon(boost::asio::any_io_executor loop, boost::asio::any_io_executor blocking);
// A thread for trims that lives as long as the process: for callers whose own pools may end
// within the 200 ms (a gateway's pool ends with the gateway, a trim it asked for does not).
boost::asio::any_io_executor trim_executor();

// Returns the calling thread's stack below its current frame, less an 8 KiB margin.
void give_back_unused_stack();

} // namespace terminal_host::sessions::parking
