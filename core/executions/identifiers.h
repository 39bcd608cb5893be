#pragma once
// The two names of a managed run. A client chooses the request identifier ("req_" and 32
// lowercase hexadecimal digits), so that sending the same request again finds the run already
// filed instead of starting a second one; the host mints the run identifier ("run_" and 32 such
// digits) when it files a request for the first time. Both are checked wherever one enters the
// host, so no malformed identifier reaches a table, a file name or the receipt journal.

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error/result.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::execution {

// Whether `text` is `prefix` ("run_" or "req_") followed by exactly 32 of 0-9 and a-f.
bool valid_id(std::string_view text, std::string_view prefix);

// `prefix` and 16 bytes of the operating system's secure randomness as 32 lowercase hexadecimal
// digits. Error: "operating system randomness is unavailable". Uniqueness is the caller's check.
Result<std::string> new_id(std::string_view prefix);

class RequestId {
public:
  // "RequestId must be req_ followed by 32 lowercase hex digits" unless valid_id(text, "req_").
  static Result<RequestId> parse(std::string_view text);

  const std::string& text() const { return text_; }
  auto operator<=>(const RequestId&) const = default;

private:
  std::string text_;
};

class RunId {
public:
  // "RunId must be run_ followed by 32 lowercase hex digits" unless valid_id(text, "run_").
  static Result<RunId> parse(std::string_view text);
  // A new identifier from new_id("run_").
  static Result<RunId> generate();

  const std::string& text() const { return text_; }
  // The diagnostic form: RunId("run_…").
  std::string debug_string() const;
  auto operator<=>(const RunId&) const = default;

private:
  std::string text_;
};

// A JSON string of the identifier's form; any other string fails with parse's message, any other
// JSON type with the reader's invalid-type error.
bool read_json(json::Reader& r, RequestId& out);
void write_json(json::Writer& w, const RequestId& id);
bool read_json(json::Reader& r, RunId& out);
void write_json(json::Writer& w, const RunId& id);

} // namespace core::execution

template <> struct std::hash<core::execution::RequestId> {
  std::size_t operator()(const core::execution::RequestId& id) const noexcept {
    return std::hash<std::string>()(id.text());
  }
};

template <> struct std::hash<core::execution::RunId> {
  std::size_t operator()(const core::execution::RunId& id) const noexcept {
    return std::hash<std::string>()(id.text());
  }
};
