/*
 * Registers the stop signals on a heap-held signal set, so the waiter can be moved while its
 * registrations stay put, and `wait` awaits that same set.
 */
#include "apps/server/terminal_host/daemon/shutdown.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace terminal_host::daemon {

namespace asio = boost::asio;

core::Result<Shutdown> Shutdown::listen(const asio::any_io_executor &executor) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  for (const int number : {SIGINT, SIGTERM}) {
    boost::system::error_code error;
    signals->add(number, error);
    if (error) return core::Error::from_error_code(error);
  }
  return Shutdown(std::move(signals));
}

asio::awaitable<int> Shutdown::wait() {
  // A failed or cancelled wait arrives as a value, not an exception, and yields 0, which is no
  // signal's number.
  auto [error, number] = co_await signals_->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return error ? 0 : number;
}

} // namespace terminal_host::daemon
