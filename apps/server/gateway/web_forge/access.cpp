/*
 * Carries one ask to the GitHub API and back. The request is built first, then a token is looked
 * up, then the base address is checked, and only after that is the request sent. A step that fails
 * ends the ask with a failure as its answer, and the token's source goes along once a token was
 * found. The other half writes or removes the token file that later lookups read.
 */
#include "apps/server/gateway/web_forge/access.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "apps/server/gateway/http/message.h"
#include "client/forge/http_exchange.h"
#include "client/storage/atomic_write.h"
#include "core/forge/names.h"
#include "core/text/fit_text.h"

namespace gateway::web_forge {
namespace {

using forge::Failure;
using C = Failure::Code;

// "http://127.0.0.1:{digits}" and nothing else: no user part, no other host, no path, so a
// configured base can never carry a token away from this machine.
bool loopback_api_base(std::string_view base) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!base.starts_with(kPrefix)) return false;
  const std::string_view port = base.substr(kPrefix.size());
  // `all_of` is true for an empty range, so the bare prefix has to be refused separately. "8080"
  // passes; "8080/x" and "80@host" fail at the first character that is not a digit.
  return !port.empty() &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the whole header value as one number; a missing, empty or out-of-range value, or one with
// text after the digits such as "12a", gives none. `from_chars` accepts no leading plus, so one is
// removed first and "+5" reads as 5.
template <class T> std::optional<T> header_number(const forge::http::Reply& reply,
                                                  std::string_view name) {
  const auto value = reply.header(name);
  if (!value || !http::visible_ascii(*value)) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if constexpr (std::is_signed_v<T>) {
    // For signed types `from_chars` does accept a minus, so "+-5" would read as -5 once its plus
    // is gone. A plain "-5" still equals the full value and passes.
    if (digits.starts_with('-') && digits != *value) return std::nullopt; // "+-5"
  }
  T out{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return out;
}

} // namespace

std::string relayed_json(const Relayed& relayed) {
  std::string out = R"({"answer":)";
  forge::write_outcome(out, relayed.answer);
  // `source_name` yields one of three fixed words, so the text needs no JSON escaping.
  if (relayed.source) out += fmt::format(R"(,"source":"{}")", source_name(*relayed.source));
  out += '}';
  return out;
}

std::variant<forge::Reply, Failure> send(const Token& token, std::string_view base,
                                         const forge::Request& request) {
  forge::http::Call call;
  call.method = forge::method_name(request.method);
  call.url = std::string(base) + request.path;
  call.headers = {"Authorization: Bearer " + token.text(), "User-Agent: Calloverdine",
                  "Accept: application/vnd.github+json", "X-GitHub-Api-Version: 2022-11-28"};
  if (request.method != forge::Request::Method::Get) {
    call.headers.push_back("Content-Type: application/json");
    call.body = request.body.value_or("");
  }
  call.time_limit = std::chrono::seconds(20);
  // A redirect comes back as the reply itself, so the Authorization header goes to `base` and
  // nowhere else.
  call.follow_redirects = false;
  call.body_limit = kReplyLimit;
  call.agent = &forge::http::Agent::shared();
  auto outcome = forge::http::exchange(call);
  // Tested before the reply, so a body past `kReplyLimit` is told as too large and not as offline.
  if (outcome.too_large) return Failure::of(C::TooLarge);
  if (!outcome.reply) return Failure::said(C::Offline, outcome.error);
  auto& reply = *outcome.reply;
  if (!core::is_valid_utf8(reply.body)) {
    return Failure::said(C::Offline, "stream did not contain valid UTF-8");
  }
  forge::Reply read;
  read.remaining = header_number<std::uint64_t>(reply, "x-ratelimit-remaining");
  read.reset = header_number<std::int64_t>(reply, "x-ratelimit-reset");
  read.sso = reply.header("x-github-sso").has_value();
  // Every HTTP status counts as a reply here, error statuses too; `ask` and `github::read` deal
  // with them.
  read.status = reply.status;
  read.body = std::move(reply.body);
  return read;
}

std::optional<Relayed> Access::ask(const forge::Ask& ask) const {
  if (forge::forge_of(ask) != core::forge::Forge::GitHub) {
    return Relayed{Failure::of(C::Unsupported), std::nullopt};
  }
  // Built before the token lookup, so an ask without a request costs neither a run of the tool nor
  // a backend call.
  const auto request = forge::github::request(ask);
  if (!request) return std::nullopt;
  if (!account && !shared_token) return Relayed{Failure::of(C::NoToken), std::nullopt};
  auto found = find(folder, account, cli, tool);
  if (auto* failed = std::get_if<Failure>(&found)) return Relayed{std::move(*failed), std::nullopt};
  const auto& [token, source] = std::get<Found>(found);
  // Nothing has been sent yet at this point, but a token was found, so the failure names its
  // source.
  if (api_base && !loopback_api_base(*api_base)) {
    return Relayed{Failure::said(C::Offline, "a token is only ever sent to GitHub"), source};
  }
  auto sent = send(token, api_base ? std::string_view(*api_base) : kGitHubApi, *request);
  if (auto* failed = std::get_if<Failure>(&sent)) return Relayed{std::move(*failed), source};
  const auto& reply = std::get<forge::Reply>(sent);
  // GitHub refused the token. Left in its cache, a CLI token would be handed out again for up to
  // 300 seconds; dropping it makes the next ask look it up anew. This ask is not repeated: its 401
  // is read into the answer below.
  if (reply.status == 401) {
    if (source == Source::Cli) drop_cli_tokens();
    if (source == Source::Account && account) {
      // A supplied token also has the source `Account` but was never cached, so only a backend has
      // entries to drop.
      if (const auto* backend = std::get_if<account::Backend>(&*account)) {
        drop_account_tokens(*backend);
      }
    }
  }
  return Relayed{forge::github::read(ask, reply), source};
}

core::Status Access::keep(core::forge::Forge forge, const std::optional<Token>& token) const {
  if (!shared_token) {
    return core::Error("this gateway admits several people, so it keeps no token for all of them");
  }
  if (!folder) return core::Error("there is no folder to keep it in");
  const auto path = *folder / fmt::format("{}.token", core::forge::forge_name(forge));
  if (token) {
    auto written = storage::atomic_write(path, token->text() + "\n");
    if (!written) return core::Error(written.error().joined(": "));
    return core::ok();
  }
  std::error_code ec;
  // Removing a file that does not exist sets no error, so forgetting a token twice succeeds.
  std::filesystem::remove(path, ec);
  if (ec) return core::Error("forget the token: " + ec.message());
  return core::ok();
}

} // namespace gateway::web_forge
