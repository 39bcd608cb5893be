#include "apps/server/terminal_host/shared_server/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>
#include <vector>

#include "apps/server/terminal_host/shared_server/command_checks.h"
#include "apps/server/terminal_host/shared_server/wire.h"
#include "core/async/notify.h"
#include "core/events/connection_events.h"

namespace terminal_host::shared_server::tunnel {
namespace {

namespace asio = boost::asio;
namespace event = core::shared::event;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::chrono::seconds kConnectLimit{5};
constexpr std::size_t kBuffer = 65536;
// Below every other stream of the connection, so typing is never queued behind bulk bytes.
constexpr int kTunnelPriority = -1;

// The first loopback address of the target that answers, or the last failure's text.
asio::awaitable<std::variant<tcp::socket, std::string>>
connect_loopback(const std::vector<tcp::endpoint> &addresses) {
  const auto executor = co_await asio::this_coro::executor;
  std::string failure;
  for (const auto &address : addresses) {
    tcp::socket socket(executor);
    asio::steady_timer timer(executor, kConnectLimit);
    auto first =
        co_await (socket.async_connect(address, kTuple) || timer.async_wait(kTuple));
    if (first.index() == 1) {
      failure = "no answer";
      continue;
    }
    if (auto [error] = std::get<0>(first); error) {
      failure = error.message();
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
  }
  co_return failure;
}

// Client to program: the client's end of input shuts the program's input down.
asio::awaitable<core::Status> to_program(quic::Stream &stream, tcp::socket &socket) {
  std::vector<std::uint8_t> buffer(kBuffer);
  while (true) {
    auto read = co_await stream.read(buffer);
    if (!read.ok()) co_return std::move(read).error();
    const std::size_t count = *read;
    if (count == 0) {
      boost::system::error_code error;
      socket.shutdown(tcp::socket::shutdown_send, error);
      if (error) co_return core::Error::from_error_code(error);
      co_return core::ok();
    }
    auto [error, written] =
        co_await asio::async_write(socket, asio::buffer(buffer.data(), count), kTuple);
    if (error) co_return core::Error::from_error_code(error);
    if (written == 0) co_return core::Error("the tunnel's program took no bytes");
  }
}

// Program to client: the program's end of output finishes the stream.
asio::awaitable<core::Status> to_client(quic::Stream &stream, tcp::socket &socket) {
  std::vector<std::uint8_t> buffer(kBuffer);
  while (true) {
    auto [error, count] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (error == asio::error::eof) co_return co_await stream.finish();
    if (error) co_return core::Error::from_error_code(error);
    CO_TRY_AWAIT(stream.write(std::span<const std::uint8_t>(buffer.data(), count)));
  }
}

// One direction that, when it ends cleanly before the other, waits for the other: the tunnel ends
// when both directions are done or at the first failure of either.
asio::awaitable<core::Status> until_both(asio::awaitable<core::Status> direction, int &ended) {
  auto status = co_await std::move(direction);
  if (!status.ok() || ++ended == 2) co_return status;
  core::async::Notify never;
  co_await never.notified();
  co_return core::ok();
}

asio::awaitable<core::Status> refuse(quic::Stream &stream, std::string message) {
  const ServerEvent refusal(event::TunnelRefused{std::move(message)});
  CO_TRY_AWAIT(write_event(stream, refusal, false));
  co_return co_await stream.finish();
}

} // namespace

asio::awaitable<core::Status> serve(quic::Stream stream, core::shared::TunnelTarget target) {
  stream.set_priority(kTunnelPriority);
  const auto addresses = target.loopback_addresses();
  if (addresses.empty()) {
    co_return co_await refuse(
        stream, fmt::format("{} is not this host's own address; a tunnel reaches only its loopback",
                            target.host));
  }
  auto connected = co_await connect_loopback(addresses);
  if (auto *failure = std::get_if<std::string>(&connected)) {
    co_return co_await refuse(stream, fmt::format("nothing on the host answered on port {} ({})",
                                                  target.port, *failure));
  }
  auto &socket = std::get<tcp::socket>(connected);
  const ServerEvent opened(event::TunnelOpened{});
  CO_TRY_AWAIT(write_event(stream, opened, false));

  // Both directions at once; the first failure cuts the other.
  int ended = 0;
  auto inward = until_both(to_program(stream, socket), ended);
  auto outward = until_both(to_client(stream, socket), ended);
  auto first = co_await (std::move(inward) || std::move(outward));
  co_return std::visit([](auto &status) { return std::move(status); }, first);
}

} // namespace terminal_host::shared_server::tunnel

namespace terminal_host::shared_server {

// Only a stream of its own opens a tunnel: on a command stream it is refused at the door.
core::Status check(const core::shared::command::OpenTunnel &) {
  return core::Error("a tunnel opens on a stream of its own");
}

} // namespace terminal_host::shared_server
