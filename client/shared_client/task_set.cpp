#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "client/shared_client/tasks.h"

namespace shared_client {

namespace asio = boost::asio;

TaskSet::TaskSet(asio::any_io_executor executor)
    : TaskSet(std::move(executor), core::async::make_unbounded<Ended>()) {}

std::uint64_t TaskSet::spawn(Task task) {
  const std::uint64_t id = next_id_++;
  auto signal = std::make_shared<asio::cancellation_signal>();
  running_.emplace(id, signal);
  asio::co_spawn(executor_, std::move(task),
                 asio::bind_cancellation_slot(
                     signal->slot(), [tx = ended_tx_, id, signal](std::exception_ptr thrown,
                                                                 core::Status result) {
                       Ended ended{id, std::nullopt, {}};
                       if (thrown) {
                         try {
                           std::rethrow_exception(thrown);
                         } catch (const std::exception& e) {
                           ended.failure = e.what();
                         } catch (...) {
                           ended.failure = "unknown exception";
                         }
                       } else {
                         ended.result = std::move(result);
                       }
                       tx.try_send(std::move(ended));
                     }));
  return id;
}

asio::awaitable<TaskSet::Ended> TaskSet::next() {
  for (;;) {
    auto ended = co_await ended_rx_.recv();
    if (!ended) {
      // Cancelled while waiting: the caller raced this wait and has moved on.
      co_return Ended{};
    }
    if (running_.erase(ended->id) == 1) co_return std::move(*ended);
  }
}

asio::awaitable<void> TaskSet::abort_all() {
  for (auto& [id, signal] : running_) signal->emit(asio::cancellation_type::terminal);
  while (!running_.empty()) {
    auto ended = co_await ended_rx_.recv();
    if (!ended) co_return;
    running_.erase(ended->id);
  }
}

} // namespace shared_client
