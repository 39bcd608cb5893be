#pragma once
// Where windows' dumps are rendered: a few at once, on threads of their own (never an event
// loop's, never the blocking pool's, which every window needs for its files), shared among the
// windows as the repository workers' places are. Each window may hold its share of the places
// and, of those waiting, the window holding fewest goes first, first come among equals. A small
// screen's dump goes before large ones, and one place is kept for small screens alone: a small
// dump never waits behind other windows' large ones, only behind other small ones. A window
// with `kDumpsPerWindow` dumps under way is refused the next at once, so the line stays bounded.
//
// A large screen's render keeps a processor busy for milliseconds on end, and windows that dump
// again and again keep every large place taken. So large renders take few of the processors the
// host may use (`large_renders`): the rest stay free for what a person waits on, a key's echo
// passing from a connection's thread to its terminal's, the shell and back, each step on a
// processor it finds idle rather than one it waits for a render's time slice to give up.
//
//   DumpPlaces places(terminal_threads::available_processors());
//   auto place = co_await places.take(window, cells);   // an error when refused or cancelled
//   ... render on places.threads() while `place` is held ...

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/error/result.h"

namespace terminal_host::sessions {

// A screen of at most this many cells is small: its dump takes well under a millisecond.
inline constexpr std::size_t kSmallScreenCells = 200 * 100;
// Dumps one window may have rendering or waiting; more are refused until one is answered.
inline constexpr std::size_t kDumpsPerWindow = 4;

// Large screens' dumps rendered at once by a host that may use `processors` processors: one for
// every eight, at least one and at most three. Each render brings as much work again elsewhere
// (the screen's copy on its terminal's thread, megabytes to send): on eight processors, two renders
// at once took three of them and nearly doubled another terminal's key echo, one took under two.
std::size_t large_renders(std::size_t processors);

class DumpPlaces {
public:
  // For a host that may use `processors` processors: `large_renders` places for any screen and
  // one more kept for small screens.
  explicit DumpPlaces(std::size_t processors);

  // Held while a dump renders; the place goes back with it.
  class Place {
  public:
    Place(Place &&) noexcept;
    Place &operator=(Place &&) noexcept;
    ~Place();

  private:
    friend class DumpPlaces;
    struct Held;
    explicit Place(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
  };

  // Waits for a place for `window`'s dump of a screen of `cells` cells (0: the host's own).
  boost::asio::awaitable<core::Result<Place>> take(std::uint64_t window, std::size_t cells) const;

  // The threads dumps render on.
  boost::asio::any_io_executor threads() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace terminal_host::sessions
