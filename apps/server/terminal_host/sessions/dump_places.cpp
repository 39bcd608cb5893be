#include "apps/server/terminal_host/sessions/dump_places.h"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "apps/server/terminal_host/repository/worker/shares.h"
#include "core/async/signal.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;
using repository::worker::next_in_line;
using repository::worker::share_of;

namespace {

constexpr std::size_t kMostLargeRenders = 3;

// The render threads, as many as a manager's most places: leaked on purpose, since a manager's last
// handle may go on one of them and a pool must never join itself.
asio::any_io_executor render_threads() {
  static asio::thread_pool *pool = new asio::thread_pool(kMostLargeRenders + 1);
  return pool->get_executor();
}

} // namespace

struct DumpPlaces::State {
  struct Waiter {
    std::uint64_t ticket = 0;
    std::uint64_t owner = 0;
    bool small = false;
  };
  struct Count {
    std::size_t running = 0;
    std::size_t waiting = 0;
  };

  explicit State(std::size_t places) : places(places) {}

  core::async::detail::Signal signal;
  const std::size_t places;
  std::deque<Waiter> line;               // in the order they came
  std::map<std::uint64_t, Count> owners; // only windows with dumps rendering or waiting
  std::size_t running = 0;
  std::size_t running_large = 0;
  std::uint64_t next_ticket = 0;

  std::size_t held(std::uint64_t owner) const {
    const auto it = owners.find(owner);
    return it == owners.end() ? 0 : it->second.running;
  }

  // The waiter served next: a small screen's first, on any free place; a large one's only while
  // a place is left for small ones. Among either, `next_in_line`, by each window's share.
  std::optional<std::uint64_t> next_locked() const {
    if (running >= places) return std::nullopt;
    const auto of = [this](std::uint64_t owner) { return held(owner); };
    std::vector<Waiter> small, large;
    for (const Waiter &waiter : line)
      (waiter.small ? small : large).push_back(waiter);
    if (auto first = next_in_line(small, share_of(places, owners.size()), of)) return first;
    if (running_large + 1 >= places) return std::nullopt;
    return next_in_line(large, share_of(places - 1, owners.size()), of);
  }

  void leave_line_locked(std::uint64_t ticket, std::uint64_t owner) {
    std::erase_if(line, [ticket](const Waiter &w) { return w.ticket == ticket; });
    Count &count = owners[owner];
    --count.waiting;
    if (count.running == 0 && count.waiting == 0) owners.erase(owner);
  }
};

// A dump's place: first in the line, then rendering. Whichever it holds is left as it goes, on
// every way out: a dump whose wait is cancelled or throws, or whose coroutine is destroyed, must
// never stay in the line, where it would be picked next, hold back every dump after it and count
// against its window for ever.
// A dump's place: first in the line, then rendering. Whichever it holds is left as it goes, on
// every way out: a dump whose wait is cancelled or throws, or whose coroutine is destroyed, must
// never stay in the line, where it would be picked next, hold back every dump after it and count
// against its window for ever.
struct DumpPlaces::Place::Held {
  std::shared_ptr<State> state;
  std::uint64_t owner = 0;
  bool small = false;
  std::uint64_t ticket = 0;
  bool waiting = false;
  bool running = false;

  Held(std::shared_ptr<State> state, std::uint64_t owner, bool small)
      : state(std::move(state)), owner(owner), small(small) {}
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;

  // Into the line, once the window may have one more dump under way.
  void wait_locked(State::Count &count) {
    ticket = state->next_ticket++;
    state->line.push_back(State::Waiter{ticket, owner, small});
    ++count.waiting;
    waiting = true;
  }

  // Out of the line and rendering; nothing here can fail, so a dump served is never lost.
  void run_locked() {
    ++state->owners[owner].running; // its count is there while it waits
    state->leave_line_locked(ticket, owner);
    waiting = false;
    ++state->running;
    if (!small) ++state->running_large;
    running = true;
  }

  ~Held() {
    if (!waiting && !running) return;
    {
      std::lock_guard lock(state->signal.mutex());
      if (waiting) {
        state->leave_line_locked(ticket, owner);
      } else {
        --state->running;
        if (!small) --state->running_large;
        State::Count &count = state->owners[owner];
        --count.running;
        if (count.running == 0 && count.waiting == 0) state->owners.erase(owner);
      }
    }
    // The next in line may be served now, or be first now.
    state->signal.wake_all();
  }
};

DumpPlaces::Place::Place(std::unique_ptr<Held> held) : held_(std::move(held)) {}
DumpPlaces::Place::Place(Place &&) noexcept = default;
DumpPlaces::Place &DumpPlaces::Place::operator=(Place &&) noexcept = default;
DumpPlaces::Place::~Place() = default;

std::size_t large_renders(std::size_t processors) {
  return std::clamp<std::size_t>(processors / 8, 1, kMostLargeRenders);
}

DumpPlaces::DumpPlaces(std::size_t processors)
    : state_(std::make_shared<State>(large_renders(processors) + 1)) {}

asio::any_io_executor DumpPlaces::threads() const { return render_threads(); }

asio::awaitable<core::Result<DumpPlaces::Place>> DumpPlaces::take(std::uint64_t window,
                                                                  std::size_t cells) const {
  const std::shared_ptr<State> state = state_;
  auto held = std::make_unique<Place::Held>(state, window, cells <= kSmallScreenCells);
  {
    std::lock_guard lock(state->signal.mutex());
    State::Count &count = state->owners[window];
    if (count.running + count.waiting >= kDumpsPerWindow) {
      if (count.running == 0 && count.waiting == 0) state->owners.erase(window);
      co_return core::make_error("this window has {} dumps under way; ask again once one is "
                                 "answered",
                                 kDumpsPerWindow);
    }
    held->wait_locked(count);
  }
  for (;;) {
    {
      std::lock_guard lock(state->signal.mutex());
      if (state->next_locked() == held->ticket) held->run_locked();
    }
    if (held->running) {
      // The next in line may be served now too.
      state->signal.wake_all();
      co_return Place(std::move(held));
    }
    if (!co_await state->signal.wait_async(
            [&state, ticket = held->ticket] { return state->next_locked() == ticket; }))
      co_return core::Error("the dump was cancelled while it waited for its turn");
  }
}

} // namespace terminal_host::sessions
