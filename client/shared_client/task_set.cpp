/*
 * Runs coroutines on one executor and keeps the end of each until the owner collects it. spawn
 * registers a cancellation signal under a fresh id, and the completion handler appends the end to
 * the shared finished state and notifies. take_ended removes an end together with its
 * registration, so a task counts as running until its end is taken.
 */
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "client/shared_client/tasks.h"

namespace shared_client {

namespace asio = boost::asio;

TaskSet::TaskSet(asio::any_io_executor executor) : executor_(std::move(executor)) {}

std::uint64_t TaskSet::spawn(Task task) {
  const std::uint64_t id = next_id_++;
  auto signal = std::make_shared<asio::cancellation_signal>();
  running_.emplace(id, signal);
  // The handler holds its own references to the finished state and the signal, so it can still run
  // after the set is gone. It leaves running_ alone, which keeps the loop in abort_all valid while
  // signals are emitted.
  asio::co_spawn(executor_, std::move(task),
                 asio::bind_cancellation_slot(
                     signal->slot(), [finished = finished_, id, signal](std::exception_ptr thrown,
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
                       {
                         std::lock_guard lock(finished->mutex);
                         finished->ends.push_back(std::move(ended));
                       }
                       finished->notify.notify_one();
                     }));
  return id;
}

asio::awaitable<void> TaskSet::any_ended() {
  for (;;) {
    {
      std::lock_guard lock(finished_->mutex);
      if (!finished_->ends.empty()) co_return;
    }
    // Cancelled: the caller raced this wait and has moved on; the ends stay for take_ended.
    if (!co_await finished_->notify.notified()) co_return;
  }
}

std::optional<TaskSet::Ended> TaskSet::take_ended() {
  std::lock_guard lock(finished_->mutex);
  while (!finished_->ends.empty()) {
    Ended ended = std::move(finished_->ends.front());
    finished_->ends.pop_front();
    if (running_.erase(ended.id) == 1) return ended;
  }
  return std::nullopt;
}

asio::awaitable<void> TaskSet::abort_all() {
  for (auto& [id, signal] : running_) signal->emit(asio::cancellation_type::terminal);
  while (!running_.empty()) {
    // Emitting only asks a task to stop. Its registration goes when its end is taken here, and the
    // result or failure is dropped.
    while (take_ended()) {
    }
    if (running_.empty()) break;
    if (!co_await finished_->notify.notified()) co_return;
  }
}

} // namespace shared_client
