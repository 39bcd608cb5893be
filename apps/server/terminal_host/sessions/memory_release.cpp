#include "apps/server/terminal_host/sessions/memory_release.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "apps/server/terminal_host/sessions/terminal_threads/terminal_threads.h"
#include "client/framing/shared_wire.h"

namespace terminal_host::sessions::parking {

namespace asio = boost::asio;

std::atomic<bool> TRIMS{false};

namespace {
// Blocks below this size come from the heap, not from mappings of their own.
constexpr int kLargeBlock = 32 * 1024 * 1024;
constexpr int kTrimThreshold = 2 * kLargeBlock;
// A free of at least this size from a thread's arena makes the allocator look at that arena's
// top (its fast-bin consolidation threshold).
constexpr std::size_t kTopTrimBlock = 64 * 1024;

// Set once the trim threshold is ours: only then may `give_back_arena_top` lower it for a moment.
std::atomic<bool> TRIM_THRESHOLD_OURS{false};
// The threshold stays lowered while any thread trims its arena's top: a caller restoring it
// early would leave another's arena untrimmed. The threads trim their own arenas side by side;
// only the count and the setting are taken in turn.
std::mutex THRESHOLD_LOWERED;
unsigned lowered_by = 0;
// Raised by `ask_every_thread`; each thread remembers the last one it served.
std::atomic<std::uint64_t> TOP_TRIMS_ASKED{0};
thread_local std::uint64_t top_trims_served = 0;
} // namespace

void tune_allocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A setting of the environment, even an empty one, is the user's choice.
    if (!std::getenv("MALLOC_TOP_PAD_")) (void)::mallopt(M_TOP_PAD, 0);
    if (!std::getenv("MALLOC_ARENA_MAX")) (void)::mallopt(M_ARENA_MAX, 8);
    // Checkpoint texts and replica frames run to megabytes and are made afresh for every frame.
    // Left to mmap, each one costs a page fault per 4 KiB written and an munmap when freed: more
    // than half of the host's time with a window following fast output. From the heap they reuse
    // memory already mapped; the explicit trims give it back.
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) (void)::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    if (!std::getenv("MALLOC_TRIM_THRESHOLD_") && ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1)
      TRIM_THRESHOLD_OURS.store(true);
  });
}

void give_back_arena_top() {
  // What the thread keeps for its next frame goes first, so that its memory is given back too.
  framing::shared_wire::give_back_codecs();
  // malloc_trim returns the free pages inside every arena but shrinks only the main arena's
  // top. A thread's own arena (a heap of at most 64 MiB) shrinks its top only at a free that
  // leaves the top above the trim threshold, which is 64 MiB: never. What a terminal's thread
  // freed at the top of its arena would stay resident for good. A free from this thread's arena
  // while the threshold is 0 shrinks that top; the threshold is back at once, so blocks made
  // afresh for every frame still reuse memory already mapped.
  if (!TRIM_THRESHOLD_OURS.load()) return; // the user's threshold governs
  {
    std::lock_guard lock(THRESHOLD_LOWERED);
    if (lowered_by++ == 0) (void)::mallopt(M_TRIM_THRESHOLD, 0);
  }
  void *block = std::malloc(kTopTrimBlock);
  // Kept from being optimised away with the free below: the free is what trims.
  asm volatile("" : : "r"(block) : "memory");
  std::free(block);
  std::lock_guard lock(THRESHOLD_LOWERED);
  if (--lowered_by == 0) (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void give_back_freed_memory() {
  (void)::malloc_trim(0);
  give_back_arena_top();
}

namespace {
// The host's event loop, once it serves trims (`serve_trims_on`), and how many threads run it.
std::atomic<asio::io_context *> EVENT_LOOP{nullptr};
std::atomic<unsigned> EVENT_LOOP_THREADS{0};

// The io_context under an executor of one, or of a strand of one.
asio::io_context *loop_of(const asio::any_io_executor &executor) {
  using Loop = asio::io_context::executor_type;
  if (const auto *loop = executor.target<Loop>()) return &loop->context();
  if (const auto *strand = executor.target<asio::strand<Loop>>()) {
    return &strand->get_inner_executor().context();
  }
  if (const auto *strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return loop_of(strand->get_inner_executor());
  }
  return nullptr;
}

// A turn for each thread of the host's event loop (else of the loop under `caller`; a strand
// runs its handlers one at a time, so the loop itself is asked): an idle thread wakes for one and
// gives back its arena's top.
void wake_loop_threads(const asio::any_io_executor &caller) {
  asio::io_context *io = EVENT_LOOP.load();
  unsigned threads = EVENT_LOOP_THREADS.load();
  if (!io) {
    io = loop_of(caller);
    threads = event_loop_threads();
  }
  if (!io) return;
  for (unsigned i = 0; i < threads; ++i)
    asio::post(*io, [] { give_back_if_asked(); });
}
} // namespace

void serve_trims_on(asio::io_context &loop, unsigned threads) {
  EVENT_LOOP_THREADS.store(threads);
  EVENT_LOOP.store(&loop);
}

unsigned event_loop_threads() {
  return static_cast<unsigned>(std::max<std::size_t>(2, terminal_threads::available_processors()));
}

void ask_every_thread() { TOP_TRIMS_ASKED.fetch_add(1, std::memory_order_relaxed); }

bool give_back_if_asked() {
  const std::uint64_t asked = TOP_TRIMS_ASKED.load(std::memory_order_relaxed);
  if (asked == top_trims_served) return false;
  top_trims_served = asked;
  give_back_arena_top();
  return true;
}

void give_back_unused_codecs(asio::any_io_executor loop) {
  if (!framing::shared_wire::give_back_codecs_unused_for(std::chrono::seconds(1))) return;
  give_back_arena_top();
  give_back_soon(std::move(loop), trim_executor());
}

std::optional<long> held_bytes() {
  long resident = 0;
  long shared = 0;
  {
    const std::unique_ptr<FILE, int (*)(FILE *)> statm(std::fopen("/proc/self/statm", "re"),
                                                         std::fclose);
    if (!statm || std::fscanf(statm.get(), "%*ld %ld %ld", &resident, &shared) != 2) {
      return std::nullopt;
    }
  }
  const struct mallinfo2 info = ::mallinfo2();
  const long page = ::sysconf(_SC_PAGESIZE);
  return (resident - shared) * page - static_cast<long>(info.uordblks + info.hblkhd);
}

bool HeldChecks::look(Clock::time_point now, long held) {
  const bool churn = last_trim_ && now - *last_trim_ <= 2 * every_;
  if (held <= floor_) floor_ = held;
  if (held <= floor_ + kMargin) {
    if (!churn) every_ = std::max<Clock::duration>(kEvery, every_ / 2);
    return false;
  }
  // Set to what is held now, so that memory a trim cannot give back asks no trim again.
  floor_ = held;
  if (churn) every_ = std::min<Clock::duration>(kLongest, every_ * 2);
  last_trim_ = now;
  return true;
}

namespace {
// When the next look is due; the far future while one is on its way to the trim thread.
std::atomic<HeldChecks::Clock::rep> NEXT_HELD_LOOK{0};
// Only the trim thread looks.
HeldChecks held_checks;
} // namespace

void give_back_held_memory(asio::any_io_executor loop) {
  using Clock = HeldChecks::Clock;
  auto due = NEXT_HELD_LOOK.load(std::memory_order_relaxed);
  if (Clock::now().time_since_epoch().count() < due) return;
  if (!NEXT_HELD_LOOK.compare_exchange_strong(due, std::numeric_limits<Clock::rep>::max(),
                                              std::memory_order_relaxed)) {
    return;
  }
  asio::post(trim_executor(), [loop = std::move(loop)] {
    const auto now = Clock::now();
    const std::optional<long> held = held_bytes();
    if (held && held_checks.look(now, *held)) give_back_soon(loop, trim_executor());
    NEXT_HELD_LOOK.store((now + held_checks.every()).time_since_epoch().count(),
                         std::memory_order_relaxed);
  });
}

Trim &Trim::operator=(Trim &&other) noexcept {
  if (this != &other) {
    if (due_) trim_now();
    due_ = std::exchange(other.due_, {});
  }
  return *this;
}

Trim::~Trim() {
  if (due_) trim_now();
}

Trim Trim::asked() {
  Trim request;
  request.ask();
  return request;
}

void Trim::ask() {
  if (due_ || TRIMS.exchange(true)) return;
  due_ = std::chrono::steady_clock::now() + kDelay;
}

bool Trim::give_back_if_due(Instant now) {
  if (!due_ || now < *due_) return false;
  trim_now();
  return true;
}

TrimPace::Clock::time_point TrimPace::when(Clock::time_point now) const {
  return last_ ? std::max(now, *last_ + gap_) : now;
}

void TrimPace::ran(Clock::time_point now) {
  if (last_ && now - *last_ <= std::max<Clock::duration>(2 * gap_, kShortest * 4)) {
    gap_ = std::clamp<Clock::duration>(2 * gap_, kShortest, kLongest);
  } else if (gap_ / 2 >= kShortest) {
    gap_ /= 2;
  } else {
    gap_ = {};
  }
  last_ = now;
}

namespace {
// The terminals' heap trims: at most one waiting for its turn, which serves every request made
// meanwhile.
struct PacedTrims {
  std::mutex mutex;
  TrimPace pace;
  bool waiting = false;
};
PacedTrims &paced_trims() {
  static PacedTrims *const shared = new PacedTrims; // leaked: a trim may be asked while exiting
  return *shared;
}

void trim_heap_paced() {
  PacedTrims &trims = paced_trims();
  std::unique_lock lock(trims.mutex);
  if (std::exchange(trims.waiting, true)) return;
  const auto at = trims.pace.when(TrimPace::Clock::now());
  lock.unlock();
  auto timer = std::make_shared<asio::steady_timer>(trim_executor(), at);
  timer->async_wait([timer](const boost::system::error_code &) {
    {
      PacedTrims &trims = paced_trims();
      std::lock_guard lock(trims.mutex);
      trims.waiting = false;
      trims.pace.ran(TrimPace::Clock::now());
    }
    give_back_freed_memory();
  });
}
} // namespace

void Trim::trim_now() {
  due_.reset();
  TRIMS.store(false, std::memory_order_release);
  // What the terminal freed on its thread lies in that thread's arena: given back here, at once.
  // The heap trim would hold the thread, and every terminal it serves, for milliseconds.
  give_back_arena_top();
  trim_heap_paced();
}

namespace {
struct Pokes {
  std::mutex mutex;
  std::map<std::uint64_t, std::function<void()>> pokes;
  std::uint64_t next = 0;
};
Pokes &pokes() {
  static Pokes *const shared = new Pokes; // leaked: pokes may be dropped while the process exits
  return *shared;
}
void poke_every_pool() {
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lock(pokes().mutex);
    for (const auto &[key, poke] : pokes().pokes)
      now.push_back(poke);
  }
  for (const auto &poke : now)
    poke();
}
} // namespace

std::shared_ptr<void> poke_on_trims(std::function<void()> poke) {
  Pokes &all = pokes();
  std::lock_guard lock(all.mutex);
  const std::uint64_t key = all.next++;
  all.pokes.emplace(key, std::move(poke));
  return std::shared_ptr<void>(nullptr, [key](void *) {
    std::lock_guard lock(pokes().mutex);
    pokes().pokes.erase(key);
  });
}

std::function<void()> every_thread_of(asio::any_io_executor pool, unsigned threads) {
  return [pool = std::move(pool), threads] {
    struct Meeting {
      std::mutex mutex;
      std::condition_variable all_came;
      unsigned came = 0;
    };
    auto meeting = std::make_shared<Meeting>();
    for (unsigned i = 0; i < threads; ++i) {
      asio::post(pool, [meeting, threads] {
        give_back_arena_top();
        std::unique_lock lock(meeting->mutex);
        if (++meeting->came == threads) return meeting->all_came.notify_all();
        // A thread busy with a long job comes late: the others go back to work meanwhile.
        meeting->all_came.wait_for(lock, std::chrono::milliseconds(20),
                                   [&] { return meeting->came >= threads; });
      });
    }
  };
}

void give_back_soon(asio::any_io_executor loop, asio::any_io_executor blocking) {
  if (TRIMS.exchange(true)) return; // the pending trim serves this caller too
  auto timer = std::make_shared<asio::steady_timer>(loop, Trim::kDelay);
  timer->async_wait([timer, loop, blocking](const boost::system::error_code &) {
    TRIMS.store(false, std::memory_order_release);
    ask_every_thread();
    give_back_if_asked(); // the loop's own: what a caller on that thread freed went there
    wake_loop_threads(loop);
    poke_every_pool();
    asio::post(blocking, [] { give_back_freed_memory(); });
  });
}

asio::any_io_executor trim_executor() {
  // Leaked on purpose: a trim may still be posted here while the process exits.
  static asio::thread_pool *const pool = new asio::thread_pool(1);
  return pool->get_executor();
}

void give_back_unused_stack() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
  void *base = nullptr;
  std::size_t size = 0;
  const bool known = ::pthread_attr_getstack(&attributes, &base, &size) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!known) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const char marker = 0;
  const auto here = reinterpret_cast<std::uintptr_t>(&marker);
  const auto bottom = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t low = (bottom + page - 1) & ~(page - 1);
  const std::uintptr_t top = (here < 8192 ? 0 : here - 8192) & ~(page - 1);
  if (top > low && here < bottom + size) {
    (void)::madvise(reinterpret_cast<void *>(low), top - low, MADV_DONTNEED);
  }
}

} // namespace terminal_host::sessions::parking
