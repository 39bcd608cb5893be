#pragma once
// When a window's read runs. A window's read never waits behind another window's: a window
// running nothing starts its read at once, in a worker of its own, whatever the others run (the
// host's count of workers covers every window's first read). Past its first, a window runs up to
// `Settings::per_window` reads at once, and one more while every read it runs is long, so its
// short reads never wait behind its own long ones; its other reads wait in its own queue, in the
// order they came. Those further reads of all windows together are bounded by
// `Settings::extra`; when that bound holds them back, the window running fewest goes first (the
// one rule of shares.h). Nothing is ended to give way: the kernel shares the processors among
// the busy workers.
//
// Memory is shared the same way. A read that gave way because the busy workers together held
// more than their budget (watch.h) takes its turn again, in the place it came in, with what it
// was seen to need set aside for it: such reads go one at a time, by the same rule, each once
// the memory set aside for the running reads leaves room for its own (or nothing is set aside),
// so that one that fits the budget alone is answered whole in the end.
//
// A waiting read is woken only when it goes next, when its stop flag is seen set, or when the
// host stops; the watch's thread looks at the waiting reads' stop flags and at who goes next as
// running reads turn long, so a crowd of waiting reads costs the loops nothing while it waits.

#include <boost/asio/awaitable.hpp>

#include <list>
#include <optional>

#include "apps/server/terminal_host/repository/worker/pool.h"
#include "core/error/result.h"

namespace terminal_host::repository::worker::pool {

// A read's turn to hold a worker, given back when it goes (or at `give_back`).
class Turn {
public:
  explicit Turn(std::list<Holder>::iterator holder) : holder_(holder), held_(true) {}
  Turn(Turn &&other) noexcept : holder_(other.holder_), held_(std::exchange(other.held_, false)) {}
  Turn &operator=(Turn &&) = delete;
  ~Turn() { give_back(); }

  void give_back();
  // The read's place in the line, and the memory set aside for it.
  std::uint64_t ticket() const { return holder_->ticket; }
  std::uint64_t reserve() const { return holder_->reserve; }

private:
  std::list<Holder>::iterator holder_;
  bool held_;
};

// A read that gave way for memory: its place in the line (the ticket of its first turn) and the
// memory to set aside for it.
struct Again {
  std::uint64_t ticket = 0;
  std::uint64_t need = 0;
};

// Waits for the read's turn; refused at once with kTooMany past the window's bound of reads
// running or waiting (counted against `asker.owner`). A read that gave way for memory takes its
// turn `again`, in the place it came in, with its need set aside, and is never refused for its
// window's bound. A read with sharers takes its turn as the one of them the rule serves first,
// and is counted for it while it runs.
boost::asio::awaitable<core::Result<Turn>> take_turn(Asker asker, std::optional<Again> again = {});

// Wakes the waiting reads that a look of the watch concerns: those whose stop flag is set, and
// the one that goes next once a running read has turned long. False when none waits.
bool look_at_line();

// Wakes every waiting read, to look again (the host stops or resumes, the settings changed).
void wake_line();

// The windows that want a waiting read changed (sharers.h): who goes next is worked out again.
void owners_changed();

} // namespace terminal_host::repository::worker::pool
