#pragma once
// The name a client gives one run request: "req_" and 32 lowercase hexadecimal digits. A client
// that sends the same request again finds the run already filed under it instead of starting a
// second one.

#include <string>
#include <string_view>

#include "core/error/result.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::execution {

// Whether `text` is `prefix` ("run_" or "req_") followed by exactly 32 of 0-9 and a-f.
bool valid_id(std::string_view text, std::string_view prefix);

class RequestId {
public:
  // "RequestId must be req_ followed by 32 lowercase hex digits" unless valid_id(text, "req_").
  static Result<RequestId> parse(std::string_view text);

  const std::string& text() const { return text_; }
  auto operator<=>(const RequestId&) const = default;

private:
  std::string text_;
};

// A JSON string of the identifier's form; any other string fails with parse's message.
bool read_json(json::Reader& r, RequestId& out);
void write_json(json::Writer& w, const RequestId& id);

} // namespace core::execution
