/*
 * Reads parts of a request's head and builds the responses handlers return. The request accessors
 * return views into `message` without copying, so they are valid only while it lives unchanged.
 * `text` and `json` wrap their string in a shared buffer and go through `bytes`.
 */
#include "apps/server/gateway/http/message.h"

namespace gateway::http {

std::string_view Request::path() const {
  const std::string_view target(message.target().data(), message.target().size());
  return target.substr(0, target.find('?'));
}

std::string_view Request::query() const {
  const std::string_view target(message.target().data(), message.target().size());
  // The first "?" divides the target, so "/a?b=1?c" has the path "/a" and the query "b=1?c".
  const std::size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

std::optional<std::string_view> Request::first(Field field) const {
  const auto found = message.find(field);
  if (found == message.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

Response empty(Status status) {
  // 11 is Beast's notation for HTTP/1.1. The body stays a null pointer, which `SharedBody` counts
  // as zero bytes.
  Response response(status, 11);
  return response;
}

Response bytes(Status status, std::string_view content_type,
               std::shared_ptr<const std::string> body) {
  Response response(status, 11);
  response.set(Field::content_type, content_type);
  response.body() = std::move(body);
  return response;
}

Response text(Status status, std::string body) {
  return bytes(status, "text/plain; charset=utf-8",
               std::make_shared<const std::string>(std::move(body)));
}

Response json(Status status, std::string body) {
  return bytes(status, "application/json", std::make_shared<const std::string>(std::move(body)));
}

bool visible_ascii(std::string_view text) {
  for (const char c : text) {
    // Where `char` is signed, bytes from 0x80 up would be negative without the cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

} // namespace gateway::http
