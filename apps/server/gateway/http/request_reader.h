#pragma once
// Reading HTTP/1.1 requests off a connection's bytes within fixed bounds: what is held unparsed
// at once (a header, a chunk's size line with its extensions, or the trailer) never exceeds
// `held_limit` bytes, and the header alone `header_limit`. Past a bound, or on bytes that are no
// HTTP, the request is refused with the answer's status and reason and the connection is to
// close. The parsing runs in the caller's task, not in a completion handler, so whatever the
// parser throws ends this request (refused), never the process.
//
// Where the parser would guess at a request's framing, the request is refused (400) instead, so
// that no party in front of the gateway can read its bytes differently: a Transfer-Encoding
// other than one field saying "chunked" (a coding list such as "chunked, identity", an unknown
// coding, or any Transfer-Encoding on HTTP/1.0), a header field folded over several lines, and
// a second Host field.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "apps/server/gateway/http/message.h"

namespace gateway::http {

inline constexpr std::size_t kHeaderLimit = 8192;
inline constexpr std::size_t kHeldLimit = 16384;

// Why a request cannot be read: its answer.
struct Refusal {
  Status status = Status::bad_request;
  std::string reason;
};

class RequestReader {
public:
  enum class Progress {
    more,    // the bytes held end within the request's header or body: receive more
    header,  // the header is whole (only while reading a header)
    done,    // the request is whole
    refused, // see `refusal`
  };

  explicit RequestReader(std::size_t header_limit = kHeaderLimit,
                         std::size_t held_limit = kHeldLimit);

  // Starts the next request on the bytes still held (those that followed the last request).
  void next_request();
  // Where received bytes go; empty once `held_limit` bytes are held unparsed.
  boost::asio::mutable_buffer space();
  void received(std::size_t bytes);
  std::size_t held() const { return buffer_.size(); }

  // Parses what is held: first up to the end of the header, then (once `read_body` was called)
  // to the end of the request.
  Progress parse();
  // Reads the body from now on, refusing one longer than `limit` bytes (413).
  void read_body(std::uint64_t limit);

  Message &message() { return parser_->get(); }
  bool header_done() const { return parser_->is_header_done(); }
  bool done() const { return parser_->is_done(); }
  std::optional<std::uint64_t> content_length() const;
  // Whether the request was refused, and how.
  bool refused() const { return !refusal_.reason.empty(); }
  const Refusal &refusal() const { return refusal_; }

private:
  Progress refuse(Status status, std::string reason);
  // The refusal of a whole header whose framing or Host is ambiguous, if it is.
  std::optional<Refusal> ambiguous_header();
  // Whether the bytes held begin the last chunk's trailer (past its size line).
  bool in_trailer() const;

  std::size_t header_limit_;
  boost::beast::flat_buffer buffer_;
  std::optional<beast_http::request_parser<beast_http::string_body>> parser_;
  bool body_ = false;
  Refusal refusal_;
};

} // namespace gateway::http
