#pragma once
// The display: the one ordered queue between a connection's producers (the event reader, the
// theme and view-size tasks, the command writer) and the show-events task that passes items on
// to the owner's event queue once the local replicas have seen them.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/async/oneshot.h"
#include "core/async/queue.h"
#include "core/error/result.h"
#include "core/events/server_event.h"
#include "core/terminal/snapshot.h"

namespace shared_client {

struct Shown {
  // A host event passed on unchanged (checked when shown).
  struct Event {
    core::shared::ServerEvent event;
  };
  // A host event the replica worker is still applying; `done` is signalled once it was shown.
  struct Pending {
    core::async::OneshotReceiver<core::Result<core::shared::ServerEvent>> result;
    std::optional<core::async::OneshotSender<bool>> done;
  };
  // A screen rendered by a local replica.
  struct Snapshot {
    core::terminal::TerminalSnapshot snapshot;
  };
  // An error kept in its place in the order (the end of the host's stream, for one).
  struct Failed {
    core::Error error;
  };

  std::variant<Event, Pending, Snapshot, Failed> value;
};

inline constexpr std::size_t kDisplayCapacity = 16;

class Display {
public:
  using Waiting = std::atomic<std::uint64_t>;

  // A display and the single receiving end of its queue.
  static std::pair<Display, core::async::QueueReceiver<Shown>> create();

  // Counts the item as waiting at once (so events read meanwhile queue behind it), then waits for
  // room; false when the show-events task has ended (see `stopped`). A plain function handing
  // back the queue's own wait: no coroutine frame of its own holds the item.
  boost::asio::awaitable<bool> queue(Shown item) const;
  // "the display's task has stopped"
  static core::Error stopped();

  // Items offered and not yet passed on to the owner.
  const std::shared_ptr<Waiting>& waiting() const { return waiting_; }

private:
  Display(core::async::QueueSender<Shown> shown, std::shared_ptr<Waiting> waiting)
      : shown_(std::move(shown)), waiting_(std::move(waiting)) {}

  core::async::QueueSender<Shown> shown_;
  std::shared_ptr<Waiting> waiting_;
};

} // namespace shared_client
