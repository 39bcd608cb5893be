/*
 * Turns a provider choice into an authorize address, and the code that comes back into a user, a
 * refusal or a one-time code for the application. `begin` stores a verifier under a random state;
 * `finish` removes that entry, trades the code and verifier through `authenticate`, then tests the
 * user's ID against the configured list. When the flow carried an application challenge, the user
 * is parked in a second table until `redeem` presents the matching verifier. Entries leave their
 * table before they are judged, so each state or hand-off code works at most once.
 */
#include "apps/server/gateway/web_workos/workos.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "client/forge/http_exchange.h"
#include "core/host/base64url.h"
#include "core/json/json.h"

namespace gateway::web_workos {
namespace {

constexpr std::string_view kExpired = "This sign-in expired or was already used. Start again.";
constexpr std::string_view kNoRandomness = "system randomness is unavailable";

bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Both bounds count the prefix. Besides configured IDs this checks the application's challenge,
// with an empty prefix and exactly 43 characters: a SHA-256 digest has 256 bits, and at 6 bits a
// character that takes 43.
bool id_text(std::string_view text, std::string_view prefix, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && text.starts_with(prefix) &&
         std::all_of(text.begin(), text.end(), is_id_byte);
}

bool http_address(std::string_view text) {
  return text.starts_with("https://") || text.starts_with("http://");
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/'))
    text.remove_suffix(1);
  return text;
}

// 32 bytes of the system's secure random source as 43 base64url characters.
core::Result<std::string> random_text() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return core::Error(std::string(kNoRandomness));
  }
  return core::host::base64url_encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Through unsigned char, a byte above 127 prints as two hex digits, such as %C3, and not as a
    // negative number.
    const auto byte = static_cast<unsigned char>(c);
    if (is_id_byte(c) || c == '.' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

// Age on the monotonic clock; a reading before `created` counts as no age.
WorkosSignIn::Clock::duration age(WorkosSignIn::Clock::time_point now,
                                  WorkosSignIn::Clock::time_point created) {
  return now > created ? now - created : WorkosSignIn::Clock::duration::zero();
}

template <class Table, class Life>
void expire(Table &table, WorkosSignIn::Clock::time_point now, Life life) {
  // Strictly greater: an entry exactly `life` old stays, which agrees with the age tests in
  // `finish` and `redeem`.
  std::erase_if(table, [&](const auto &entry) { return age(now, entry.second.created) > life; });
}

// Drops entries older than `life`, then the oldest while the table is full.
template <class Table, class Life>
void make_room(Table &table, WorkosSignIn::Clock::time_point now, Life life) {
  expire(table, now, life);
  // Stops one below the limit so that the caller's insert fits: with 64 entries the oldest goes,
  // 63 remain, and the new one makes 64 again.
  while (table.size() >= WorkosSignIn::kMaxHandoffs) {
    table.erase(std::min_element(table.begin(), table.end(), [](const auto &a, const auto &b) {
      return a.second.created < b.second.created;
    }));
  }
}

// Holds views only, so the strings behind it must outlive the serialisation; `authenticate` builds
// and writes it in one expression.
struct AuthenticateBody {
  std::string_view client_id;
  std::string_view code;
  std::string_view verifier;
};
void write_json(core::json::Writer &w, const AuthenticateBody &v) {
  w.begin_object();
  w.field("client_id", v.client_id);
  w.field("grant_type", "authorization_code");
  w.field("code", v.code);
  w.field("code_verifier", v.verifier);
  w.end_object();
}

struct User {
  std::string id;
  std::string email;
  // Starts out false, and `authenticate` turns away a user for whom it isn't true.
  bool email_verified = false;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
};
bool read_json(core::json::Reader &r, User &v) {
  return r.read_struct("User", {
                                   core::json::field("id", v.id),
                                   core::json::field("email", v.email),
                                   core::json::field("email_verified", v.email_verified).defaulted(),
                                   core::json::field("first_name", v.first_name),
                                   core::json::field("last_name", v.last_name),
                               });
}

// Successful and refused answers are read into this one shape; `authenticate` tells them apart by
// the status and by whether `user` is there.
struct Reply {
  std::optional<User> user;
  std::optional<std::string> code;
  std::optional<std::string> message;
};
bool read_json(core::json::Reader &r, Reply &v) {
  return r.read_struct("Reply", {
                                    core::json::field("user", v.user),
                                    core::json::field("code", v.code),
                                    core::json::field("message", v.message),
                                });
}

// "400 Bad Request": the status and its standard reason phrase.
std::string status_text(std::uint16_t status) {
  namespace beast_http = boost::beast::http;
  const auto known = beast_http::int_to_status(status);
  // A number without a known name, such as 799, is given alone.
  if (known == beast_http::status::unknown) return fmt::format("{}", status);
  const auto reason = beast_http::obsolete_reason(known);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

// True for empty text as well, so an empty name part is skipped like one made of spaces.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Joins the parts that aren't blank with one space: "Ada" and "Lovelace" give "Ada Lovelace",
// "Ada" with a blank last name gives "Ada", and with neither the email address is used. Parts are
// not trimmed.
std::string display_name(const User &user) {
  std::string name;
  for (const auto &part : {user.first_name, user.last_name}) {
    if (!part || blank(*part)) continue;
    if (!name.empty()) name += ' ';
    name += *part;
  }
  return name.empty() ? user.email : name;
}

} // namespace

bool read_json(core::json::Reader &r, WorkosConfig &v) {
  return r.read_struct("WorkosConfig",
                       {
                           core::json::field("client_id", v.client_id),
                           core::json::field("redirect_uri", v.redirect_uri),
                           core::json::field("allowed_users", v.allowed_users).defaulted(),
                           core::json::field("api_base", v.api_base).defaulted(),
                       });
}

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return core::host::base64url_encode(std::span<const std::uint8_t>(digest.data(), size));
}

core::Result<std::shared_ptr<WorkosSignIn>>
WorkosSignIn::make(WorkosConfig config, std::function<Clock::time_point()> now) {
  // The ID goes into the authorize address unescaped, so its characters are limited here.
  if (!id_text(config.client_id, "client_", 7, 128)) {
    return core::Error("workos.client_id must be a WorkOS client ID (client_…)");
  }
  // A view into `config`, valid only until `config` is moved at the end.
  const std::string_view redirect = config.redirect_uri;
  if (!http_address(redirect) || !redirect.ends_with("/callback") ||
      redirect.find_first_of(" #?") != std::string_view::npos) {
    return core::Error("workos.redirect_uri must be this gateway's http(s) …/callback address");
  }
  for (const std::string &user : config.allowed_users) {
    if (!id_text(user, "user_", 5, 128)) {
      return core::Error("workos.allowed_users takes WorkOS user IDs (user_…)");
    }
  }
  if (!http_address(config.api_base)) return core::Error("workos.api_base must be an http(s) address");
  // The constructor is private, so `std::make_shared` could not reach it.
  return std::shared_ptr<WorkosSignIn>(new WorkosSignIn(std::move(config), std::move(now)));
}

core::Result<std::string> WorkosSignIn::begin(std::string_view provider,
                                               std::optional<std::string_view> app_challenge,
                                               const boost::asio::ip::address &peer) {
  std::string_view connection;
  if (provider == "github") {
    connection = "GitHubOAuth";
  } else if (provider == "google") {
    connection = "GoogleOAuth";
  } else {
    return core::Error("unknown sign-in provider");
  }
  // Checked before anything is stored, so a malformed challenge takes no place in the flow table.
  if (app_challenge && !id_text(*app_challenge, "", 43, 43)) {
    return core::Error("invalid app challenge");
  }
  std::string state = TRY(random_text());
  std::string verifier = TRY(random_text());
  const std::string challenge = pkce_challenge(verifier);
  {
    // One lock covers both `flows_` and `flow_places_`: every stored flow has a place and every
    // place a flow, and that must hold whenever the mutex is free.
    std::lock_guard lock(flows_mutex_);
    const auto now = now_();
    std::erase_if(flows_, [&](const auto &flow) {
      if (age(now, flow.second.created) <= kFlowLife) return false;
      // An expired flow must give its place back too, or it would go on counting against its
      // peer's share.
      flow_places_.leave(flow.second.place);
      return true;
    });
    // Every flow may go to make room, so a place is always found.
    auto entered = *flow_places_.enter(peer, state);
    // The displaced entry is the state of the flow that lost its place; its flow goes with it.
    if (entered.displaced) flows_.erase(*entered.displaced);
    flows_.insert_or_assign(
        state, Flow{std::move(verifier),
                    app_challenge ? std::optional<std::string>(*app_challenge) : std::nullopt, now,
                    entered.id});
  }
  // State and challenge are base64url and the client ID was checked in `make`, so only the
  // redirect address needs encoding. The verifier stays here; only its digest goes out.
  return fmt::format("{}/user_management/authorize?response_type=code&client_id={}&redirect_uri={}"
                     "&provider={}&state={}&code_challenge={}&code_challenge_method=S256",
                     without_trailing_slashes(config_.api_base), config_.client_id,
                     percent_encoded(config_.redirect_uri), connection, state, challenge);
}

core::Result<SignIn> WorkosSignIn::finish(std::string_view state, std::string_view code) {
  std::optional<Flow> flow;
  {
    // The lock ends before WorkOS is called, so a slow exchange doesn't hold up other sign-ins.
    // Since the flow is already taken out, a second callback with the same state finds nothing,
    // even if this exchange fails.
    std::lock_guard lock(flows_mutex_);
    if (auto found = flows_.find(std::string(state)); found != flows_.end()) {
      flow = std::move(found->second);
      flow_places_.leave(flow->place);
      flows_.erase(found);
    }
  }
  if (!flow || age(now_(), flow->created) > kFlowLife) return core::Error(std::string(kExpired));
  SignedInUser user = TRY(authenticate(code, flow->verifier));
  // Tested before a hand-off is made, so a user outside the list never gets a code to redeem. An
  // empty list refuses everyone.
  if (std::find(config_.allowed_users.begin(), config_.allowed_users.end(), user.id) ==
      config_.allowed_users.end()) {
    return SignIn{sign_in::Refused{std::move(user)}};
  }
  if (!flow->app_challenge) return SignIn{sign_in::Session{std::move(user)}};
  std::string handoff = TRY(random_text());
  {
    std::lock_guard lock(handoffs_mutex_);
    const auto now = now_();
    make_room(handoffs_, now, kHandoffLife);
    // The user waits here under the new code, bound to the challenge given at `begin`; the 60 s
    // count from now, not from the start of the flow.
    handoffs_.insert_or_assign(handoff, Handoff{std::move(user), *flow->app_challenge, now});
  }
  return SignIn{sign_in::App{std::move(handoff)}};
}

std::optional<SignedInUser> WorkosSignIn::redeem(std::string_view code, std::string_view verifier) {
  std::optional<Handoff> handoff;
  {
    std::lock_guard lock(handoffs_mutex_);
    if (auto found = handoffs_.find(std::string(code)); found != handoffs_.end()) {
      handoff = std::move(found->second);
      // Erased before the verifier is compared, so a wrong verifier costs the code and there is no
      // second try.
      handoffs_.erase(found);
    }
  }
  if (!handoff || age(now_(), handoff->created) > kHandoffLife) return std::nullopt;
  // Hashes the verifier the same way the challenge was made and compares the two texts, so the
  // challenge must be unpadded base64url.
  if (pkce_challenge(verifier) != handoff->app_challenge) return std::nullopt;
  return std::move(handoff->user);
}

core::Result<SignedInUser> WorkosSignIn::authenticate(std::string_view code,
                                                      std::string_view verifier) const {
  auto body = core::json::to_string(AuthenticateBody{config_.client_id, code, verifier},
                                    core::json::Layout::Pretty);
  if (!body) return std::move(body).error().context("WorkOS could not be reached");
  forge::http::Call call;
  call.method = "POST";
  call.url = fmt::format("{}/user_management/authenticate",
                         without_trailing_slashes(config_.api_base));
  call.headers = {"Content-Type: application/json; charset=utf-8", "Accept: application/json"};
  call.body = std::move(*body);
  call.time_limit = kCallLimit;
  call.body_limit = kReplyLimit;
  const forge::http::Outcome outcome = forge::http::exchange(call);
  // Tested before the missing reply, so that an oversized answer gets its own wording.
  if (outcome.too_large) {
    return core::Error("the answer is larger than 10 MiB").context("WorkOS gave an unreadable answer");
  }
  if (!outcome.reply) {
    return core::Error(outcome.error).context(outcome.answered ? "WorkOS gave an unreadable answer"
                                                               : "WorkOS could not be reached");
  }
  // The body is read before the status: an error page that is not JSON is unreadable too.
  auto reply = core::json::parse<Reply>(outcome.reply->body);
  if (!reply) return std::move(reply).error().context("WorkOS gave an unreadable answer");
  const std::uint16_t status = outcome.reply->status;
  // A 2xx answer without a user is no success: it falls through to the refusals below.
  if (status >= 200 && status <= 299 && reply->user) {
    if (!reply->user->email_verified) {
      return core::Error("WorkOS has not verified this email address.");
    }
    return SignedInUser{reply->user->id, reply->user->email, display_name(*reply->user)};
  }
  // An absent code compares unequal, so no test for presence is needed.
  if (reply->code == "email_verification_required") {
    return core::Error("Verify this email address by signing in on the Calloverdine website first.");
  }
  // The most telling text wins: the message, then the code, then the status. A 502 whose JSON has
  // neither gives "502 Bad Gateway".
  const std::string reason = reply->message ? *reply->message
                             : reply->code  ? *reply->code
                                            : status_text(status);
  return core::Error(fmt::format("WorkOS refused the sign-in: {}", reason));
}

} // namespace gateway::web_workos
