#pragma once
// Runs one coroutine to its end on a private io_context, for tests and benchmarks that drive the
// host's asynchronous operations from a plain thread.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace terminal_host::test {

template <class T> T await(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(operation)); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

} // namespace terminal_host::test
