#pragma once
// The gateway's HTTP messages over Beast: a request as a handler sees it (the head, the path
// parameters the router matched, and a body read only when the handler asks for it) and a response
// whose body is one shared immutable buffer, so a served file is never copied per answer.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "apps/server/gateway/http/occupancy.h"

namespace gateway::http {

namespace beast_http = boost::beast::http;
using Status = beast_http::status;
using Verb = beast_http::verb;
using Field = beast_http::field;

// A response body that shares its bytes: handing a buffer to a response never copies it.
struct SharedBody {
  using value_type = std::shared_ptr<const std::string>;

  static std::uint64_t size(const value_type &body) { return body ? body->size() : 0; }

  class writer {
  public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const beast_http::header<isRequest, Fields> &, const value_type &body) : body_(body) {}

    void init(boost::beast::error_code &ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code &ec) {
      ec = {};
      if (sent_ || !body_ || body_->empty()) return boost::none;
      sent_ = true;
      return std::pair<const_buffers_type, bool>(boost::asio::buffer(body_->data(), body_->size()),
                                                 false);
    }

  private:
    const value_type &body_;
    bool sent_ = false;
  };
};

using Response = beast_http::response<SharedBody>;
using Message = beast_http::request<beast_http::string_body>;

// What reading a request body gave.
struct BodyRead {
  std::optional<std::string> bytes;
  bool too_large = false;
  // The transport's reason when the body could not be read.
  std::string error;
  // The answer a request whose body could not be read gets: 413 when too large, 431 for a
  // trailer past its bound, else 400.
  Status refusal = Status::bad_request;
};

// A connection handed over after a 101 answer: its stream, the request that asked for the switch,
// the answer (status and headers) the new protocol's handshake sends, and the connection's place
// in its listener. The place is busy when handed over; the new protocol marks it waiting while
// it waits on its peer, and must end soon once the place is closed (nothing ends it from outside).
struct Upgraded {
  std::variant<boost::asio::ip::tcp::socket *,
               boost::asio::ssl::stream<boost::asio::ip::tcp::socket> *>
      stream;
  const Message &request;
  const beast_http::response_header<> &answer;
  Occupancy::Slot &place;
};
// Runs with the connection once the handler's 101 has passed every layer; the connection ends
// when it returns.
using TakeOver = std::function<boost::asio::awaitable<void>(Upgraded)>;

struct Request {
  // The head (method, target, fields) as the connection parsed it.
  const Message &message;
  // Whether the request came over TLS.
  bool secure = false;
  // The address of the TCP peer that sent it (an IPv4-mapped IPv6 address as plain IPv4): what
  // the headers say about their origin is the peer's word, this is not.
  boost::asio::ip::address peer;
  // The decoded path parameters, in pattern order (set by the router).
  std::vector<std::string> params;
  // Reads the whole body, refusing one longer than `limit` bytes. Called at most once.
  std::function<boost::asio::awaitable<BodyRead>(std::uint64_t limit)> read_body;
  // Set by a handler that answers 101 Switching Protocols: who takes the connection over. The
  // handshake answer is then written by the new protocol, with the headers of the response.
  TakeOver take_over;
  // Says that the request carried a credential the host accepted (a live login session's
  // cookie): its connection's peer goes before strangers while the connection lasts and the
  // sign-in holds (`VouchedPeers`). None where no listener place stands behind the request.
  std::function<void(VouchedPeers::SignIn)> vouch;

  // The request target up to "?", and what follows it (empty without one).
  std::string_view path() const;
  std::string_view query() const;
  // The first value of a field, when present.
  std::optional<std::string_view> first(Field field) const;
};

// Answers with the given status and no body.
Response empty(Status status);
// "text/plain; charset=utf-8".
Response text(Status status, std::string body);
// "application/json" with the given, already written, JSON text.
Response json(Status status, std::string body);
// Any content type over shared bytes.
Response bytes(Status status, std::string_view content_type,
               std::shared_ptr<const std::string> body);

// Whether the text holds only visible ASCII and tabs, as header values the gateway reads must.
bool visible_ascii(std::string_view text);
// The text with its ASCII letters in lower case.
std::string ascii_lower(std::string_view text);

} // namespace gateway::http
