// When a window's read runs: the window's own queue, its reads beside its long ones, and the
// host's count of further reads.

#include "apps/server/terminal_host/repository/worker/turns.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "apps/server/terminal_host/repository/worker/shares.h"
#include "apps/server/terminal_host/repository/worker/sharers.h"

namespace terminal_host::repository::worker::pool {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

void changed_locked(Pool &pool) { pool.first.reset(); }

// What a window runs now: in all, and how many of those are not yet long.
struct Running {
  std::size_t all = 0;
  std::size_t young = 0;
};

// The waiter served next once the pool's state allows it, and until when that holds.
Pool::First first_locked(const Pool &pool, Clock::time_point now) {
  std::unordered_map<Owner, Running> running;
  std::size_t windows_running = 0;
  auto until = Clock::time_point::max();
  for (const Holder &holder : pool.holders) {
    Running &of = running[holder.owner];
    if (of.all++ == 0) ++windows_running;
    if (now - holder.started < kLong) {
      ++of.young;
      until = std::min(until, holder.started + kLong);
    }
  }
  // Reads beyond each window's first, host-wide.
  const std::size_t extra = pool.holders.size() - windows_running;
  const Settings &settings = pool.settings;
  const auto of = [&running](Owner owner) {
    const auto it = running.find(owner);
    return it == running.end() ? Running{} : it->second;
  };
  const auto held = [&of](Owner owner) { return of(owner).all; };
  const auto may = [&](Owner owner) {
    const Running r = of(owner);
    if (r.all == 0) return true; // every window's first read, at once
    if (extra >= settings.extra) return false;
    if (r.all < settings.per_window) return true;
    return r.all == settings.per_window && r.young == 0; // one beside its long reads
  };
  // A read that serves several windows stands in the line as the one of them the rule serves
  // first.
  std::vector<Waiter> line;
  line.reserve(pool.line.size());
  for (const Waiter &waiter : pool.line) {
    Owner owner = waiter.owner;
    if (waiter.sharers) {
      const std::vector<Owner> owners = waiter.sharers->owners();
      if (!owners.empty()) owner = owners.front();
      for (const Owner sharer : owners)
        if (may(sharer) && (!may(owner) || held(sharer) < held(owner))) owner = sharer;
    }
    line.push_back(Waiter{waiter.ticket, owner, nullptr});
  }
  const std::optional<std::uint64_t> ticket = next_in_line(line, held, may);
  Owner owner = kHost;
  for (const Waiter &waiter : line)
    if (waiter.ticket == ticket) owner = waiter.owner;
  return Pool::First{ticket, owner, until};
}

const Pool::First &next_locked(Pool &pool) {
  const auto now = Clock::now();
  if (!pool.first || now >= pool.first->until) pool.first = first_locked(pool, now);
  return *pool.first;
}

void leave_line_locked(Pool &pool, std::uint64_t ticket) {
  std::erase_if(pool.line, [ticket](const Waiter &w) {
    if (w.ticket != ticket) return false;
    if (w.sharers) --w.sharers->waiting;
    return true;
  });
  changed_locked(pool);
}

// The reads a window runs or has waiting. A read that serves several windows waits for none of
// them in particular (a shared view has one such read at a time): it counts once it runs, for
// the window it runs for.
std::size_t reads_of_locked(const Pool &pool, Owner owner) {
  const auto runs = [owner](const Holder &read) { return read.owner == owner; };
  const auto waits = [owner](const Waiter &read) { return read.owner == owner && !read.sharers; };
  return static_cast<std::size_t>(std::ranges::count_if(pool.holders, runs) +
                                  std::ranges::count_if(pool.line, waits));
}

} // namespace

void owners_changed() {
  Pool &pool = POOL();
  {
    std::lock_guard lock(pool.signal.mutex());
    changed_locked(pool);
  }
  pool.signal.wake_all();
}

void Turn::give_back() {
  if (!std::exchange(held_, false)) return;
  Pool &pool = POOL();
  {
    std::lock_guard lock(pool.signal.mutex());
    pool.holders.erase(holder_);
    changed_locked(pool);
  }
  pool.signal.wake_all();
}

asio::awaitable<core::Result<Turn>> take_turn(Asker asker) {
  Pool &pool = POOL();
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(pool.signal.mutex());
    if (pool.stopped) co_return unreadable("the host is stopping");
    if (!asker.sharers && reads_of_locked(pool, asker.owner) >= pool.settings.queued)
      co_return core::Error(kTooMany);
    ticket = pool.next_ticket++;
    pool.line.push_back(Waiter{ticket, asker.owner, asker.sharers});
    if (asker.sharers) ++asker.sharers->waiting;
    changed_locked(pool);
  }
  asio::steady_timer look(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<core::Error> failed;
    std::optional<Turn> turn;
    {
      std::lock_guard lock(pool.signal.mutex());
      if (pool.stopped) {
        failed = unreadable("the host is stopping");
      } else if (stop_seen(asker)) {
        failed = unreadable("the reading was stopped");
      } else if (const Pool::First &first = next_locked(pool); first.ticket == ticket) {
        const Owner counted = first.owner;
        leave_line_locked(pool, ticket);
        pool.holders.push_back(Holder{counted});
        turn.emplace(std::prev(pool.holders.end()));
      }
      if (failed) leave_line_locked(pool, ticket);
    }
    if (failed || turn) {
      // The next in line may be served now.
      pool.signal.wake_all();
      if (failed) co_return std::move(*failed);
      co_return std::move(*turn);
    }
    // A wake only says "look again"; a stop flag and a read turning long wake nobody, so a
    // look comes at least every `kLook`.
    look.expires_after(kLook);
    (void)co_await (pool.signal.wait_async([&pool, ticket] {
      return pool.stopped || next_locked(pool).ticket == ticket;
    }) || look.async_wait(kTuple));
  }
}

} // namespace terminal_host::repository::worker::pool
