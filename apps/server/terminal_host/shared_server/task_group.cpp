#include "apps/server/terminal_host/shared_server/task_group.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <vector>

namespace terminal_host::shared_server {

namespace asio = boost::asio;

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { cancel_all(); }

void TaskGroup::spawn(const asio::any_io_executor &executor, asio::awaitable<void> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id;
  {
    std::lock_guard lock(state_->signal.mutex());
    id = state_->next++;
    state_->tasks.emplace(id, Task{executor, signal});
  }
  auto ended = [state = state_, id](std::exception_ptr) {
    Task task;
    {
      std::lock_guard lock(state->signal.mutex());
      auto it = state->tasks.find(id);
      task = std::move(it->second);
      state->tasks.erase(it);
    }
    state->signal.wake_all();
    // The spawn still holds the signal's slot while this handler runs; it goes only afterwards.
    asio::post(task.executor, [signal = std::move(task.signal)] {});
  };
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), std::move(ended)));
}

void TaskGroup::cancel_all() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(state_->signal.mutex());
    for (const auto &[id, task] : state_->tasks) tasks.push_back(task);
  }
  // A cancellation signal is emitted where its task runs, never beside it.
  for (auto &task : tasks) {
    asio::post(task.executor, [signal = task.signal] {
      signal->emit(asio::cancellation_type::terminal);
    });
  }
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->signal.mutex());
  return state_->tasks.size();
}

asio::awaitable<void> TaskGroup::joined() const {
  auto state = state_;
  // A wake only says "look again": one task of several ending wakes it too.
  const auto none = [&] { return state->tasks.empty(); };
  for (;;) {
    {
      std::lock_guard lock(state->signal.mutex());
      if (none()) co_return;
    }
    if (!co_await state->signal.wait_async(none)) co_return;
  }
}

} // namespace terminal_host::shared_server
