#include "apps/server/gateway/http/request_reader.h"

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include <exception>
#include <string_view>

#include "core/text/fit_text.h"

namespace gateway::http {

namespace {

constexpr std::size_t kReceiveStep = 4096;
constexpr std::size_t kReasonLimit = 200;

// Whether header bytes the parser took hold an obsolete line folding: a line that begins with a
// space or a tab. The parser takes a header only in whole field lines (it looks past each line
// ending for a fold first), so a fold never straddles two takes.
bool folded(std::string_view taken) {
  for (std::size_t at = taken.find('\n'); at != std::string_view::npos && at + 1 < taken.size();
       at = taken.find('\n', at + 1)) {
    if (taken[at + 1] == ' ' || taken[at + 1] == '\t') return true;
  }
  return false;
}

} // namespace

RequestReader::RequestReader(std::size_t header_limit, std::size_t held_limit)
    : header_limit_(header_limit), buffer_(held_limit) {
  next_request();
}

void RequestReader::next_request() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(header_limit_));
  // No body is read until the request's handler asks, with its own limit.
  parser_->body_limit(boost::none);
  body_ = false;
  refusal_ = {};
}

boost::asio::mutable_buffer RequestReader::space() {
  const std::size_t room = buffer_.max_size() - buffer_.size();
  return buffer_.prepare(std::min(room, kReceiveStep));
}

void RequestReader::received(std::size_t bytes) { buffer_.commit(bytes); }

void RequestReader::read_body(std::uint64_t limit) {
  body_ = true;
  if (!parser_->is_done()) parser_->body_limit(limit);
}

std::optional<std::uint64_t> RequestReader::content_length() const {
  const auto length = parser_->content_length();
  return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

RequestReader::Progress RequestReader::parse() {
  if (refused()) return Progress::refused;
  for (bool stalled = false;;) {
    if (parser_->is_done()) return Progress::done;
    if (!body_ && parser_->is_header_done()) return Progress::header;
    boost::beast::error_code ec;
    std::size_t used = 0;
    const bool in_header = !parser_->is_header_done();
    try {
      used = parser_->put(buffer_.data(), ec);
    } catch (const std::exception &failure) {
      // Such as a field the message cannot hold: this request's fault, not the process's.
      return refuse(Status::bad_request,
                    "The request could not be read: " + core::fit_text(failure.what(), kReasonLimit));
    }
    if (in_header && (!ec || ec == beast_http::error::need_more)) {
      // The parser joins a folded line to the one before: refused before its value counts.
      if (folded({static_cast<const char *>(buffer_.data().data()), used})) {
        return refuse(Status::bad_request,
                      "A header field folded over several lines is not accepted.");
      }
      if (parser_->is_header_done()) {
        if (auto refusal = ambiguous_header()) {
          return refuse(refusal->status, std::move(refusal->reason));
        }
      }
    }
    buffer_.consume(used);
    if (ec == beast_http::error::need_more) {
      if (buffer_.size() < buffer_.max_size()) return Progress::more;
      if (!parser_->is_header_done()) {
        return refuse(Status::request_header_fields_too_large,
                      fmt::format("The request header is larger than {} bytes.", header_limit_));
      }
      if (in_trailer()) {
        return refuse(Status::request_header_fields_too_large,
                      fmt::format("The request trailer is larger than {} bytes.", buffer_.max_size()));
      }
      return refuse(Status::bad_request,
                    fmt::format("A chunk size line is longer than {} bytes.", buffer_.max_size()));
    }
    if (ec == beast_http::error::header_limit) {
      return refuse(Status::request_header_fields_too_large,
                    fmt::format("The request header is larger than {} bytes.", header_limit_));
    }
    if (ec == beast_http::error::body_limit) {
      return refuse(Status::payload_too_large, "length limit exceeded");
    }
    if (ec) return refuse(Status::bad_request, "The request could not be read: " + ec.message());
    if (used == 0) {
      // A step that changed only the parser's state comes before one that takes bytes; with
      // nothing held there is nothing to take.
      if (buffer_.size() == 0) return Progress::more;
      if (stalled) return refuse(Status::bad_request, "The request could not be read.");
      stalled = true;
    } else {
      stalled = false;
    }
  }
}

RequestReader::Progress RequestReader::refuse(Status status, std::string reason) {
  refusal_ = Refusal{status, std::move(reason)};
  return Progress::refused;
}

std::optional<Refusal> RequestReader::ambiguous_header() {
  const Message &message = parser_->get();
  // Two Host fields may each be read as the one by a different party; the guard judges one.
  if (message.count(Field::host) > 1) {
    return Refusal{Status::bad_request, "A request with more than one Host field is not accepted."};
  }
  const std::size_t codings = message.count(Field::transfer_encoding);
  if (codings == 0) return std::nullopt;
  // An HTTP/1.0 peer or proxy knows no transfer coding: its framing is the connection's end.
  if (message.version() < 11) {
    return Refusal{Status::bad_request,
                   "A Transfer-Encoding on an HTTP/1.0 request is not accepted."};
  }
  // The parser reads any list ending in "chunked" as chunked and any other as no body at all, so
  // that the body's bytes would be read as the next request.
  const auto coding = message.find(Field::transfer_encoding)->value();
  if (codings > 1 || !boost::beast::iequals(coding, "chunked")) {
    return Refusal{Status::bad_request,
                   "A Transfer-Encoding other than \"chunked\" alone is not accepted."};
  }
  return std::nullopt;
}

bool RequestReader::in_trailer() const {
  std::string_view held(static_cast<const char *>(buffer_.data().data()), buffer_.size());
  // The line ending of the chunk before stays held with the next size line.
  if (held.starts_with("\r\n")) held.remove_prefix(2);
  const std::size_t digits = held.find_first_not_of("0123456789abcdefABCDEF");
  if (digits == 0 || digits == std::string_view::npos) return false;
  if (held.substr(0, digits).find_first_not_of('0') != std::string_view::npos) return false;
  return held.find("\r\n", digits) != std::string_view::npos;
}

} // namespace gateway::http
