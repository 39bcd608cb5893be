#pragma once
// Blocking steps of a hand-over (reading a peer, starting a process) run on a thread of their own
// and are awaited on the event loop, which keeps serving meanwhile.

#include <boost/asio/awaitable.hpp>

#include <thread>
#include <type_traits>
#include <utility>

#include "core/async/oneshot.h"

namespace terminal_host::live_upgrade {

template <class F> boost::asio::awaitable<std::invoke_result_t<F>> off_loop(F work) {
  using R = std::invoke_result_t<F>;
  auto [sender, receiver] = core::async::make_oneshot<R>();
  std::thread([work = std::move(work), sender = std::move(sender)]() mutable {
    sender.send(work());
  }).detach();
  auto result = co_await receiver.recv();
  co_return std::move(*result);
}

} // namespace terminal_host::live_upgrade
