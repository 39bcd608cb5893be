#pragma once
// How a host-wide bound on something the windows hold is shared among them: the repository
// workers' places, and the history indexes. Each owner (a window, or the host) holding or waiting
// gets a share of the places; of those waiting, the owner holding fewest is served first, first
// come first among equals, so a window that holds nothing never waits behind one that holds much.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace terminal_host::repository::worker {

// How many places one owner may hold at once: the places split among the owners holding or
// waiting, and never more than half of them, so a second window always finds room; at least one.
inline std::size_t share_of(std::size_t places, std::size_t owners) {
  return std::max<std::size_t>(1, places / std::max<std::size_t>(2, owners));
}

// The waiter served next, of `line` in the order the waiters came (each with `ticket` and
// `owner`): of those whose owner holds fewer than `under` (`held(owner)`), the one whose owner
// holds fewest, first come first among equals; none when no owner is under.
template <class Line, class Held>
std::optional<std::uint64_t> next_in_line(const Line& line, std::size_t under, Held&& held) {
  std::optional<std::uint64_t> best;
  std::size_t fewest = under;
  for (const auto& waiter : line) {
    const std::size_t holds = held(waiter.owner);
    if (holds < fewest) {
      fewest = holds;
      best = waiter.ticket;
    }
  }
  return best;
}

} // namespace terminal_host::repository::worker
