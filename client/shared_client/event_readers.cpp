// The readers of the main stream: the plain reader hands checked events to the owner; with local
// replicas, read_events routes replica updates through the worker and keeps every event in order
// with the display's items.

#include <chrono>

#include "client/shared_client/tasks.h"
#include "client/shared_client/wire.h"
#include "core/events/event_checks.h"
#include "core/log/log.h"

namespace shared_client {

namespace asio = boost::asio;
namespace event = core::shared::event;
using Clock = std::chrono::steady_clock;

namespace {

const core::log::Target kLog("shared_client::events");

core::Error disconnected() {
  return core::Error("server disconnected; sessions remain on the server while it is running");
}

core::Error not_negotiated() { return core::Error("terminal attention was not negotiated"); }

core::Error receiver_stopped() {
  return core::Error("the event queue is closed").context("display receiver stopped");
}

// These events go through the replica worker and are shown as Shown::Pending. Of the three,
// Detached and Closed also make read_events stop reading until they have been shown.
bool changes_replica(const ServerEvent& e) {
  return std::holds_alternative<event::Replica>(e.value) ||
         std::holds_alternative<event::Detached>(e.value) ||
         std::holds_alternative<event::Closed>(e.value);
}

} // namespace

// Errors can be returned directly here: each event's send is awaited before the next read, so the
// owner's queue already holds everything that came before the failure.
Task read_plain_events(Stream stream, std::shared_ptr<tls::ReceiveWindow> window,
                       EventSender events, bool attention) {
  for (;;) {
    auto read = co_await read_event(*stream);
    if (!read) co_return std::move(read).error();
    // A successful read with nothing in it is the end of the host's stream, which on the main
    // stream counts as a failure.
    if (!*read) co_return disconnected();
    ServerEvent& e = **read;
    if (!attention && std::holds_alternative<event::TerminalAttention>(e.value)) {
      co_return not_negotiated();
    }
    // The window needs the event whole, so this comes before the send below moves it away.
    window->received(e);
    if (auto valid = core::shared::validate_event(e); !valid) co_return valid;
    if (!co_await events.send(std::move(e))) co_return receiver_stopped();
  }
}

Task read_events(Stream stream, ReplicaWorker worker, Display display, EventSender events,
                 std::shared_ptr<tls::ReceiveWindow> window, bool attention) {
  for (;;) {
    auto read = co_await read_event(*stream);
    // A read error, the end of the stream and an attention event that was not negotiated share one
    // way out, through the display queue.
    std::optional<core::Error> ended;
    if (!read) {
      ended = std::move(read).error();
    } else if (!*read) {
      ended = disconnected();
    } else if (!attention && std::holds_alternative<event::TerminalAttention>((**read).value)) {
      ended = not_negotiated();
    }
    if (ended) {
      // The end reaches the owner after everything read before it.
      Shown failed{Shown::Failed{std::move(*ended)}};
      (void)co_await display.queue(std::move(failed));
      // The error travels inside the queued item and show_events returns it as its own result.
      // Returning it here as well could end the session before the items ahead of it were shown.
      co_return core::ok();
    }
    ServerEvent e = std::move(**read);
    window->received(e);
    if (changes_replica(e)) {
      auto [result_tx, result_rx] = core::async::make_oneshot<core::Result<ServerEvent>>();
      std::optional<core::async::OneshotReceiver<bool>> shown;
      Shown::Pending pending{std::move(result_rx), std::nullopt};
      if (!std::holds_alternative<event::Replica>(e.value)) {
        auto [done_tx, done_rx] = core::async::make_oneshot<bool>();
        pending.done.emplace(std::move(done_tx));
        shown.emplace(std::move(done_rx));
      }
      const auto start = Clock::now();
      Shown item{std::move(pending)};
      // The item takes its place in the queue before the worker gets the event, so the order is
      // fixed however long the worker needs. If the display has stopped, this task ends without an
      // error and leaves the reason to show_events.
      if (!co_await display.queue(std::move(item))) co_return core::ok();
      if (const auto took = Clock::now() - start; took >= std::chrono::seconds(1)) {
        kLog.warn("The display took over a second to make room for the host's events took={}ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
      }
      if (auto sent = worker.dispatch(std::move(e), std::move(result_tx)); !sent) co_return sent;
      // Nothing read after a detach or close may reach the owner before it.
      if (shown && !co_await shown->recv()) co_return core::ok();
      continue;
    }
    // Zero means that no item is queued or still being passed on, because show_events lowers the
    // count after its own send. The event may then skip the display. With one snapshot waiting the
    // count is 1, and the event queues behind it instead.
    if (display.waiting()->load() == 0) {
      if (auto valid = core::shared::validate_event(e); !valid) co_return valid;
      if (!co_await events.send(std::move(e))) co_return receiver_stopped();
    } else {
      Shown item{Shown::Event{std::move(e)}};
      if (!co_await display.queue(std::move(item))) co_return core::ok();
    }
  }
}

} // namespace shared_client
