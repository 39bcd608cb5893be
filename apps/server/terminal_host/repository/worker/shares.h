#pragma once
// Who goes next, wherever windows wait for something the host holds for them: the repository
// workers (a window's reads) and the renderers of dumps; the history indexes take the share
// alone, since a window is answered at once there and never waits. One rule serves both: of the
// waiters that may be served now, the one whose owner (a window, or the host) holds fewest goes
// first, first come first among equals, so a window that holds nothing never waits behind one
// that holds much.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace terminal_host::repository::worker {

// How many places one owner may hold at once when a host-wide bound is split among the owners
// holding or waiting: never more than half of them, so a second window always finds room; at
// least one.
inline std::size_t share_of(std::size_t places, std::size_t owners) {
  return std::max<std::size_t>(1, places / std::max<std::size_t>(2, owners));
}

// The waiter served next, of `line` in the order the waiters came (each with `ticket` and
// `owner`): of those whose owner `may(owner)` be served now, the one whose owner holds fewest
// (`held(owner)`), first come first among equals; none when nobody may.
template <class Line, class Held, class May>
std::optional<std::uint64_t> next_in_line(const Line& line, Held&& held, May&& may) {
  std::optional<std::uint64_t> best;
  std::size_t fewest = 0;
  for (const auto& waiter : line) {
    const std::size_t holds = held(waiter.owner);
    if ((best && holds >= fewest) || !may(waiter.owner)) continue;
    fewest = holds;
    best = waiter.ticket;
  }
  return best;
}

// The same where an owner may be served while it holds fewer than `under`.
template <class Line, class Held>
std::optional<std::uint64_t> next_in_line(const Line& line, std::size_t under, Held&& held) {
  return next_in_line(line, held, [&](auto owner) { return held(owner) < under; });
}

} // namespace terminal_host::repository::worker
