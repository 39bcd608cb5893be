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

struct DumpPlaces::Place::Held {
  std::shared_ptr<State> state;
  std::uint64_t owner = 0;
  bool small = false;

  ~Held() {
    {
      std::lock_guard lock(state->signal.mutex());
      --state->running;
      if (!small) --state->running_large;
      State::Count &count = state->owners[owner];
      --count.running;
      if (count.running == 0 && count.waiting == 0) state->owners.erase(owner);
    }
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
  const bool small = cells <= kSmallScreenCells;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(state->signal.mutex());
    State::Count &count = state->owners[window];
    if (count.running + count.waiting >= kDumpsPerWindow) {
      if (count.running == 0 && count.waiting == 0) state->owners.erase(window);
      co_return core::make_error("this window has {} dumps under way; ask again once one is "
                                 "answered",
                                 kDumpsPerWindow);
    }
    ticket = state->next_ticket++;
    state->line.push_back(State::Waiter{ticket, window, small});
    ++count.waiting;
  }
  for (;;) {
    bool taken = false;
    bool woken = true;
    {
      std::lock_guard lock(state->signal.mutex());
      if (state->next_locked() == ticket) {
        state->leave_line_locked(ticket, window);
        ++state->owners[window].running;
        ++state->running;
        if (!small) ++state->running_large;
        taken = true;
      }
    }
    if (!taken) {
      woken = co_await state->signal.wait_async(
          [&state, ticket] { return state->next_locked() == ticket; });
      if (woken) continue;
      std::lock_guard lock(state->signal.mutex());
      state->leave_line_locked(ticket, window);
    }
    // The next in line may be served now too, or be first now.
    state->signal.wake_all();
    if (!taken) co_return core::Error("the dump was cancelled while it waited for its turn");
    // Built in place: a Held gives its place back as it goes.
    co_return Place(std::unique_ptr<Place::Held>(new Place::Held{state, window, small}));
  }
}

} // namespace terminal_host::sessions
