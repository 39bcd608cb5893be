#pragma once
// How a run's supervisor waits for a live upgrade's pause among its other waits: the next
// request unless one of the others comes first, then only the others once the queue closed (a
// closed queue does not end the supervisor's wait for its run). A request taken is never dropped
// for another wait that won meanwhile: its asker would wait out its bound for an answer.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "apps/server/terminal_host/executions/pipe_handoff.h"
#include "core/async/queue.h"
#include "core/async/recv_unless.h"

namespace terminal_host::executions {

// Index 0: the request; index 1: what the other waits gave (`others()` starts them, capturing
// only references). `open` turns false once the queue closed.
template <class Others,
          class Got = std::variant<PauseRequest, typename core::async::detail::Awaited<
                                                     std::invoke_result_t<Others &>>::type>>
boost::asio::awaitable<Got> next_pause_unless(core::async::QueueReceiver<PauseRequest> &pauses,
                                              bool &open, Others others) {
  if (open) {
    auto got = co_await core::async::recv_unless(pauses, others);
    if (got.index() == 1) co_return Got(std::in_place_index<1>, std::get<1>(std::move(got)));
    if (auto &request = std::get<0>(got))
      co_return Got(std::in_place_index<0>, std::move(*request));
    open = false;
  }
  auto waiting = others();
  if constexpr (std::is_void_v<typename decltype(waiting)::value_type>) {
    co_await std::move(waiting);
    co_return Got(std::in_place_index<1>);
  } else {
    co_return Got(std::in_place_index<1>, co_await std::move(waiting));
  }
}

} // namespace terminal_host::executions
