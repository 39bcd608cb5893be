#pragma once
// Sign-in through WorkOS user management (GitHub or Google behind it): the OAuth
// authorization-code flow with PKCE (S256). `begin` makes a pending flow and gives the authorize
// address; `finish` takes the flow back at the callback, exchanges the code with WorkOS and checks
// the allowed users; `redeem` lets the desktop application collect a sign-in it started in a
// browser by proving the verifier of the challenge it gave `begin`.
//
// Everything is in memory: two bounded tables, each behind its own mutex (never both held, never
// held while WorkOS is called). Flows live 600 s, hand-offs 60 s. Anyone may begin a flow, so
// the flow table is bounded by each peer address's share first: one address holds at most 8
// pending flows (its ninth gives up its own oldest), and the table has room for 128 addresses at
// their full share, so that a crowd of addresses cannot push out a victim's flow. A table full
// even so gives up the oldest flow of the peer that holds the most.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "apps/server/gateway/http/peer_shares.h"
#include "core/error/result.h"
#include "core/json/reader.h"

namespace gateway::web_workos {

inline constexpr std::string_view kDefaultApiBase = "https://api.workos.com";

// The `workos` section of the hosts registry file.
struct WorkosConfig {
  std::string client_id;
  std::string redirect_uri;
  std::vector<std::string> allowed_users;
  std::string api_base{kDefaultApiBase};
};
bool read_json(core::json::Reader &r, WorkosConfig &v);

struct SignedInUser {
  std::string id;
  std::string email;
  std::string name;
  bool operator==(const SignedInUser &) const = default;
};

namespace sign_in {
// A browser sign-in of an allowed user: open a login session.
struct Session {
  SignedInUser user;
};
// A sign-in for the desktop application: the hand-off code it redeems.
struct App {
  std::string code;
};
// WorkOS signed the user in, but the gateway does not list them.
struct Refused {
  SignedInUser user;
};
} // namespace sign_in
using SignIn = std::variant<sign_in::Session, sign_in::App, sign_in::Refused>;

class WorkosSignIn {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxFlowsPerPeer = 8;
  static constexpr std::size_t kMaxEntries = 128 * kMaxFlowsPerPeer;
  static constexpr std::size_t kMaxHandoffs = 64;
  static constexpr auto kFlowLife = std::chrono::seconds(600);
  static constexpr auto kHandoffLife = std::chrono::seconds(60);
  static constexpr auto kCallLimit = std::chrono::seconds(15);
  static constexpr std::size_t kReplyLimit = 10 * 1024 * 1024;

  // Errors: "workos.client_id must be a WorkOS client ID (client_…)", "workos.redirect_uri must
  // be this gateway's http(s) …/callback address", "workos.allowed_users takes WorkOS user IDs
  // (user_…)", "workos.api_base must be an http(s) address". `now` is the monotonic clock (tests
  // give their own).
  static core::Result<std::shared_ptr<WorkosSignIn>>
  make(WorkosConfig config, std::function<Clock::time_point()> now = Clock::now);

  const WorkosConfig &config() const { return config_; }

  // The authorize address of a new flow for the browser at `peer`. Errors: "unknown sign-in
  // provider", "invalid app challenge", "system randomness is unavailable".
  core::Result<std::string> begin(std::string_view provider,
                                  std::optional<std::string_view> app_challenge,
                                  const boost::asio::ip::address &peer);
  // Blocks up to 15 s on WorkOS. Errors: "This sign-in expired or was already used. Start
  // again.", "system randomness is unavailable", and those of `authenticate`.
  core::Result<SignIn> finish(std::string_view state, std::string_view code);
  // The hand-off's user when the verifier matches its challenge; the code is used up either way.
  std::optional<SignedInUser> redeem(std::string_view code, std::string_view verifier);

  // The code exchange with WorkOS. Errors: "WorkOS could not be reached", "WorkOS gave an
  // unreadable answer" (each over its cause), "WorkOS has not verified this email address.",
  // "Verify this email address by signing in on the Calloverdine website first.", "WorkOS
  // refused the sign-in: {reason}".
  core::Result<SignedInUser> authenticate(std::string_view code, std::string_view verifier) const;

private:
  // A pending flow's place among its peer's, by its state.
  using FlowPlaces = http::PeerShares<std::string>;
  struct Flow {
    std::string verifier;
    std::optional<std::string> app_challenge;
    Clock::time_point created;
    FlowPlaces::Id place;
  };
  struct Handoff {
    SignedInUser user;
    std::string app_challenge;
    Clock::time_point created;
  };

  WorkosSignIn(WorkosConfig config, std::function<Clock::time_point()> now)
      : config_(std::move(config)), now_(std::move(now)) {}

  WorkosConfig config_;
  std::function<Clock::time_point()> now_;
  std::mutex flows_mutex_;
  std::unordered_map<std::string, Flow> flows_;
  FlowPlaces flow_places_{{kMaxEntries, kMaxFlowsPerPeer}};
  std::mutex handoffs_mutex_;
  std::unordered_map<std::string, Handoff> handoffs_;
};

// Base64url without padding of the SHA-256 digest of the text: the PKCE S256 challenge.
std::string pkce_challenge(std::string_view verifier);

} // namespace gateway::web_workos
