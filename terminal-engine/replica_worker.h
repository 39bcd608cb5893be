#pragma once
// ReplicaWorker: the native client's front to the threads that keep its replicas (replicas.h).
// Replaying checkpoints and rendering snapshots is blocking work, kept off the event loop: a
// small pool of dedicated threads ("ghostty-copy-N", at most 4), each owning one `Replicas`.
// Every terminal is routed to one thread for good (round robin in the order terminals are first
// seen), so its frames, inputs and view sizes are handled in order; requests are queued without
// waiting (32 per thread) and answered over one-shot channels.
//
//   auto worker = ReplicaWorker::create();                   // one per connection to a host
//   auto [tx, rx] = core::async::make_oneshot<core::Result<ServerEvent>>();
//   worker->dispatch(std::move(event), std::move(tx));       // Replica, Detached, Closed
//   auto answer = co_await rx.recv();                         // nullopt: the thread stopped
//   worker->send(id, ReplicaRequest{ReplicaRequest::Input{id, input, std::move(reply)}});
//   auto snapshots = co_await worker->set_theme(theme);
//
// A thread that ends (its idle maintenance failed) gives its terminals' routes and its share of
// the replica limits back: those terminals are routed afresh, to a new thread in its place.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/oneshot.h"
#include "core/error/result.h"
#include "core/events/server_event.h"
#include "terminal-engine/replicas.h"

namespace terminal_engine {

struct ReplicaRequest {
  struct SetTheme {
    TerminalTheme theme;
    core::async::OneshotSender<core::Result<std::vector<TerminalSnapshot>>> reply;
  };
  struct Event {
    std::unique_ptr<core::shared::ServerEvent> event;
    core::async::OneshotSender<core::Result<core::shared::ServerEvent>> reply;
  };
  struct Input {
    std::uint64_t terminal_id = 0;
    InputEvent event;
    core::async::OneshotSender<core::Result<Replicas::InputResult>> reply;
  };
  struct Forget {
    std::uint64_t terminal_id = 0;
    core::async::OneshotSender<bool> done;
  };
  struct SetViewSize {
    std::uint64_t terminal_id = 0;
    std::optional<TerminalSize> size;
    core::async::OneshotSender<core::Result<std::optional<TerminalSnapshot>>> reply;
  };

  std::variant<SetTheme, Event, Input, Forget, SetViewSize> value;
};

class ReplicaWorker {
public:
  // Makes the pool and starts thread 0.
  static core::Result<ReplicaWorker> create();

  // Queues a request on the terminal's thread without waiting: "Ghostty replica worker stopped
  // or full" when its queue holds 32 requests or the thread ended (the request is dropped, so its
  // reply reads as failed).
  core::Status send(std::uint64_t terminal_id, ReplicaRequest request);
  // Queues a host event on its terminal's thread: Replica, Detached and Closed only ("the event
  // changes no copy" for any other); Closed also ends the terminal's route.
  core::Status
  dispatch(core::shared::ServerEvent event,
           core::async::OneshotSender<core::Result<core::shared::ServerEvent>> reply);
  // Re-renders every replica of every thread with a new theme, in ascending terminal id; nothing
  // for the theme already set.
  boost::asio::awaitable<core::Result<std::vector<TerminalSnapshot>>>
  set_theme(TerminalTheme theme);

  // The most threads a worker starts: the processors available, at most 4.
  static std::size_t size();
  std::size_t threads_started() const;
  const LimitCounts& limits() const;

  struct Pool;

private:
  explicit ReplicaWorker(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

} // namespace terminal_engine
