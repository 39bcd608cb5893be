// When a window's read runs: the window's own queue, its reads beside its long ones, the host's
// count of further reads, and the memory set aside for reads that gave way for it.

#include "apps/server/terminal_host/repository/worker/turns.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "apps/server/terminal_host/repository/worker/shares.h"
#include "apps/server/terminal_host/repository/worker/sharers.h"
#include "apps/server/terminal_host/repository/worker/watch.h"

namespace terminal_host::repository::worker::pool {

namespace {

// What a window runs now: in all, and how many of those are not yet long.
struct Running {
  std::size_t all = 0;
  std::size_t young = 0;
};

// The waiter served next once the pool's state allows it, and until when that holds.
Pool::First first_locked(const Pool &pool, Clock::time_point now) {
  std::unordered_map<Owner, Running> running;
  std::size_t windows_running = 0;
  std::uint64_t reserved = 0;
  auto until = Clock::time_point::max();
  for (const Holder &holder : pool.holders) {
    Running &of = running[holder.owner];
    if (of.all++ == 0) ++windows_running;
    if (now - holder.started < kLong) {
      ++of.young;
      until = std::min(until, holder.started + kLong);
    }
    reserved += holder.reserve;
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
    Waiter &as = line.emplace_back(waiter);
    if (!waiter.sharers) continue;
    const std::vector<Owner> owners = waiter.sharers->owners();
    if (!owners.empty()) as.owner = owners.front();
    for (const Owner sharer : owners)
      if (may(sharer) && (!may(as.owner) || held(sharer) < held(as.owner))) as.owner = sharer;
  }
  const auto first = [&](std::optional<std::uint64_t> ticket) {
    Owner owner = kHost;
    if (ticket) owner = std::ranges::find(line, *ticket, &Waiter::ticket)->owner;
    return Pool::First{ticket, until, owner};
  };
  const auto needs = [](const Waiter &w) { return w.need != 0; };
  if (std::ranges::none_of(line, needs)) return first(next_in_line(line, held, may));
  // Reads that gave way for memory go again one at a time, by the same rule: the one it picks
  // holds back the others that need memory set aside until there is room for it, so a large
  // one is never passed for ever by smaller ones.
  std::vector<Waiter> again_line;
  std::ranges::copy_if(line, std::back_inserter(again_line), needs);
  const auto again = next_in_line(again_line, held, may);
  const bool room = again && [&] {
    const auto it = std::ranges::find(again_line, *again, &Waiter::ticket);
    return reserved == 0 || reserved + it->need <= settings.budget;
  }();
  std::vector<Waiter> open;
  std::ranges::copy_if(line, std::back_inserter(open), [&](const Waiter &w) {
    return w.need == 0 || (room && w.ticket == *again);
  });
  return first(next_in_line(open, held, may));
}

std::optional<std::uint64_t> next_locked(Pool &pool) {
  const auto now = Clock::now();
  if (!pool.first || now >= pool.first->until) pool.first = first_locked(pool, now);
  return pool.first->ticket;
}

void wake_locked(const Pool &pool, std::uint64_t ticket) {
  const auto it = std::ranges::find(pool.line, ticket, &Waiter::ticket);
  if (it != pool.line.end()) it->wake->notify_one();
}

// The state changed: the waiter served next now is woken, and only it. Never fails, since a
// read leaving the line calls it on every way out: when who goes next cannot be worked out now
// (no memory for it), it stays unknown, and the watch's next look at the waiting reads works it
// out and wakes that one.
void changed_locked(Pool &pool) noexcept {
  pool.first.reset();
  try {
    if (const auto next = next_locked(pool)) wake_locked(pool, *next);
  } catch (const std::exception &) {
    pool.first.reset();
  }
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

// A read's place in the line, left on every way out of its wait: a read whose wait is cancelled
// (its coroutine ended through the async kit) or fails must never stay in the line, where it
// would be picked next and hold back every read after it, and its notifier would be woken after
// it is gone. So the place exists before the read is linked in, and the read is linked in by it.
class InLine {
public:
  explicit InLine(Pool &pool) : pool_(pool) {}
  InLine(const InLine &) = delete;
  InLine &operator=(const InLine &) = delete;
  ~InLine() {
    if (!in_) return;
    std::lock_guard lock(pool_.mutex);
    leave_locked();
  }
  void join_locked(Waiter waiter) {
    ticket_ = waiter.ticket;
    const auto at = std::ranges::upper_bound(pool_.line, ticket_, {}, &Waiter::ticket);
    const auto &sharers = pool_.line.insert(at, std::move(waiter))->sharers;
    if (sharers) ++sharers->waiting;
    in_ = true;
    changed_locked(pool_);
  }
  void leave_locked() noexcept {
    in_ = false;
    std::erase_if(pool_.line, [this](const Waiter &w) {
      if (w.ticket != ticket_) return false;
      if (w.sharers) --w.sharers->waiting;
      return true;
    });
    changed_locked(pool_);
  }

private:
  Pool &pool_;
  std::uint64_t ticket_ = 0;
  bool in_ = false;
};

} // namespace

void owners_changed() {
  Pool &pool = POOL();
  std::lock_guard lock(pool.mutex);
  changed_locked(pool);
}

void Turn::give_back() {
  if (!std::exchange(held_, false)) return;
  Pool &pool = POOL();
  std::lock_guard lock(pool.mutex);
  pool.holders.erase(holder_);
  changed_locked(pool);
}

asio::awaitable<core::Result<Turn>> take_turn(Asker asker, std::optional<Again> again) {
  Pool &pool = POOL();
  core::async::Notify wake;
  const std::uint64_t need = again ? again->need : 0;
  InLine in_line(pool); // after the notifier, which must outlive the read's place in the line
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(pool.mutex);
    if (pool.stopped) co_return unreadable("the host is stopping");
    if (!again && !asker.sharers && reads_of_locked(pool, asker.owner) >= pool.settings.queued)
      co_return core::Error(kTooMany);
    ticket = again ? again->ticket : pool.next_ticket++;
    in_line.join_locked(Waiter{ticket, asker.owner, need, asker.stop, &wake, asker.sharers});
  }
  bool watched = false;
  for (;;) {
    {
      std::lock_guard lock(pool.mutex);
      std::optional<core::Error> failed;
      if (pool.stopped) failed = unreadable("the host is stopping");
      else if (stop_seen(asker)) failed = unreadable("the reading was stopped");
      if (failed) {
        in_line.leave_locked();
        co_return std::move(*failed);
      }
      if (next_locked(pool) == ticket) {
        pool.holders.push_back(Holder{pool.first->owner, ticket, Clock::now(), need});
        Turn turn(std::prev(pool.holders.end()));
        in_line.leave_locked(); // and the next in line is woken
        co_return std::move(turn);
      }
    }
    // Its stop flag and the running reads turning long wake nobody by themselves: the watch's
    // thread looks at them while reads wait.
    if (!std::exchange(watched, true)) watch_line();
    if (!co_await wake.notified()) co_return unreadable("the reading was stopped");
  }
}

bool look_at_line() {
  Pool &pool = POOL();
  std::lock_guard lock(pool.mutex);
  if (pool.line.empty()) return false;
  for (const Waiter &waiter : pool.line)
    if ((waiter.stop != nullptr && waiter.stop->load()) ||
        (waiter.sharers != nullptr && waiter.sharers->all_stopped()))
      waiter.wake->notify_one();
  if (!pool.first || Clock::now() >= pool.first->until) changed_locked(pool);
  return true;
}

void wake_line() {
  Pool &pool = POOL();
  std::lock_guard lock(pool.mutex);
  for (const Waiter &waiter : pool.line)
    waiter.wake->notify_one();
}

} // namespace terminal_host::repository::worker::pool
