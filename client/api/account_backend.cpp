/*
 * Asks the account backend for a forge token with a single POST and turns every way the exchange
 * can end into a token or a worded error. The result is sorted in order: a status whose body could
 * not be read, no answer at all, a success to parse, then a refusal. The JSON readers fill plain
 * structs, and parse failures travel back as core errors with context added.
 */
#include "client/api/account_backend.h"

#include <fmt/format.h>

#include "client/forge/http_exchange.h"
#include "core/json/json.h"

namespace api {
namespace {

namespace json = core::json;

// 10,485,760 bytes; the same number is printed when an answer exceeds it.
constexpr std::size_t kBodyLimit = 10 * 1024 * 1024;

struct FailureDetail {
  std::string code;
  std::string message;
};
// The nesting follows the wire form {"error": {"code": ..., "message": ...}}, which is why two
// structs are needed.
struct Failure {
  FailureDetail error;
};

bool read_json(json::Reader& r, FailureDetail& v) {
  return r.read_struct("FailureDetail",
                       {json::field("code", v.code), json::field("message", v.message)});
}
bool read_json(json::Reader& r, Failure& v) {
  return r.read_struct("Failure", {json::field("error", v.error)});
}

} // namespace

bool read_json(core::json::Reader& r, ForgeToken& v) {
  return r.read_struct("ForgeToken", {core::json::field("access_token", v.access_token),
                                      core::json::field("expires_at", v.expires_at)});
}

core::Result<ForgeToken> Api::forge_token(core::forge::Forge forge) const {
  forge::http::Call call;
  call.method = "POST";
  call.url = fmt::format("{}/v1/forge-connections/{}/token", base, core::forge::forge_name(forge));
  call.bearer = token;
  call.body = std::string();
  call.time_limit = std::chrono::seconds(10);
  call.follow_redirects = true;
  call.body_limit = kBodyLimit;
  auto outcome = forge::http::exchange(call);
  // This test must come before the plain check for a missing reply, which would otherwise report a
  // backend that did answer as unreachable.
  if (!outcome.reply && outcome.answered) {
    // The status came but its body could not be read: a success is an answer that cannot be
    // read, any other status is told by its line, as when its body is not a failure record.
    if (outcome.status < 200 || outcome.status > 299) {
      return core::Error(
          fmt::format("the backend answered {}", forge::http::status_line(outcome.status)));
    }
    // An oversized body gets its own wording; any other read failure keeps the exchange's error
    // text.
    const std::string cause = outcome.too_large
                                  ? fmt::format("the answer is over {} bytes", kBodyLimit)
                                  : outcome.error;
    return core::Error(cause).context("the backend gave an unreadable answer");
  }
  if (!outcome.reply) return core::Error(outcome.error).context("the backend could not be reached");
  const auto& reply = *outcome.reply;
  if (reply.status >= 200 && reply.status <= 299) {
    auto read = json::parse<ForgeToken>(reply.body);
    if (!read) return std::move(read).error().context("the backend gave an unreadable answer");
    return std::move(*read);
  }
  // A refusal with code "expired" and message "Sign in again" becomes "Sign in again (expired)". A
  // body that does not parse as a failure record falls through to the status line.
  if (auto failure = json::parse<Failure>(reply.body)) {
    return core::Error(fmt::format("{} ({})", failure->error.message, failure->error.code));
  }
  return core::Error(fmt::format("the backend answered {}", forge::http::status_line(reply.status)));
}

} // namespace api
