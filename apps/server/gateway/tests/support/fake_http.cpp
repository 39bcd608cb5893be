/*
 * Answers HTTP requests on a loopback port with whatever the test's handler returns, and records
 * them for later inspection. One thread accepts connections and starts a serving thread for each,
 * which loops over requests until the peer closes, an error occurs or keep-alive ends. These
 * threads and the owning object share one state block, whose mutex guards the lists and the stop
 * flag. Destruction must first unblock the threads, then join the acceptor, then the connections.
 */
#include "apps/server/gateway/tests/support/fake_http.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace gateway::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The handler is set before a thread starts and is later called without the mutex, so a handler
// used over several connections must cope with parallel calls. The context stands before the
// acceptor and sockets so that it is destroyed after them.
struct FakeHttp::State {
  Handler handler;
  asio::io_context context;
  tcp::acceptor acceptor{context};
  mutable std::mutex mutex;
  std::vector<FakeRequest> requests;
  std::vector<std::thread> connections;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  bool stopping = false;
};

std::string FakeRequest::header(const std::string& name) const {
  // Compares exactly: serve() stores names in lower case, so asking for "Content-Type" finds
  // nothing.
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return "";
}

bool FakeRequest::has(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return true;
  return false;
}

namespace {

void serve(const std::shared_ptr<FakeHttp::State>& state, std::shared_ptr<tcp::socket> socket);

} // namespace

FakeHttp::FakeHttp(Handler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  // Port 0 lets the system pick a free port, which is read back once bound. Listening starts
  // before the constructor returns, so a client can connect right away.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  acceptor_ = std::thread([state = state_] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(state->context);
      boost::system::error_code ec;
      state->acceptor.accept(*socket, ec);
      std::lock_guard lock(state->mutex);
      // Checked under the lock that the destructor sets the flag under, so no socket or thread is
      // added after it has shut down the recorded ones.
      if (ec || state->stopping) return;
      state->sockets.push_back(socket);
      state->connections.emplace_back([state, socket] { serve(state, socket); });
    }
  });
}

FakeHttp::~FakeHttp() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    boost::system::error_code ec;
    // Ends the reads that serving threads are blocked in. A socket whose peer has already gone
    // gives an error, which is ignored.
    for (auto& s : state_->sockets)
      s->shutdown(tcp::socket::shutdown_both, ec);
  }
  // Wakes the blocked accept.
  {
    tcp::socket poke(state_->context);
    boost::system::error_code ec;
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  // After this join the list of connection threads can no longer grow.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(state_->mutex);
    // The threads are joined without the mutex, because serve() may still need it to record a
    // request; holding it here could deadlock. A handler that is blocking must return before the
    // join can finish.
    connections.swap(state_->connections);
  }
  for (auto& t : connections)
    t.join();
}

std::string FakeHttp::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<FakeRequest> FakeHttp::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

namespace {

void serve(const std::shared_ptr<FakeHttp::State>& state, std::shared_ptr<tcp::socket> socket) {
  // Lives across requests because a read may take in bytes of the next one. The parser is made
  // anew per message.
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    bhttp::read(*socket, buffer, parser, ec);
    if (ec) return;
    const auto& message = parser.get();
    FakeRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      std::string name(field.name_string());
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      request.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    request.body = message.body();
    {
      // Recorded before the handler runs, so a test can see a request whose handler is still
      // blocking. The lock ends here to leave other connections free meanwhile.
      std::lock_guard lock(state->mutex);
      state->requests.push_back(request);
    }
    const FakeResponse answer = state->handler(request);
    bhttp::response<bhttp::string_body> response(static_cast<bhttp::status>(answer.status), 11);
    for (const auto& [name, value] : answer.headers)
      response.set(name, value);
    response.body() = answer.body;
    // Derives Content-Length from the body, so it must follow the body's assignment.
    response.prepare_payload();
    response.keep_alive(message.keep_alive());
    bhttp::write(*socket, response, ec);
    if (ec || !message.keep_alive()) return;
  }
}

} // namespace
} // namespace gateway::test
