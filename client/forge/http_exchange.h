#pragma once
// One HTTP exchange over libcurl, blocking the calling thread: the forge access and the account
// backend client both go through here. Error statuses are ordinary replies; the body is held
// whole up to a limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace forge::http {

// Connections, name lookups and TLS sessions kept between exchanges of every thread, so asks
// to the same API reuse their connections. Made on first use, kept for the process.
class Agent {
public:
  static Agent& shared();
  void* handle() const { return share_; }

private:
  Agent();
  void* share_ = nullptr;
};

struct Call {
  std::string_view method = "GET"; // GET, POST, PUT or PATCH
  std::string url;
  // "Name: value" lines, sent in this order.
  std::vector<std::string> headers;
  // Sent as a bearer credential that libcurl gives only to the host and port first asked, never
  // to another one a redirect leads to.
  std::optional<std::string> bearer;
  std::optional<std::string> body; // POST, PUT and PATCH send one, empty when none
  std::chrono::milliseconds time_limit{20000}; // the whole exchange
  bool follow_redirects = false;
  std::size_t body_limit = 0;
  Agent* agent = nullptr; // none: a connection of this exchange alone
};

struct Reply {
  std::uint16_t status = 0;
  // Names in lower case, values as received, of the final reply only.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, by its lower-case name.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Outcome {
  std::optional<Reply> reply;
  bool too_large = false; // the body passed the limit
  std::string error;      // when there is no reply: libcurl's text for what went wrong
  // The reply's status had arrived when the exchange failed (its body could not be read).
  bool answered = false;
  // That status (0 when none had arrived).
  std::uint16_t status = 0;
};

Outcome exchange(const Call& call);

// "404 Not Found": the status and its standard reason phrase, when there is one.
std::string status_line(std::uint16_t status);

} // namespace forge::http
