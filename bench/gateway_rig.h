#pragma once
// A browser gateway listening on 127.0.0.1 (HTTP, its WebSocket routes and WebTransport), run on a
// loop of two threads of its own, for the benchmarks that go through it; shut down in order at its
// drop.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apps/server/gateway/web_server/web_server.h"

namespace bench {

class GatewayRig {
public:
  // The gateway's token: what a browser's HELLO carries.
  static inline const std::string kToken = std::string(64, 'a');

  GatewayRig(std::filesystem::path assets, gateway::browser_hosts::BrowserHosts hosts) {
    namespace asio = boost::asio;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    gateway::web_server::WebConfig config{.listen = {loopback, 0},
                                          .also_listen = {},
                                          .webtransport_listen = {loopback, 0},
                                          .origins = {},
                                          .assets = std::move(assets),
                                          .tls = std::nullopt,
                                          .token = core::auth::SecretToken(kToken),
                                          .forge_folder = std::nullopt,
                                          .max_clients = 64};
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { context_.run(); });
    // Spawned as a task without a result of its own: a result need not have a default value.
    std::promise<void> bound;
    asio::co_spawn(
        context_,
        [](gateway::web_server::WebConfig config, gateway::browser_hosts::BrowserHosts hosts,
           std::unique_ptr<gateway::web_server::WebServer> &out) -> asio::awaitable<void> {
          auto server =
              co_await gateway::web_server::WebServer::bind(std::move(config), std::move(hosts));
          if (!server) throw std::runtime_error(server.error().report());
          out = std::move(*server);
        }(std::move(config), std::move(hosts), server_),
        [&bound](std::exception_ptr failure) {
          if (failure)
            bound.set_exception(failure);
          else
            bound.set_value();
        });
    bound.get_future().get();
  }

  ~GatewayRig() {
    namespace asio = boost::asio;
    auto server = std::move(server_);
    (void)asio::co_spawn(
        context_,
        [](gateway::web_server::WebServer &s) -> asio::awaitable<core::Status> {
          co_return co_await s.shutdown();
        }(*server),
        asio::use_future)
        .get();
    server.reset();
    work_.reset();
    context_.stop();
    for (auto &thread : threads_)
      thread.join();
  }

  std::uint16_t port() const { return server_->local_addr().port; }
  // The WebTransport endpoint's port and the certificate (DER) a client trusts there.
  std::uint16_t webtransport_port() const { return server_->transport().local_addr().port; }
  const std::string &webtransport_certificate() const {
    return server_->transport().certificate_der();
  }

private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(context_);
  std::vector<std::thread> threads_;
  std::unique_ptr<gateway::web_server::WebServer> server_;
};

} // namespace bench
