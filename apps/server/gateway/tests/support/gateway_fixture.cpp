/*
 * Runs a real gateway on its own event loop and talks to it through a blocking HTTP client, so
 * that tests can be written as plain sequential code. Starting binds the server by running a
 * coroutine on the loop's threads while the caller waits; stopping works the same way. The client
 * keeps one connection, plain or TLS, and its read buffer from one request to the next. Around
 * these stand helpers for stub files, decompression, page tests run by Node and raw sockets from
 * many loopback addresses.
 */
#include "apps/server/gateway/tests/support/gateway_fixture.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "apps/server/terminal_host/process/child.h"
#include "apps/server/tests/support/fake_tools.h"

namespace gateway::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

} // namespace

unsigned mode_of(const std::filesystem::path &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  // Drops the file type and keeps the permission bits with setuid, setgid and sticky: 0100644
  // becomes 0644. Symbolic links are followed.
  return info.st_mode & 07777;
}

void write_stub_assets(const std::filesystem::path &folder) {
  std::filesystem::create_directories(folder);
  for (const char *name : {"index.html", "style.css", "bootstrap.js", "app.js", "app_bg.wasm"}) {
    std::ofstream(folder / name) << name << " of the stub workbench\n";
  }
}

web_server::WebConfig loopback_config(const std::filesystem::path &assets) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // Both listeners use port 0, so gateways running side by side get different ports; the real one
  // is read from the bound server.
  web_server::WebConfig config{.listen = {loopback, 0},
                               .also_listen = {},
                               .webtransport_listen = {loopback, 0},
                               .origins = {},
                               .assets = assets,
                               .tls = std::nullopt,
                               .token = core::auth::SecretToken(kToken),
                               .forge_folder = std::nullopt,
                               .max_clients = 32};
  return config;
}

// The work guard keeps run() from returning while nothing is queued; without it the threads could
// end before the first task arrives.
EventLoop::EventLoop() : work_(asio::make_work_guard(context_)) {
  for (int i = 0; i < 2; ++i)
    threads_.emplace_back([this] { context_.run(); });
}

EventLoop::~EventLoop() {
  work_.reset();
  // Stops without waiting for queued handlers, so work that must complete has to be run to its end
  // beforehand. The joins then come before the context is destroyed.
  context_.stop();
  for (auto &thread : threads_)
    thread.join();
}

core::Result<std::unique_ptr<Gateway>> Gateway::start(web_server::WebConfig config,
                                                      browser_hosts::BrowserHosts hosts) {
  std::unique_ptr<Gateway> gateway(new Gateway());
  auto bound = gateway->loop_.run(web_server::WebServer::bind(std::move(config), std::move(hosts)));
  // The unfinished gateway is dropped here with no server, so its destructor skips the shutdown
  // and just ends the loop.
  if (!bound) return std::move(bound).error();
  gateway->server_ = std::move(*bound);
  return gateway;
}

Gateway::~Gateway() {
  if (server_) (void)stop();
}

core::Status Gateway::stop() {
  // Taking the server out leaves server_ null, so the destructor does not shut down twice. From
  // here on port() and server() must not be used, nor stop() called again. The local owner
  // outlives the coroutine because run() blocks until it has finished.
  auto server = std::move(server_);
  return loop_.run([](web_server::WebServer &s) -> asio::awaitable<core::Status> {
    co_return co_await s.shutdown();
  }(*server));
}

std::string Answer::header(std::string_view name) const {
  for (const auto &[key, value] : headers) {
    if (same_ignoring_case(key, name)) return value;
  }
  return "";
}

bool Answer::has(std::string_view name) const {
  for (const auto &[key, value] : headers) {
    if (same_ignoring_case(key, name)) return true;
  }
  return false;
}

Client::Client(std::uint16_t port, bool tls, const std::string &from) : port_(port) {
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  // Port 0 fixes the source address and leaves the source port to the system.
  const tcp::endpoint source(asio::ip::make_address(from), 0);
  if (!tls) {
    plain_.emplace(context_, source);
    plain_->connect(server);
    return;
  }
  // Accepts any certificate, so a test's self-made one needs no trust setup.
  ssl_.set_verify_mode(asio::ssl::verify_none);
  // ALPN's wire form puts a length byte before each name: 2 for "h2", 8 for "http/1.1". The size
  // passed is 12, without the string's closing zero.
  static const unsigned char kProtocols[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(ssl_.native_handle(), kProtocols, sizeof kProtocols - 1);
  secure_.emplace(context_, ssl_);
  secure_->lowest_layer().open(source.protocol());
  secure_->lowest_layer().bind(source);
  secure_->lowest_layer().connect(server);
  secure_->handshake(asio::ssl::stream_base::client);
}

Client::~Client() = default;

// Needs a client opened with TLS. If the handshake agreed on no protocol, the size stays 0 and the
// result is empty.
std::string Client::alpn() {
  const unsigned char *data = nullptr;
  unsigned int size = 0;
  SSL_get0_alpn_selected(secure_->native_handle(), &data, &size);
  return std::string(reinterpret_cast<const char *>(data), size);
}

Answer Client::send(const Ask &ask) {
  http::request<http::string_body> request(http::string_to_verb(ask.method), ask.target, 11);
  bool host_given = false;
  for (const auto &[name, value] : ask.headers) {
    if (same_ignoring_case(name, "host")) {
      host_given = true;
      // The flag is already set, so an empty Host sends neither this header nor the default below.
      if (value.empty()) continue;
    }
    // insert() keeps repeated names as separate fields, where set() would replace the earlier one.
    request.insert(name, value);
  }
  if (!host_given) request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  request.body() = ask.body;
  request.prepare_payload();

  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a length but carries no body; without this the read would wait
  // for bytes that never come.
  if (ask.method == "HEAD") parser.skip(true);
  if (plain_) {
    http::write(*plain_, request);
    // Bytes read past this answer stay in buffer_ for the next send. A failed write or read
    // throws.
    http::read(*plain_, buffer_, parser);
  } else {
    http::write(*secure_, request);
    http::read(*secure_, buffer_, parser);
  }
  Answer answer;
  const auto &message = parser.get();
  answer.status = static_cast<int>(message.result_int());
  for (const auto &field : message) {
    answer.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  answer.body = message.body();
  return answer;
}

namespace {

std::string inflated(std::string_view member, int window_bits) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) throw std::runtime_error("inflateInit2");
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(member.data()));
  stream.avail_in = static_cast<uInt>(member.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  // Unpacks in 16 KiB pieces: 40000 bytes come out as 16384, 16384 and 7232. Truncated input ends
  // the loop too, as inflate reports an error once it can make no progress, and the check below
  // then throws. Bytes after the end of the first stream are ignored.
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef *>(chunk);
    stream.avail_out = sizeof chunk;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  // Released before the check so that the throw does not leak zlib's state.
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("inflate");
  return out;
}

} // namespace

void expect_node_tests_pass(const std::filesystem::path &node, const std::filesystem::path &folder,
                            const std::vector<std::string> &variables) {
  terminal_host::process::Command command;
  command.program = node;
  command.args = {"--test", folder.string()};
  command.environment = terminal_host::process::environment_without({"NODE_OPTIONS"});
  command.environment.insert(command.environment.end(), variables.begin(), variables.end());
  command.time_limit = std::chrono::minutes(5);
  command.output_limit = 1 << 20;
  command.error_limit = 1 << 16;
  auto ran = host_test::run_on_loop(terminal_host::process::run(std::move(command)));
  // ASSERT_TRUE returns from this function on failure, which keeps the lines below from reading a
  // missing result. The caller carries on.
  ASSERT_TRUE(ran) << ran.error().report();
  EXPECT_TRUE(ran->succeeded()) << ran->output << ran->errors;
  EXPECT_NE(ran->output.find("# fail 0"), std::string::npos) << ran->output;
  // Skipped tests do not make Node's run fail, so the exit status alone would not reveal them; the
  // summary line does.
  EXPECT_NE(ran->output.find("# skipped 0"), std::string::npos) << ran->output;
}

// 15 selects the 32 KiB window and the added 16 makes zlib expect a gzip header and trailer.
std::string gunzip(std::string_view member) { return inflated(member, 15 + 16); }
// A negative window size means raw deflate, with no header or checksum around the data.
std::string inflate_raw(std::string_view deflated) { return inflated(deflated, -15); }

int connect_from_loopback(std::uint32_t index, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000101u + index);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the usual reply of a non-blocking connect and counts as started. Other failures
  // close the descriptor here; on success the caller owns it and must close it.
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 &&
       errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace gateway::test
