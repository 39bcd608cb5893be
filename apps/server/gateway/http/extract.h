#pragma once
// Extractors: a request's JSON body and query string read into records of the JSON kit, refused
// with the answers every route shares:
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: {reason}"
//   400 "Failed to parse the request body as JSON: {detail}"
//   422 "Failed to deserialize the JSON body into the target type: {detail}"
//   400 "Failed to deserialize query string: {detail}"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "apps/server/gateway/http/message.h"
#include "core/json/json.h"

namespace gateway::http {

// The default limit of a request body: 2 MiB.
inline constexpr std::uint64_t kBodyLimit = 2 * 1024 * 1024;

// application/json, or any application type with the +json suffix, parameters allowed.
bool names_json(std::string_view content_type);

// The JSON text of a body that passed the content type, size and syntax checks, or the refusal.
boost::asio::awaitable<std::variant<std::string, Response>> json_text(Request &request,
                                                                      std::uint64_t limit);

// The refusal of JSON text that is well-formed but not the record asked for.
Response unreadable_json(const core::Error &error);

// The body as a `T`, or the answer refusing it.
template <class T>
boost::asio::awaitable<std::variant<T, Response>> json_body(Request &request,
                                                            std::uint64_t limit = kBodyLimit) {
  auto text = co_await json_text(request, limit);
  if (auto *refused = std::get_if<Response>(&text)) co_return std::move(*refused);
  auto parsed = core::json::parse<T>(std::get<std::string>(text));
  if (!parsed) co_return unreadable_json(parsed.error());
  co_return std::move(*parsed);
}

// The query's "name=value" pairs in order, decoded ("+" is a space), or the 400 answer.
std::variant<std::vector<std::pair<std::string, std::string>>, Response>
query_pairs(std::string_view query);

// One named key of a query record; other keys of the query are ignored.
struct QueryField {
  std::string_view key;
  std::optional<std::string> *target;
  bool required = false;
};
// Reads a query record: a key present with an empty value gives an empty text. None, or the
// 400 answer for a key given twice ("duplicate field `{key}`") or a required one missing
// ("missing field `{key}`").
std::optional<Response> read_query(std::string_view query,
                                   std::initializer_list<QueryField> fields);

} // namespace gateway::http
