// The forge routes: pages ask GitHub through the gateway's forge relay, and keep or forget a
// pasted token. The relay finds the token and writes the answer; these handlers only translate
// HTTP to it and back.
#include "apps/server/gateway/http/extract.h"
#include "apps/server/gateway/web_server/routes.h"
#include "client/forge/ask.h"
#include "core/host/auth.h"

namespace gateway::web_server::routes {
namespace {

using core::forge::Forge;
using http::Status;

// A page's forge requests are small; nothing larger is buffered.
constexpr std::uint64_t kForgeBodyLimit = 256 * 1024;

constexpr std::string_view kNotConnected =
    "This page has not connected to this gateway. Reload it and sign in.";

struct PastedToken {
  Forge forge = Forge::Unknown;
  std::string token;
};

bool read_json(core::json::Reader &r, PastedToken &v) {
  return r.read_struct("PastedToken", {
                                          core::json::field("forge", v.forge),
                                          core::json::field("token", v.token),
                                      });
}

std::string_view display_name(Forge forge) {
  switch (forge) {
  case Forge::GitHub: return "GitHub";
  case Forge::GitLab: return "GitLab";
  case Forge::Bitbucket: return "Bitbucket";
  case Forge::Unknown: break;
  }
  return "this git provider";
}

// The first value of a header the page sets itself, when it is visible ASCII.
std::optional<std::string_view> page_header(const Request &request, std::string_view name) {
  const auto found = request.message.find(name);
  if (found == request.message.end()) return std::nullopt;
  const std::string_view value(found->value().data(), found->value().size());
  if (!http::visible_ascii(value)) return std::nullopt;
  return value;
}

// The token of the page's forge account: only for a GitHub ask, from a usable header.
std::optional<web_forge::Token> forge_account(const Request &request, const forge::Ask &ask) {
  if (forge::forge_of(ask) != Forge::GitHub) return std::nullopt;
  const auto value = page_header(request, "x-calloverdine-forge-account");
  if (!value) return std::nullopt;
  return web_forge::Token::make(Forge::GitHub, *value);
}

// One ask of a page with its forge account (a usable header on a GitHub ask).
struct PageAsk {
  forge::Ask ask;
  std::optional<web_forge::Token> account;
};

// The guard, then the ask in the body (256 KiB at most): the ask, or the refusal.
awaitable<std::variant<PageAsk, Response>> read_page_ask(const HttpState &state, Request &request) {
  if (auto refused = forge_guard(state, request)) co_return std::move(*refused);
  if (!state.forge) co_return http::empty(Status::not_found);
  auto text = co_await http::json_text(request, kForgeBodyLimit);
  if (auto *refused = std::get_if<Response>(&text)) co_return std::move(*refused);
  auto ask = forge::read_ask(std::get<std::string>(text));
  if (auto *refusal = std::get_if<forge::Refusal>(&ask)) {
    co_return http::text(static_cast<Status>(refusal->status), std::move(refusal->text));
  }
  auto account = forge_account(request, std::get<forge::Ask>(ask));
  co_return PageAsk{std::move(std::get<forge::Ask>(ask)), std::move(account)};
}

Response kept_or_refused(const core::Status &kept) {
  if (!kept) return http::text(Status::conflict, kept.error().message());
  return http::empty(Status::no_content);
}

} // namespace

std::optional<Response> forge_guard(const HttpState &state, const Request &request) {
  // With an account the request guard has already demanded a live login session.
  if (state.hosts.account) return std::nullopt;
  if (const auto value = page_header(request, "x-calloverdine-token")) {
    if (auto presented = core::auth::SecretToken::from_hex(*value);
        presented && core::auth::SecretToken(state.token).matches(*presented)) {
      return std::nullopt;
    }
  }
  return http::text(Status::unauthorized, std::string(kNotConnected));
}

awaitable<Response> forge_ask(const HttpState &state, Request &request) {
  auto read = co_await read_page_ask(state, request);
  if (auto *refused = std::get_if<Response>(&read)) co_return std::move(*refused);
  PageAsk &page = std::get<PageAsk>(read);
  auto relayed = co_await state.forge->ask(std::move(page.account), std::move(page.ask));
  if (!relayed) {
    co_return http::text(Status::bad_request, "Not something this gateway asks a git provider.");
  }
  co_return http::json(Status::ok, std::move(*relayed));
}

awaitable<Response> forge_account_ask(const HttpState &state, Request &request) {
  auto read = co_await read_page_ask(state, request);
  if (auto *refused = std::get_if<Response>(&read)) co_return std::move(*refused);
  PageAsk &page = std::get<PageAsk>(read);
  if (!page.account) co_return http::text(Status::unauthorized, "Connect GitHub for this account.");
  auto relayed = co_await state.forge->ask(std::move(page.account), std::move(page.ask));
  if (!relayed) co_return http::empty(Status::bad_request);
  co_return http::json(Status::ok, std::move(*relayed));
}

awaitable<Response> keep_forge_token(const HttpState &state, Request &request) {
  if (auto refused = forge_guard(state, request)) co_return std::move(*refused);
  if (!state.forge) co_return http::empty(Status::not_found);
  auto body = co_await http::json_body<PastedToken>(request, kForgeBodyLimit);
  if (auto *refused = std::get_if<Response>(&body)) co_return std::move(*refused);
  const PastedToken &pasted = std::get<PastedToken>(body);
  auto token = web_forge::Token::make(pasted.forge, pasted.token);
  if (!token) {
    co_return http::text(Status::bad_request,
                         fmt::format("That is not a {} token.", display_name(pasted.forge)));
  }
  const core::Status kept = co_await state.forge->keep(Forge::GitHub, std::move(token));
  co_return kept_or_refused(kept);
}

awaitable<Response> forget_forge_token(const HttpState &state, Request &request) {
  if (auto refused = forge_guard(state, request)) co_return std::move(*refused);
  if (!state.forge) co_return http::empty(Status::not_found);
  std::optional<std::string> named;
  if (auto refused = http::read_query(request.query(), {{"forge", &named, true}})) {
    co_return std::move(*refused);
  }
  // Any name but the three known ones reads as an unknown forge, as in a JSON body.
  const Forge forge = core::json::parse<Forge>(core::json::to_string(*named).value_or("\"\""))
                          .value_or(Forge::Unknown);
  const core::Status kept = co_await state.forge->keep(forge, std::nullopt);
  co_return kept_or_refused(kept);
}

} // namespace gateway::web_server::routes
