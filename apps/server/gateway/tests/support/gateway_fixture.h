#pragma once
// A real gateway on 127.0.0.1 for tests, with a stub workbench folder, and a small keep-alive
// HTTP client to talk to it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/server/gateway/web_server/web_server.h"
#include "apps/server/tests/support/pty_helpers.h"

namespace gateway::test {

using terminal_host::test::TempFolder;

inline const std::string kToken(64, 'a');

// The five workbench files, each holding "{name} of the stub workbench\n".
void write_stub_assets(const std::filesystem::path &folder);

// The permission bits of a file or folder (0 when it cannot be examined).
unsigned mode_of(const std::filesystem::path &path);

// Settings for a gateway on ephemeral loopback ports over `assets`.
web_server::WebConfig loopback_config(const std::filesystem::path &assets);

// Runs an event loop on two threads for the life of the object.
class EventLoop {
public:
  EventLoop();
  ~EventLoop();
  boost::asio::io_context &context() { return context_; }
  // Runs the awaitable on the loop and waits for its result.
  template <class T> T run(boost::asio::awaitable<T> task);

private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// A bound gateway; shut down (and checked) by `stop`, or dropped at the end of the test.
class Gateway {
public:
  static core::Result<std::unique_ptr<Gateway>> start(web_server::WebConfig config,
                                                      browser_hosts::BrowserHosts hosts);
  ~Gateway();
  std::uint16_t port() const { return server_->local_addr().port; }
  web_server::WebServer &server() { return *server_; }
  core::Status stop();

private:
  EventLoop loop_;
  std::unique_ptr<web_server::WebServer> server_;
};

struct Answer {
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body{};

  // The first value of a header (names compared ignoring case), or "".
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

struct Ask {
  std::string method = "GET";
  std::string target = "/";
  // Host defaults to "127.0.0.1:{port}"; an empty value leaves Host out.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

// One keep-alive connection to 127.0.0.1:port, plain or TLS (ALPN "http/1.1" offered), from
// `from` (another loopback address stands for another peer).
class Client {
public:
  explicit Client(std::uint16_t port, bool tls = false, const std::string &from = "127.0.0.1");
  ~Client();
  Answer send(const Ask &ask);
  Answer get(std::string target) { return send({.target = std::move(target)}); }
  // The protocol the TLS handshake agreed on, "" without one.
  std::string alpn();

private:
  std::uint16_t port_;
  boost::asio::io_context context_;
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_client};
  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> secure_;
  boost::beast::flat_buffer buffer_;
};

// Gunzips one member (test check of the served bytes).
std::string gunzip(std::string_view member);
// Runs `node --test` over a folder of page tests, NODE_OPTIONS dropped and `variables`
// ("NAME=value") added, and checks that every test ran and passed.
void expect_node_tests_pass(const std::filesystem::path &node, const std::filesystem::path &folder,
                            const std::vector<std::string> &variables = {});

// Inflates a raw-deflate stream (a compressed browser frame's body).
std::string inflate_raw(std::string_view deflated);

// A non-blocking TCP connection, under way, to 127.0.0.1:`port` from the loopback address
// 127.0.1.1 + `index` (one address per member of a crowd); -1 when it could not be started.
int connect_from_loopback(std::uint32_t index, std::uint16_t port);

} // namespace gateway::test

#include <boost/asio/co_spawn.hpp>

#include <future>

template <class T> T gateway::test::EventLoop::run(boost::asio::awaitable<T> task) {
  // Spawned as a task without a result of its own: results need not have a default value.
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(
      context_,
      [](boost::asio::awaitable<T> task, std::promise<T> &out) -> boost::asio::awaitable<void> {
        out.set_value(co_await std::move(task));
      }(std::move(task), promise),
      [&promise](std::exception_ptr failure) {
        if (failure) promise.set_exception(failure);
      });
  return future.get();
}
