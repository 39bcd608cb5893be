// WorkOS sign-in: the configuration checks, the flows and hand-offs with their limits, the code
// exchange against a fake WorkOS on 127.0.0.1, and the routes through a gateway with an account.
#include <gtest/gtest.h>

#include <atomic>

#include "apps/server/gateway/tests/support/account_gateway.h"
#include "apps/server/gateway/tests/support/fake_http.h"
#include "apps/server/gateway/web_workos/workos.h"
#include "core/json/json.h"
#include "core/json/value.h"

namespace gateway::test {
namespace {

using namespace web_workos;
using namespace std::chrono_literals;
// Stands for the caller's address wherever a flow is begun directly. Pending flows are counted
// against this address, so tests that need a second owner make another one.
const auto kPeer = boost::asio::ip::make_address("127.0.0.1");

// 43 characters, the length of 32 bytes in unpadded base64url and the shortest PKCE verifier the
// standard allows.
const std::string kVerifier(43, 'v');

// Fills the fields by position: client ID, redirect address, allowed users, API base. The default
// list holds the user that the fake signs in for the code "good", so a test gets a refusal by
// choosing another code, not another configuration.
WorkosConfig config_for(std::string api_base, std::vector<std::string> allowed = {"user_ok"}) {
  return {"client_123", "https://gw.example/callback", std::move(allowed), std::move(api_base)};
}

// The value of one query key of an address (undecoded).
std::string query_value(const std::string &address, const std::string &key) {
  // Looks for the key with its leading "&", so a key that comes first, right after "?", is not
  // found and gives "". The "=" keeps a search for code_challenge from stopping at
  // code_challenge_method.
  const auto at = address.find("&" + key + "=");
  if (at == std::string::npos) return "";
  // Skips the key and the two signs around it: for "state" the value starts 7 characters after the
  // "&".
  const auto start = at + key.size() + 2;
  // For the last key the second find gives npos; the length is then far too large and substr cuts
  // it at the end of the address.
  return address.substr(start, address.find('&', start) - start);
}

// A fake WorkOS whose reply depends on the code the gateway exchanges.
FakeResponse workos_reply(const FakeRequest &request) {
  // A body that isn't JSON, or a request to another path, gets 404, so a gateway that calls the
  // wrong endpoint fails the test instead of signing in.
  auto body = core::json::parse<core::json::Value>(request.body);
  if (!body || request.target != "/user_management/authenticate") return {404, {}, "{}"};
  const std::string code = body->find("code")->as_string();
  // The last name is a single space on purpose: a blank part is left out of the shown name, so the
  // tests expect "Ada" and not "Ada" with a space after it.
  const std::string user = R"({"id":"user_ok","email":"ok@example.com","email_verified":true,"first_name":"Ada","last_name":" "})";
  if (code == "good") return {200, {}, R"({"user":)" + user + "}"};
  // A verified user whose ID is missing from the default allowed list, so the exchange succeeds
  // and the refusal comes from the gateway.
  if (code == "stranger") {
    return {200, {}, R"({"user":{"id":"user_other","email":"x@example.com","email_verified":true}})"};
  }
  // Leaves out email_verified altogether; a missing flag counts as not verified.
  if (code == "unverified") {
    return {200, {}, R"({"user":{"id":"user_ok","email":"ok@example.com"}})"};
  }
  // Every other code, such as "bad", ends here. The message is what the gateway repeats in its own
  // error.
  return {400, {}, R"({"code":"invalid_grant","message":"The code has expired."})"};
}

// Each refused case has just one thing wrong, so the expected text shows which check caught it,
// whatever order the checks run in.
TEST(Workos, TheConfigurationIsChecked) {
  struct Case {
    WorkosConfig config;
    std::string error; // empty: accepted
  };
  const std::string client_error = "workos.client_id must be a WorkOS client ID (client_…)";
  const std::string redirect_error =
      "workos.redirect_uri must be this gateway's http(s) …/callback address";
  const std::string users_error = "workos.allowed_users takes WorkOS user IDs (user_…)";
  // The length limit covers the prefix: "client_" is 7 characters, so 121 more make 128 and pass,
  // while 122 more make 129 and fail. For users, "user_" and 124 more make 129 and fail. A bare
  // prefix passes for both. The redirect's path itself must end in /callback, so a trailing slash,
  // or a /callback that sits in the query or the fragment, is refused; a host outside ASCII is
  // accepted.
  const Case cases[] = {
      {{"client_", "http://a/callback", {"user_"}, "https://x"}, ""},
      {{"client_" + std::string(121, 'a'), "http://a/callback", {}, "https://x"}, ""},
      {{"client_" + std::string(122, 'a'), "http://a/callback", {}, "https://x"}, client_error},
      {{"client", "http://a/callback", {}, "https://x"}, client_error},
      {{"client_a.b", "http://a/callback", {}, "https://x"}, client_error},
      {{"client_a", "http://a/callback/", {}, "https://x"}, redirect_error},
      {{"client_a", "http://a/callback?x=/callback", {}, "https://x"}, redirect_error},
      {{"client_a", "http://a/#/callback", {}, "https://x"}, redirect_error},
      {{"client_a", "ftp://a/callback", {}, "https://x"}, redirect_error},
      {{"client_a", "https://é.example/callback", {}, "https://x"}, ""},
      {{"client_a", "https://a/callback", {"user_ok", "usr_x"}, "https://x"}, users_error},
      {{"client_a", "https://a/callback", {"user_" + std::string(124, 'a')}, "https://x"},
       users_error},
      {{"client_a", "https://a/callback", {}, "api.workos.com"},
       "workos.api_base must be an http(s) address"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.config.client_id + " " + c.config.redirect_uri);
    auto made = WorkosSignIn::make(c.config);
    if (c.error.empty()) {
      EXPECT_TRUE(made);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), c.error);
    }
  }
  // The section as the registry reads it: defaults and the reader's own errors.
  auto read = core::json::parse<WorkosConfig>(R"({"client_id":"client_a","redirect_uri":"x","z":1})");
  // Reading is looser than make: the unknown key "z" is skipped and the redirect "x" is taken as
  // it is, although make would refuse it. Both steps are needed before a configuration can be
  // relied on.
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->allowed_users.empty());
  EXPECT_EQ(read->api_base, kDefaultApiBase);
  // A missing redirect address has no default, so it already fails in the reader, with the field's
  // name in the message.
  EXPECT_NE(core::json::parse<WorkosConfig>(R"({"client_id":"client_a"})").error().message().find(
                "missing field `redirect_uri`"),
            std::string::npos);
}

TEST(Workos, TheAuthorizeAddressAndItsFlow) {
  // The two trailing slashes must go before the path is added; the address expected below has a
  // single slash after the port.
  auto config = config_for("http://127.0.0.1:9//");
  config.redirect_uri = "https://gw.example/é/callback";
  auto sign_in = *WorkosSignIn::make(config);
  // Names are matched exactly: a capital letter or a trailing space makes a known provider
  // unknown.
  for (const char *provider : {"GitHub", "google ", "gitlab"}) {
    EXPECT_EQ(sign_in->begin(provider, std::nullopt, kPeer).error().message(), "unknown sign-in provider");
  }
  // One challenge is too long at 44 characters. The next three have the right length of 43 but end
  // in a sign that unpadded base64url doesn't use. The empty one shows that a challenge given as
  // "" is an error, unlike nullopt, which means a browser sign-in.
  for (const std::string &challenge :
       {std::string(44, 'a'), std::string(42, 'a') + "=", std::string(42, 'a') + "+",
        std::string(42, 'a') + "/", std::string()}) {
    EXPECT_EQ(sign_in->begin("github", challenge, kPeer).error().message(), "invalid app challenge");
  }
  const std::string address = *sign_in->begin("google", std::nullopt, kPeer);
  const std::string state = query_value(address, "state");
  const std::string challenge = query_value(address, "code_challenge");
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding. The
  // SHA-256 digest behind the challenge has the same size.
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(challenge.size(), 43u);
  // Compares the whole address, so the order of the keys and the escaping count too: "é" must go
  // out as its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(address,
            "http://127.0.0.1:9/user_management/authorize?response_type=code&client_id=client_123"
            "&redirect_uri=https%3A%2F%2Fgw.example%2F%C3%A9%2Fcallback&provider=GoogleOAuth&state=" +
                state + "&code_challenge=" + challenge + "&code_challenge_method=S256");
  // Worked out independently (Python's hashlib and base64).
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW-gFcFZtY-M"),
            "Hys7AHRctZTYnOAYteYQYm1pPKFxSABjEORM0KGX1so");
}

// Runs on a clock the test sets by hand, so each limit can be checked to the second without
// waiting. A flow begun without an app challenge finishes as a session; one begun with a challenge
// finishes as a code that must be redeemed with the matching verifier.
TEST(Workos, FlowsAndHandOffsLiveTheirTimeAndAreUsedOnce) {
  FakeHttp fake(workos_reply);
  std::atomic<std::int64_t> seconds{0};
  const auto start = WorkosSignIn::Clock::now();
  // Reads seconds by reference, so each assignment below moves the time for both sign-in objects
  // that share this clock. The variables it captures are declared before those objects and so
  // outlive them.
  const auto now = [&] { return start + std::chrono::seconds(seconds.load()); };
  auto sign_in = *WorkosSignIn::make(config_for(fake.base()), now);
  const auto state_of = [](const std::string &address) { return query_value(address, "state"); };
  const std::string expired = "This sign-in expired or was already used. Start again.";

  // Exactly 600 s old is still accepted; a second later it is gone.
  const std::string on_time = state_of(*sign_in->begin("github", std::nullopt, kPeer));
  // Begun at the same moment as the flow above; one is finished at 600 s and the other at 601 s,
  // which pins the limit from both sides.
  const std::string late = state_of(*sign_in->begin("github", std::nullopt, kPeer));
  seconds = 600;
  auto accepted = sign_in->finish(on_time, "good");
  ASSERT_TRUE(accepted) << accepted.error().report();
  EXPECT_EQ(std::get<sign_in::Session>(*accepted).user,
            (SignedInUser{"user_ok", "ok@example.com", "Ada"}));
  // The time is still 600, so it is the earlier use that refuses this state and not its age.
  EXPECT_EQ(sign_in->finish(on_time, "good").error().message(), expired);
  seconds = 601;
  EXPECT_EQ(sign_in->finish(late, "good").error().message(), expired);

  // A flow that failed at WorkOS is used up too; a refused user gets no hand-off.
  const std::string failed = state_of(*sign_in->begin("github", std::nullopt, kPeer));
  EXPECT_EQ(sign_in->finish(failed, "bad").error().message(),
            "WorkOS refused the sign-in: The code has expired.");
  // The state is given up even though the exchange failed, so a second try with a good code needs
  // a new flow.
  EXPECT_EQ(sign_in->finish(failed, "good").error().message(), expired);
  const std::string app_verifier = kVerifier;
  const std::string stranger =
      state_of(*sign_in->begin("github", pkce_challenge(app_verifier), kPeer));
  // A refusal is a successful result holding Refused, not an error, so callers must look at which
  // alternative they got. Although the flow carried an app challenge, the allowed list decides
  // before any hand-off is made.
  EXPECT_TRUE(std::holds_alternative<sign_in::Refused>(*sign_in->finish(stranger, "stranger")));

  // A peer's ninth pending flow gives up its own oldest, never another peer's.
  const std::string oldest = state_of(*sign_in->begin("github", std::nullopt, kPeer));
  const auto other = boost::asio::ip::make_address("192.0.2.9");
  const std::string others = state_of(*sign_in->begin("github", std::nullopt, other));
  // Moves on one second so that the oldest flow is clearly older than those begun next.
  seconds = 602;
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(sign_in->begin("google", std::nullopt, kPeer));
  EXPECT_EQ(sign_in->finish(oldest, "good").error().message(), expired);
  // Begun at the same second as the flow that was dropped, but by another address, so it must
  // survive.
  EXPECT_TRUE(sign_in->finish(others, "good"));
  // A full table gives up the oldest flow of the peer holding the most, not the oldest of all.
  auto full = *WorkosSignIn::make(config_for(fake.base()), now);
  std::vector<std::string> spread;
  for (unsigned i = 0; i < WorkosSignIn::kMaxEntries - 8; ++i) {
    const auto peer = boost::asio::ip::make_address_v4(0xC0000200u + i);
    spread.push_back(state_of(*full->begin("github", std::nullopt, peer)));
  }
  // The spread flows date from 602, this one from 603 and the next seven from 604, so the oldest
  // of all and the oldest of the busiest address are different flows.
  seconds = 603;
  const std::string busiest = state_of(*full->begin("github", std::nullopt, kPeer));
  seconds = 604;
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(full->begin("github", std::nullopt, kPeer));
  // The table is now full: the spread flows and 8 from kPeer. This one more must push something
  // out, and kPeer holds the most.
  ASSERT_TRUE(full->begin("github", std::nullopt, other));
  EXPECT_EQ(full->finish(busiest, "good").error().message(), expired);
  // The oldest flow in the whole table; dropping by age alone would have removed it.
  EXPECT_TRUE(full->finish(spread.front(), "good"));
  // Sets the clock back for the hand-offs, whose expected times count from 602. The first object
  // was last used at 602, so for it time has not run backwards, and the second is not used again.
  seconds = 602;

  // Hand-offs: one use, the right verifier only, 60 s.
  const auto handoff = [&] {
    // Goes through a whole sign-in each time, because a code comes only from a finished flow that
    // was begun with a challenge.
    const std::string state = state_of(*sign_in->begin("github", pkce_challenge(app_verifier), kPeer));
    auto finished = sign_in->finish(state, "good");
    EXPECT_TRUE(finished);
    return std::get<sign_in::App>(*finished).code;
  };
  const std::string wrong = handoff();
  EXPECT_EQ(wrong.size(), 43u);
  EXPECT_FALSE(sign_in->redeem(wrong, std::string(43, 'w')));
  // The right verifier fails too, because the wrong one before it used up the code. Whoever holds
  // a code gets a single try.
  EXPECT_FALSE(sign_in->redeem(wrong, app_verifier));
  const std::string exact = handoff();
  const std::string stale = handoff();
  // 602 + 60: exactly 60 s old is still accepted, and the code redeemed a second later is refused.
  seconds = 662;
  EXPECT_EQ(sign_in->redeem(exact, app_verifier)->id, "user_ok");
  seconds = 663;
  EXPECT_FALSE(sign_in->redeem(stale, app_verifier));
}

TEST(Workos, ACrowdOfAddressesCannotPushOutAVictimsFlow) {
  FakeHttp fake(workos_reply);
  auto sign_in = *WorkosSignIn::make(config_for(fake.base()));
  const auto state_of = [](const std::string &address) { return query_value(address, "state"); };
  const std::string victim = state_of(*sign_in->begin("github", std::nullopt, kPeer));
  // Every other address the table has room for, each past its full share.
  const std::size_t crowd = WorkosSignIn::kMaxEntries / WorkosSignIn::kMaxFlowsPerPeer - 1;
  // Each address begins one flow more than its share and so has to give up one of its own. What
  // remains is crowd times the share plus the victim's flow, which fits in the table, so nothing
  // of the victim's needs to go.
  for (std::uint32_t peer = 0; peer < crowd; ++peer) {
    const auto address = boost::asio::ip::make_address_v4(0xC6336400u + peer);
    for (std::size_t flow = 0; flow <= WorkosSignIn::kMaxFlowsPerPeer; ++flow)
      ASSERT_TRUE(sign_in->begin("google", std::nullopt, address));
  }
  auto finished = sign_in->finish(victim, "good");
  ASSERT_TRUE(finished) << finished.error().report();
  EXPECT_TRUE(std::holds_alternative<sign_in::Session>(*finished));
}

// Calls the exchange directly, without a flow. The allowed list plays no part at this level:
// user_1 is not on it and still comes back as a user.
TEST(Workos, TheCodeExchangeReadsEveryReply) {
  struct Case {
    int status;
    std::string body;
    std::string outcome; // the user's name, or the error's message
  };
  // The name joins the parts that aren't blank and falls back to the email address. Parts are not
  // trimmed, so " Lovelace" keeps its space. Without a user, the error takes the message, then the
  // code, then the status line, except that email_verification_required has a text of its own. A
  // missing ID or a repeated key makes the whole answer unreadable, even with status 200.
  const Case cases[] = {
      {200, R"({"user":{"id":"user_1","email":"a@x","email_verified":true}})", "a@x"},
      {200, R"({"user":{"id":"user_1","email":"a@x","email_verified":true,"first_name":"  ","last_name":" Lovelace"}})",
       " Lovelace"},
      {200, R"({"user":{"id":"user_1","email":"a@x","email_verified":true,"first_name":"Ada","last_name":"Lovelace","extra":1}})",
       "Ada Lovelace"},
      {200, R"({"user":{"id":"user_1","email":"a@x","email_verified":false}})",
       "WorkOS has not verified this email address."},
      {200, R"({"user":{"id":"user_1","email":"a@x"}})", "WorkOS has not verified this email address."},
      {200, R"({"user":null})", "WorkOS refused the sign-in: 200 OK"},
      {400, R"({"code":"email_verification_required","message":"Verify"})",
       "Verify this email address by signing in on the Calloverdine website first."},
      {401, R"({"code":"c","message":"m"})", "WorkOS refused the sign-in: m"},
      {401, R"({"code":"c"})", "WorkOS refused the sign-in: c"},
      {400, "{}", "WorkOS refused the sign-in: 400 Bad Request"},
      {502, "<html>Bad gateway</html>", "WorkOS gave an unreadable answer"},
      {200, R"({"user":{"email":"a@x","email_verified":true}})", "WorkOS gave an unreadable answer"},
      {200, R"({"code":"a","code":"b"})", "WorkOS gave an unreadable answer"},
      {200, std::string(10 * 1024 * 1024 + 1, ' '), "WorkOS gave an unreadable answer"},
  };
  for (const Case &c : cases) {
    // Cut short because one of the bodies is more than 10 MB long.
    SCOPED_TRACE(c.body.substr(0, 80));
    // A new fake for each case, so the list of requests read below holds this case's alone.
    FakeHttp fake([&](const FakeRequest &) { return FakeResponse{c.status, {}, c.body}; });
    auto sign_in = *WorkosSignIn::make(config_for(fake.base() + "///"));
    auto user = sign_in->authenticate("the-code", kVerifier);
    EXPECT_EQ(user ? user->name : user.error().message(), c.outcome);
    const auto sent = fake.requests();
    // One request whatever the reply was: a refusal or a 502 is not tried again.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/user_management/authenticate");
    EXPECT_EQ(sent[0].header("content-type"), "application/json; charset=utf-8");
    auto body = core::json::parse<core::json::Value>(sent[0].body);
    ASSERT_TRUE(body);
    // The text is compared whole, so an added, missing or reordered field fails. The code verifier
    // takes the place of a client secret, and none is sent.
    EXPECT_EQ(body->to_string(), R"({"client_id":"client_123","grant_type":"authorization_code",)"
                                 R"("code":"the-code","code_verifier":")" +
                                     kVerifier + "\"}");
  }
  // Nothing listening.
  auto unreachable = *WorkosSignIn::make(config_for("http://127.0.0.1:1"));
  auto failed = unreachable->authenticate("c", kVerifier);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "WorkOS could not be reached");
  // The short message is for the user; the chain must also keep at least one underlying cause.
  EXPECT_GE(failed.error().chain().size(), 2u);
}

// A gateway with an account and WorkOS sign-in against the fake.
struct WorkosGateway {
  // The order of these members matters: the gateway's configuration needs the fake's address, and
  // the client needs the gateway's port. They are destroyed in reverse, so the fake outlives the
  // gateway that calls it.
  FakeHttp fake{workos_reply};
  SignedInGateway served;
  Client client{served.gateway->port()};

  // Passes a piece of JSON, with its trailing comma, to be placed among the other settings, so it
  // must stay a complete member.
  explicit WorkosGateway(std::string redirect = "https://gw.example/callback")
      : served(R"("workos": {"client_id": "client_123", "redirect_uri": ")" + redirect +
               R"(", "allowed_users": ["user_ok"], "api_base": ")" + fake.base() + R"("}, )") {}

  // The state of a new sign-in started through the route.
  std::string begin(const std::string &query = "") {
    // The query is appended as given, so the caller supplies its "?". The state can be read from
    // the redirect because it is part of the authorize address.
    const Answer answer = client.get("/login/workos/github" + query);
    EXPECT_EQ(answer.status, 303);
    return query_value(answer.header("Location"), "state");
  }
};

TEST(WorkosRoutes, ABrowserSignsInOnceWithTheCookie) {
  // The test's client connects the same way in both rounds; only the configured redirect address
  // differs, and it alone decides whether the cookie is marked Secure.
  for (const bool https : {true, false}) {
    WorkosGateway gateway(https ? "https://gw.example/callback" : "http://127.0.0.1/callback");
    const Answer begun = gateway.client.get("/login/workos/github");
    EXPECT_EQ(begun.status, 303);
    EXPECT_EQ(begun.body, "");
    const std::string location = begun.header("Location");
    EXPECT_TRUE(location.starts_with(gateway.fake.base() +
                                     "/user_management/authorize?response_type=code&client_id="
                                     "client_123&redirect_uri="))
        << location;
    EXPECT_TRUE(location.ends_with("&code_challenge_method=S256")) << location;
    EXPECT_NE(location.find("&provider=GitHubOAuth&"), std::string::npos);

    const std::string state = query_value(location, "state");
    // Plays the part of WorkOS sending the browser back, so the authorize page itself is not
    // visited.
    const Answer signed_in = gateway.client.get("/callback?code=good&state=" + state);
    EXPECT_EQ(signed_in.status, 303);
    EXPECT_EQ(signed_in.header("Location"), "/");
    EXPECT_EQ(signed_in.headers.count("Set-Cookie"), 1u);
    const std::string cookie = signed_in.header("Set-Cookie");
    EXPECT_TRUE(cookie.starts_with("calloverdine_session=")) << cookie;
    EXPECT_EQ(cookie.ends_with("; Secure"), https) << cookie;
    // Sends the cookie back by hand to show that it really opens a session, with the name from
    // WorkOS as the username.
    const std::string account =
        gateway.client
            .send({.target = "/api/account", .headers = {{"Cookie", cookie_of(signed_in)}}})
            .body;
    // Only the two ends are compared, which leaves the details of the remote hosts open.
    EXPECT_TRUE(account.starts_with(R"({"enabled":true,"username":"Ada","remoteHosts":[{)"))
        << account;
    EXPECT_TRUE(account.ends_with(R"(],"providers":["github","google"]})")) << account;

    const Answer again = gateway.client.get("/callback?code=good&state=" + state);
    EXPECT_EQ(again.status, 400);
    EXPECT_NE(again.body.find("<h1>Sign-in was not completed</h1><p class=\"muted\">This sign-in "
                              "expired or was already used. Start again.</p>"),
              std::string::npos);
    // The repeated callback must not hand out a second session.
    EXPECT_FALSE(again.has("Set-Cookie"));
  }
}

TEST(WorkosRoutes, FailuresArePagesWithTheirTexts) {
  WorkosGateway gateway;
  struct Case {
    std::string target;
    int status;
    std::string text; // in the page, or the plain body
  };
  // An error from WorkOS wins even when a code and a state come with it. Its description is shown
  // if there is one, decoded from the query ("+" becomes a space, %21 becomes "!"), otherwise the
  // error's name. An empty error still counts as one and gives an empty text. A missing code and a
  // missing state share one message.
  const Case cases[] = {
      {"/login/workos/GitHub", 400, "<h1>Sign-in could not start</h1><p class=\"muted\">unknown sign-in provider</p>"},
      {"/login/workos/github?app_challenge=abcde", 400, "invalid app challenge"},
      {"/login/workos/github?app_challenge=a&app_challenge=b", 400,
       "Failed to deserialize query string: duplicate field `app_challenge`"},
      {"/callback?error=access_denied&error_description=The+person+said+no%21&code=a&state=b", 400,
       "<h1>Sign-in was not completed</h1><p class=\"muted\">The person said no!</p>"},
      {"/callback?error=access_denied", 400, "<p class=\"muted\">access_denied</p>"},
      {"/callback?error=", 400, "<p class=\"muted\"></p>"},
      {"/callback?code=a", 400, "WorkOS returned without a sign-in code."},
      {"/callback?state=a", 400, "WorkOS returned without a sign-in code."},
      {"/callback?code=good&state=unknown", 400, "This sign-in expired or was already used."},
      {"/session/redeem?code=x", 400, "Failed to deserialize query string: missing field `verifier`"},
      {"/session/redeem?code=x&verifier=y", 401,
       "<h1>This sign-in expired</h1><p class=\"muted\">The sign-in code was already used or is "
       "too old. Start again.</p>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    const Answer answer = gateway.client.get(c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_NE(answer.body.find(c.text), std::string::npos) << answer.body;
  }
  // Needs a fresh state, since the email check is reached only after the flow has been accepted
  // and the code exchanged.
  EXPECT_NE(gateway.client.get("/callback?code=unverified&state=" + gateway.begin()).body.find(
                "WorkOS has not verified this email address."),
            std::string::npos);

  // A user WorkOS signs in but the gateway does not list: 403, one warning, no cookie.
  const std::string state = gateway.begin();
  // Starts after the flow has begun, so the captured log covers the callback alone.
  testing::internal::CaptureStdout();
  const Answer refused = gateway.client.get("/callback?code=stranger&state=" + state);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused.status, 403);
  EXPECT_FALSE(refused.has("Set-Cookie"));
  EXPECT_NE(refused.body.find("add user_other to workos.allowed_users"), std::string::npos);
  EXPECT_NE(log.find("refused a WorkOS sign-in that is not in workos.allowed_users (user: "
                     "user_other)"),
            std::string::npos)
      << log;

  // Password sign-in is refused while WorkOS is configured.
  const Answer password = gateway.served.login(gateway.client);
  EXPECT_EQ(password.status, 403);
  EXPECT_EQ(password.body, "Sign in with GitHub or Google.");
  // Signed out, the answer has no remote hosts but still lists the providers, so a page can offer
  // them.
  EXPECT_EQ(gateway.client.get("/api/account").body,
            R"({"enabled":true,"username":null,"providers":["github","google"]})");
}

TEST(WorkosRoutes, TheDesktopApplicationRedeemsItsHandOffOnce) {
  WorkosGateway gateway;
  const std::string app_verifier(43, 'q');
  // Both rounds share one gateway, but each gets its own flow and code, so the spoiled code of the
  // first round does not affect the second.
  for (const bool right_first : {false, true}) {
    const std::string state = gateway.begin("?app_challenge=" + pkce_challenge(app_verifier));
    const Answer handed = gateway.client.get("/callback?code=good&state=" + state);
    EXPECT_EQ(handed.status, 303);
    // The browser gets no session here; the cookie comes with the redeem request, which must prove
    // it knows the verifier.
    EXPECT_FALSE(handed.has("Set-Cookie"));
    const std::string location = handed.header("Location");
    // The fixed part is 30 characters and the code 43, together 73. Checking this first makes the
    // cut at 30 below valid.
    ASSERT_EQ(location.size(), 73u) << location;
    ASSERT_TRUE(location.starts_with("calloverdine://signed-in?code="));
    const std::string code = location.substr(30);

    const std::string first = right_first ? app_verifier : std::string(43, 'w');
    const Answer redeemed = gateway.client.get("/session/redeem?code=" + code + "&verifier=" + first);
    if (right_first) {
      EXPECT_EQ(redeemed.status, 303);
      EXPECT_EQ(redeemed.header("Location"), "/");
      EXPECT_EQ(redeemed.headers.count("Set-Cookie"), 1u);
      // The default redirect address is https, so this cookie is marked Secure as well.
      EXPECT_TRUE(redeemed.header("Set-Cookie").ends_with("; Secure"));
    } else {
      EXPECT_EQ(redeemed.status, 401);
    }
    // Used up either way.
    EXPECT_EQ(gateway.client.get("/session/redeem?code=" + code + "&verifier=" + app_verifier).status,
              401);
  }
}

TEST(WorkosRoutes, WithoutWorkosTheRoutesAreNotServed) {
  SignedInGateway served;
  Client client(served.gateway->port());
  for (const char *target : {"/login/workos/github", "/callback?code=a&state=b",
                             "/session/redeem?code=a&verifier=b"}) {
    // The queries are complete, so the 404 comes from the absence of WorkOS and not from a missing
    // field.
    const Answer answer = client.get(target);
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(answer.body, "") << target;
  }
  // Without its query this route answers 400 even here: the fields are read before it is decided
  // whether WorkOS is configured.
  EXPECT_EQ(client.get("/session/redeem").status, 400);
  // No providers member at all, which is how this answer differs from that of a gateway with
  // WorkOS.
  EXPECT_EQ(client.get("/api/account").body, R"({"enabled":true,"username":null})");
}

} // namespace
} // namespace gateway::test
