#pragma once
// How a run's supervisor waits for a live upgrade's pause among its other waits: the next
// request, or a wait that never completes once the queue closed, so that a closed queue does not
// end the supervisor's wait for its run.

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "apps/server/terminal_host/executions/pipe_handoff.h"
#include "core/async/cancellation.h"
#include "core/async/queue.h"

namespace terminal_host::executions {

inline boost::asio::awaitable<std::optional<PauseRequest>>
next_pause(core::async::QueueReceiver<PauseRequest> &pauses, bool open) {
  if (!open) {
    co_await core::async::CancellationToken().cancelled();
    co_return std::nullopt;
  }
  co_return co_await pauses.recv();
}

} // namespace terminal_host::executions
