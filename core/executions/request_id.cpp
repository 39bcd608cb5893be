/*
 * Accepts a client's request identifier only in its exact form and carries it to and from JSON.
 * Reading goes through parse, and parse through valid_id, so the rule stands in one place.
 */
#include "core/executions/request_id.h"

#include <algorithm>

namespace core::execution {

bool valid_id(std::string_view text, std::string_view prefix) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // The size test comes first and keeps the range handed to all_of valid for short text.
  return text.size() == prefix.size() + 32 && text.starts_with(prefix) &&
         std::all_of(text.begin() + prefix.size(), text.end(), hex);
}

Result<RequestId> RequestId::parse(std::string_view text) {
  if (!valid_id(text, "req_")) {
    return Error("RequestId must be req_ followed by 32 lowercase hex digits");
  }
  RequestId id;
  id.text_ = std::string(text);
  return id;
}

bool read_json(json::Reader& r, RequestId& out) {
  std::string_view text;
  if (!r.read_str(text)) return false;
  auto id = RequestId::parse(text);
  if (!id.ok()) {
    r.fail(id.error().message());
    r.place_failure();
    return false;
  }
  // Reached only after parse succeeded, so a failed read leaves `out` unchanged.
  out = std::move(*id);
  return true;
}

void write_json(json::Writer& w, const RequestId& id) { w.string(id.text()); }

} // namespace core::execution
