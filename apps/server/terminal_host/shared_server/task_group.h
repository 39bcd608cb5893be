#pragma once
// A set of coroutines started together and ended together: the connection tasks of the accept
// loop, and the stream openings and tunnels of one connection. Each task runs on the executor it
// is given (a connection's strand); `cancel_all` cancels whatever each task awaits, and `joined`
// waits until every task has ended, however it ended.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/async/signal.h"

namespace terminal_host::shared_server {

class TaskGroup {
public:
  TaskGroup();
  TaskGroup(const TaskGroup &) = delete;
  TaskGroup &operator=(const TaskGroup &) = delete;
  // Cancels every task still running; they end on their own.
  ~TaskGroup();

  // Starts `task` on `executor`. A task that throws ends like any other.
  void spawn(const boost::asio::any_io_executor &executor, boost::asio::awaitable<void> task);
  void cancel_all();
  std::size_t running() const;
  // Completes once no task is running (at once when none is).
  boost::asio::awaitable<void> joined() const;

private:
  struct Task {
    boost::asio::any_io_executor executor;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };
  struct State {
    core::async::detail::Signal signal;
    std::map<std::uint64_t, Task> tasks;
    std::uint64_t next = 0;
  };
  std::shared_ptr<State> state_;
};

} // namespace terminal_host::shared_server
