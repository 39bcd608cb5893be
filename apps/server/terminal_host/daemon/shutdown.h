#pragma once
// The stop-signal waiter: SIGINT and SIGTERM, listened to through the event loop.
//
// Once made, the listeners stay registered until the waiter is dropped: a signal that arrives
// while nobody waits completes the next wait at once, and a further signal during the stop has
// no effect (the waiter is kept until the stop is over).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include <memory>

#include "core/error/result.h"

namespace terminal_host::daemon {

class Shutdown {
public:
  // Registers SIGINT, then SIGTERM. Error: the system's, when a listener cannot be registered.
  static core::Result<Shutdown> listen(const boost::asio::any_io_executor &executor);

  // Completes at the first SIGINT or SIGTERM since `listen`; yields the signal number.
  boost::asio::awaitable<int> wait();

private:
  explicit Shutdown(std::unique_ptr<boost::asio::signal_set> signals)
      : signals_(std::move(signals)) {}

  std::unique_ptr<boost::asio::signal_set> signals_;
};

} // namespace terminal_host::daemon
