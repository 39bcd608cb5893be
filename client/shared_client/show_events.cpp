// The show-events task: the display's only consumer. It passes items on to the owner in order,
// waits where the replica worker is still applying an update, and asks the host once to resend a
// terminal whose local copy fell out of step.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <set>

#include "client/shared_client/tasks.h"
#include "core/events/event_checks.h"
#include "core/log/log.h"
#include "terminal-engine/checkpoint_encoder.h"

namespace shared_client {

namespace asio = boost::asio;
namespace event = core::shared::event;
using Clock = std::chrono::steady_clock;

namespace {
const core::log::Target kLog("shared_client::display");
}

core::Error worker_stopped() {
  return core::Error("the reply channel closed").context("Ghostty replica worker stopped");
}

// Must not wait for room: the command writer may itself be waiting for space in the display queue,
// which show_events alone frees, and the two would block each other. When the queue is full, a
// detached coroutine does the waiting.
void resync(const CommandSender& commands, std::uint64_t terminal,
            const asio::any_io_executor& executor) {
  ClientCommand command{core::shared::command::Resync{terminal}};
  if (commands.try_send(command) != core::async::SendStatus::Full) return;
  // The sender and command are passed as parameters, not captured, so they live in the coroutine's
  // frame after the lambda itself is gone.
  asio::co_spawn(
      executor,
      [](CommandSender commands, ClientCommand command) -> asio::awaitable<void> {
        (void)co_await commands.send(std::move(command));
      }(commands, std::move(command)),
      asio::detached);
}

Task show_events(core::async::QueueReceiver<Shown> shown,
                 std::shared_ptr<Display::Waiting> waiting, EventSender events,
                 CommandSender commands) {
  const auto executor = co_await asio::this_coro::executor;
  // Terminals already asked for and still without a fresh snapshot.
  std::set<std::uint64_t> resync_wanted;
  for (;;) {
    auto item = co_await shown.recv();
    if (!item) co_return core::ok();
    std::optional<ServerEvent> to_send;
    std::optional<core::async::OneshotSender<bool>> done;
    if (auto* e = std::get_if<Shown::Event>(&item->value)) {
      if (auto valid = core::shared::validate_event(e->event); !valid) co_return valid;
      to_send = std::move(e->event);
    } else if (auto* s = std::get_if<Shown::Snapshot>(&item->value)) {
      to_send = ServerEvent(event::Snapshot{std::move(s->snapshot)});
    } else if (auto* f = std::get_if<Shown::Failed>(&item->value)) {
      // Everything queued ahead has been passed on by now, so the error can become this task's
      // result.
      co_return std::move(f->error);
    } else {
      auto& pending = std::get<Shown::Pending>(item->value);
      done = std::move(pending.done);
      const auto start = Clock::now();
      // Waiting here holds back all later items, which keeps them behind this event.
      auto answer = co_await pending.result.recv();
      if (!answer) co_return worker_stopped();
      if (const auto took = Clock::now() - start; took >= std::chrono::seconds(1)) {
        kLog.warn("Showing a host's event waited over a second for its terminal's copy took={}ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
      }
      // A copy that needs a snapshot is not fatal: nothing goes to the owner for this item, but it
      // is still counted as done below. Other errors end the task.
      if (!*answer) {
        const auto* needs = answer->error().find<terminal_engine::NeedsSnapshot>();
        if (!needs) co_return std::move(*answer).error();
        // If terminal 7 fails three updates in a row, the first insert succeeds and sends a
        // resync, and the next two do nothing. A snapshot for 7 removes it, so a later failure
        // asks again.
        if (resync_wanted.insert(needs->terminal_id).second) {
          resync(commands, needs->terminal_id, executor);
        }
      } else {
        if (const auto* snapshot = std::get_if<event::Snapshot>(&(*answer)->value)) {
          resync_wanted.erase(snapshot->value.session_id);
        }
        if (auto valid = core::shared::validate_event(**answer); !valid) co_return valid;
        to_send = std::move(**answer);
      }
    }
    if (to_send && !co_await events.send(std::move(*to_send))) {
      co_return core::Error("the event queue is closed").context("display receiver stopped");
    }
    // Lowered after the send, not before: read_events would otherwise see zero and could put a
    // newer event in the owner's queue ahead of this one.
    waiting->fetch_sub(1);
    // Lets read_events go on after a detach or close. On an early return the sender is dropped
    // instead, and read_events wakes with nothing and ends.
    if (done) done->send(true);
  }
}

} // namespace shared_client
