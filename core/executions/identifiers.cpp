/*
 * Checks, mints and serialises the identifiers of a request and of a run. Text from outside goes
 * through parse, which rests on valid_id, before it becomes an identifier; generate builds a RunId
 * from new_id instead. The JSON readers parse into a local value and assign `out` last, so a
 * refused string leaves the caller's identifier as it was.
 */
#include "core/executions/identifiers.h"

#include <algorithm>

#include "core/text/escape.h"
#include "core/workspace/workspace_state.h"

namespace core::execution {

bool valid_id(std::string_view text, std::string_view prefix) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // The length is tested first, so the iterator past the prefix stays within the text. With "req_"
  // the text must have 4 + 32 = 36 bytes; an uppercase "A" is refused.
  return text.size() == prefix.size() + 32 && text.starts_with(prefix) &&
         std::all_of(text.begin() + prefix.size(), text.end(), hex);
}

Result<std::string> new_id(std::string_view prefix) {
  // A workspace id is the same thing: 16 random bytes as 32 lowercase hexadecimal digits.
  std::string digits = TRY(workspace::new_workspace_id());
  return std::string(prefix) + digits;
}

Result<RequestId> RequestId::parse(std::string_view text) {
  if (!valid_id(text, "req_")) {
    return Error("RequestId must be req_ followed by 32 lowercase hex digits");
  }
  RequestId id;
  id.text_ = std::string(text);
  return id;
}

Result<RunId> RunId::parse(std::string_view text) {
  if (!valid_id(text, "run_")) {
    return Error("RunId must be run_ followed by 32 lowercase hex digits");
  }
  RunId id;
  id.text_ = std::string(text);
  return id;
}

Result<RunId> RunId::generate() {
  RunId id;
  // Not passed through valid_id again: the form rests on new_id joining the prefix to 32 lowercase
  // digits.
  id.text_ = TRY(new_id("run_"));
  return id;
}

std::string RunId::debug_string() const { return "RunId(" + debug_quote(text_) + ")"; }

bool read_json(json::Reader& r, RequestId& out) {
  std::string_view text;
  if (!r.read_str(text)) return false;
  auto id = RequestId::parse(text);
  if (!id.ok()) {
    r.fail(id.error().message());
    r.place_failure();
    return false;
  }
  out = std::move(*id);
  return true;
}

void write_json(json::Writer& w, const RequestId& id) { w.string(id.text()); }

bool read_json(json::Reader& r, RunId& out) {
  std::string_view text;
  if (!r.read_str(text)) return false;
  auto id = RunId::parse(text);
  if (!id) return r.fail(id.error().message());
  out = std::move(*id);
  return true;
}

void write_json(json::Writer& w, const RunId& id) { w.string(id.text()); }

} // namespace core::execution
