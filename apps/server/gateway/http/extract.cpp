/*
 * Turns a request's body and query string into checked text or a refusal answer that the caller
 * sends as it stands. A JSON body passes the gates in `json_text` in order: content type, size, a
 * complete read, syntax. `unreadable_json` covers the later step, where well-formed text does not
 * fit the record. For queries, `query_pairs` splits and decodes, and `read_query` distributes the
 * pairs over the caller's fields.
 */
#include "apps/server/gateway/http/extract.h"

#include <fmt/format.h>

#include "apps/server/gateway/http/router.h"
#include "core/text/trim.h"

namespace gateway::http {
namespace {

namespace asio = boost::asio;

} // namespace

bool names_json(std::string_view content_type) {
  // Parameters are cut off and case is folded first, so "Application/Problem+JSON; charset=utf-8"
  // is compared as "application/problem+json" and accepted by its suffix.
  const std::string media =
      ascii_lower(core::text::trim_blanks(content_type.substr(0, content_type.find(';'))));
  if (media == "application/json") return true;
  return media.starts_with("application/") && media.ends_with("+json");
}

asio::awaitable<std::variant<std::string, Response>> json_text(Request &request,
                                                               std::uint64_t limit) {
  // Checked before the body is read, so a request of the wrong type is refused without buffering
  // its body.
  const auto content_type = request.first(Field::content_type);
  if (!content_type || !names_json(*content_type)) {
    co_return text(Status::unsupported_media_type,
                   "Expected request with `Content-Type: application/json`");
  }
  BodyRead body = co_await request.read_body(limit);
  if (body.too_large) {
    co_return text(Status::payload_too_large,
                   "Failed to buffer the request body: length limit exceeded");
  }
  if (!body.bytes) {
    co_return text(body.refusal, "Failed to buffer the request body: " + body.error);
  }
  // This pass only checks syntax and builds nothing, which keeps malformed text (400) apart from a
  // well-formed value of the wrong shape (422).
  core::json::Reader syntax(*body.bytes);
  if (!(syntax.skip() && syntax.finish())) {
    co_return text(Status::bad_request,
                   "Failed to parse the request body as JSON: " + syntax.error().text());
  }
  co_return std::move(*body.bytes);
}

Response unreadable_json(const core::Error &error) {
  return text(Status::unprocessable_entity,
              "Failed to deserialize the JSON body into the target type: " + error.message());
}

std::variant<std::vector<std::pair<std::string, std::string>>, Response>
query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Without a further "&" the rest is consumed whole; `npos + 1` would wrap to 0, remove nothing
    // and loop forever.
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" separates, and decoding follows the split: "a=b=c" gives "b=c", and an
    // encoded "%26" stays inside its value. A piece without "=" gets an empty value.
    const std::size_t eq = piece.find('=');
    auto name = percent_decoded(piece.substr(0, eq), true);
    auto value = percent_decoded(
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!name || !value) {
      return text(Status::bad_request,
                  "Failed to deserialize query string: invalid percent-encoding or UTF-8");
    }
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

std::optional<Response> read_query(std::string_view query,
                                   std::initializer_list<QueryField> fields) {
  auto pairs = query_pairs(query);
  if (auto *refused = std::get_if<Response>(&pairs)) return std::move(*refused);
  // Cleared first, so that a target holding a value below means this query already gave that key.
  // After a refusal some targets may stay filled.
  for (const QueryField &field : fields)
    field.target->reset();
  for (auto &[name, value] : std::get<0>(pairs)) {
    for (const QueryField &field : fields) {
      if (field.key != name) continue;
      if (field.target->has_value()) {
        return text(Status::bad_request,
                    fmt::format("Failed to deserialize query string: duplicate field `{}`", name));
      }
      *field.target = std::move(value);
    }
  }
  for (const QueryField &field : fields) {
    if (field.required && !field.target->has_value()) {
      return text(Status::bad_request,
                  fmt::format("Failed to deserialize query string: missing field `{}`", field.key));
    }
  }
  return std::nullopt;
}

} // namespace gateway::http
