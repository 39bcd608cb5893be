// The browser gateway's request rate over loopback: GET /api/config (a small JSON answer through
// the guard) and a 1 MiB workbench file answered gzipped (compressed once, then shared), each
// with 32 concurrent keep-alive clients, one blocking client per thread. The gateway runs on an
// io_context with two threads.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/gateway_rig.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr int kClients = 32;
constexpr int kRequestsPerClient = 50;
constexpr std::size_t kAssetBytes = 1024 * 1024;

// A gateway over a workbench folder whose app.js is 1 MiB of script-like text.
class Gateway {
public:
  Gateway() {
    std::string folder = (std::filesystem::temp_directory_path() / "gateway-bench-XXXXXX").string();
    if (!mkdtemp(folder.data())) throw std::runtime_error("temporary folder");
    folder_ = folder;
    for (const char *name : {"index.html", "style.css", "bootstrap.js", "app_bg.wasm"}) {
      std::ofstream(folder_ / name) << name;
    }
    std::mt19937 random(7);
    std::string script;
    const char *words[] = {"const ", "let ",  "function ", "return ", "await ", "x",
                           "y",      "(",     ")",         "{\n",     "}\n",    ";\n",
                           " = ",    "frame", "session",   "0x",      "1",      "2"};
    while (script.size() < kAssetBytes)
      script += words[random() % std::size(words)];
    script.resize(kAssetBytes);
    std::ofstream(folder_ / "app.js") << script;

    rig_ = std::make_unique<bench::GatewayRig>(folder_, gateway::browser_hosts::BrowserHosts{});
  }

  ~Gateway() {
    rig_.reset();
    std::filesystem::remove_all(folder_);
  }

  std::uint16_t port() const { return rig_->port(); }

private:
  std::filesystem::path folder_;
  std::unique_ptr<bench::GatewayRig> rig_;
};

// Each of the clients sends its requests over its own connection; the bytes of the bodies read.
std::size_t run_clients(std::uint16_t port, const http::request<http::string_body> &request) {
  std::vector<std::thread> clients;
  std::vector<std::size_t> bytes(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      asio::io_context context;
      tcp::socket socket(context);
      socket.connect({asio::ip::make_address("127.0.0.1"), port});
      beast::flat_buffer buffer;
      for (int i = 0; i < kRequestsPerClient; ++i) {
        http::write(socket, request);
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        http::read(socket, buffer, parser);
        if (parser.get().result() != http::status::ok) throw std::runtime_error("not 200");
        bytes[c] += parser.get().body().size();
      }
    });
  }
  for (auto &client : clients)
    client.join();
  std::size_t total = 0;
  for (const std::size_t b : bytes)
    total += b;
  return total;
}

void run(benchmark::State &state, const char *target, bool gzip) {
  Gateway gateway;
  http::request<http::string_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(gateway.port()));
  if (gzip) request.set(http::field::accept_encoding, "gzip, deflate, br");
  request.prepare_payload();
  run_clients(gateway.port(), request); // warm: connections' code paths, the gzip copy
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes += run_clients(gateway.port(), request);
  const double requests = double(state.iterations()) * kClients * kRequestsPerClient;
  state.counters["requests_per_second"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
  state.counters["body_bytes_per_second"] =
      benchmark::Counter(double(bytes), benchmark::Counter::kIsRate);
}

void BM_GatewayConfig(benchmark::State &state) { run(state, "/api/config", false); }
void BM_GatewayGzippedAsset(benchmark::State &state) { run(state, "/app.js", true); }

} // namespace

BENCHMARK(BM_GatewayConfig)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatewayGzippedAsset)->Unit(benchmark::kMillisecond)->UseRealTime();
