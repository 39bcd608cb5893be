#pragma once
// A small HTTP/1.1 server on 127.0.0.1 standing in for a service of another machine (GitHub's
// API, the account backend). Each connection is served on its own thread, keep-alive included;
// the handler sees every request and may block.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gateway::test {

struct FakeRequest {
  std::string method;
  std::string target;
  // Names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (lower-case name), or "" when absent.
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class FakeHttp {
public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  explicit FakeHttp(Handler handler);
  ~FakeHttp();
  FakeHttp(const FakeHttp&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string base() const;
  std::vector<FakeRequest> requests() const;

  struct State; // shared with the threads serving connections

private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

} // namespace gateway::test
