// The forge routes over loopback: the token header of a gateway without an account, the
// login session of one with an account, the forge-account header, keeping and forgetting a
// pasted token, and the body refusals; a fake GitHub on 127.0.0.1 answers the relayed asks.
#include <gtest/gtest.h>

#include "apps/server/gateway/tests/support/account_gateway.h"
#include "apps/server/gateway/tests/support/fake_http.h"
#include "core/storage/file_io.h"

namespace gateway::test {
namespace {

namespace fs = std::filesystem;

// Each test starts a real gateway on a loopback port, sends requests through Client and judges the
// answer's status and body. Where an ask is relayed, the fake GitHub's recorded requests show
// which credential went out; where a token is kept, the file on disk shows it. ForgeGateway
// bundles the folder, the fake and a gateway without an account, while the last test builds a
// gateway with a login. Recorded requests pile up over a fixture's life, so the steps inside a
// test depend on their order.
constexpr std::string_view kNotConnected =
    "This page has not connected to this gateway. Reload it and sign in.";

// Doubled braces are fmt's escape for literal ones. Only the forge varies: list_body("gitlab")
// still names github.com, so a different answer to it comes from the forge field alone.
std::string list_body(std::string_view forge) {
  return fmt::format(
      R"({{"list":{{"repository":{{"forge":"{}","site":"github.com","path":"octo/app","remote":"origin"}}}}}})",
      forge);
}

// An empty pull-request list, whatever the ask.
FakeResponse no_pulls(const FakeRequest &) {
  // The empty nodes array is what the tests later see as "list":[] in the gateway's answer.
  return {200, {}, R"({"data":{"repository":{"pullRequests":{"nodes":[]}}}})"};
}

// Member order matters: destruction runs in reverse, so the gateway goes first, while the fake it
// calls and the folder it was given still exist.
struct ForgeGateway {
  TempFolder temp;
  FakeHttp github{no_pulls};
  std::unique_ptr<Gateway> gateway;

  ForgeGateway() {
    write_stub_assets(temp.path() / "dist");
    auto config = loopback_config(temp.path() / "dist");
    config.forge_folder = temp.path() / "kept";
    // Only the folder exists before the start, not a token file, so a file found there later is
    // the result of a request.
    fs::create_directories(*config.forge_folder);
    // The fake is a member initialised before this body runs, so its address is already known
    // here.
    config.forge_api_base = github.base();
    auto started = Gateway::start(std::move(config), browser_hosts::BrowserHosts{});
    // gtest's ASSERT macros cannot return from a constructor; an exception fails the test and
    // carries the start's error report.
    if (!started) throw std::runtime_error(started.error().report());
    gateway = std::move(*started);
  }
  fs::path kept() const { return temp.path() / "kept" / "github.token"; }
};

// Adds the JSON content type whatever the body holds, even "not json". Requests that need another
// type, or none, build their Ask directly.
Ask json_ask(std::string method, std::string target, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return {.method = std::move(method),
          .target = std::move(target),
          .headers = std::move(headers),
          .body = std::move(body)};
}

TEST(ForgeRoutes, WithoutAnAccountOnlyTheGatewayTokenAdmits) {
  ForgeGateway served;
  Client client(served.gateway->port());
  std::string last_differs = kToken;
  // Same length as the real token and different only in the last character, so a comparison that
  // looked at the length or a prefix alone would admit it.
  last_differs.back() = 'b';
  struct Case {
    std::optional<std::string> header;
    bool admitted;
  };
  // The lengths 63 and 65 sit on either side of the accepted 64. nullopt sends no header at all,
  // while "" sends one with an empty value; both must be refused.
  const Case cases[] = {
      {std::nullopt, false},
      {"  " + std::string(64, 'A') + "\t", true}, // either case, white space around
      {kToken, true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {last_differs, false},
      {"", false},
  };
  for (const Case &c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.header) headers.emplace_back("x-calloverdine-token", *c.header);
    // A malformed token tells an admitted request (400) from a refused one (401).
    const Answer answer = client.send(json_ask("PUT", "/api/forge/token",
                                               R"({"forge":"github","token":"a-b"})", headers));
    SCOPED_TRACE(c.header.value_or("(none)"));
    if (c.admitted) {
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body, "That is not a GitHub token.");
    } else {
      EXPECT_EQ(answer.status, 401);
      EXPECT_EQ(answer.body, kNotConnected);
      EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // The guard refuses before the body is read, for every route of the four.
  for (const auto &[method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/forge"},
           {"POST", "/api/forge/account/ask"},
           {"DELETE", "/api/forge/token?forge=github"}}) {
    const Answer answer = client.send(json_ask(method, target, "not json"));
    EXPECT_EQ(answer.status, 401) << target;
    EXPECT_EQ(answer.body, kNotConnected) << target;
  }
}

TEST(ForgeRoutes, AKeptTokenServesTheAsksUntilItIsForgotten) {
  ForgeGateway served;
  Client client(served.gateway->port());
  const std::pair<std::string, std::string> token{"x-calloverdine-token", kToken};

  const Answer kept = client.send(json_ask("PUT", "/api/forge/token",
                                           R"({"forge":"github","token":"  ghp_pasted  "})",
                                           {token}));
  EXPECT_EQ(kept.status, 204);
  EXPECT_EQ(kept.body, "");
  // The blanks around the pasted token are gone and one newline ends the file. That newline must
  // not reach the Authorization header checked below.
  EXPECT_EQ(*storage::read_file(served.kept()), "ghp_pasted\n");

  const Answer listed =
      client.send(json_ask("POST", "/api/forge", list_body("github"), {token}));
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.header("Content-Type"), "application/json");
  EXPECT_EQ(listed.body, R"({"answer":{"Ok":{"list":[]}},"source":"pasted"})");
  // Fatal on purpose: the next line indexes the first request, which an empty list would not have.
  ASSERT_EQ(served.github.requests().size(), 1u);
  EXPECT_EQ(served.github.requests()[0].header("authorization"), "Bearer ghp_pasted");

  // An ask no request can be built for (commits that are not object ids), and the account
  // route's refusal of another forge whatever its header says.
  const std::string compare =
      R"({"compare":{"repository":{"forge":"github","site":"github.com","path":"octo/app","remote":"origin"},"base":"main","head":"topic"}})";
  const Answer nothing = client.send(json_ask("POST", "/api/forge", compare, {token}));
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(nothing.body, "Not something this gateway asks a git provider.");
  // The account header is usable here, so the 400 comes from the ask itself. Unlike the shared
  // route, this one answers with an empty body.
  const Answer nothing_for_account = client.send(json_ask(
      "POST", "/api/forge/account/ask", compare, {token, {"x-calloverdine-forge-account", "abc"}}));
  EXPECT_EQ(nothing_for_account.status, 400);
  EXPECT_EQ(nothing_for_account.body, "");
  const Answer no_account = client.send(json_ask(
      "POST", "/api/forge/account/ask", list_body("gitlab"),
      {token, {"x-calloverdine-forge-account", "abc"}}));
  EXPECT_EQ(no_account.status, 401);
  EXPECT_EQ(no_account.body, "Connect GitHub for this account.");

  const Answer forgotten = client.send({.method = "DELETE",
                                        .target = "/api/forge/token?forge=github",
                                        .headers = {token}});
  EXPECT_EQ(forgotten.status, 204);
  EXPECT_FALSE(fs::exists(served.kept()));
  // A missing forge and a repeated one both fail while the query is read.
  for (const char *target : {"/api/forge/token", "/api/forge/token?forge=github&forge=github"}) {
    const Answer refused = client.send({.method = "DELETE", .target = target, .headers = {token}});
    EXPECT_EQ(refused.status, 400) << target;
    EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string")) << refused.body;
  }
  // Still the single list request from above: neither the refused asks nor the deletions were
  // relayed.
  EXPECT_EQ(served.github.requests().size(), 1u);
}

TEST(ForgeRoutes, TheForgeAccountHeaderIsUsedOnlyWhenUsable) {
  ForgeGateway served;
  Client client(served.gateway->port());
  const std::pair<std::string, std::string> token{"x-calloverdine-token", kToken};
  struct Case {
    std::string header;
    bool used;
  };
  // 255 characters are used and 256 are not. Blanks around a value are trimmed before it is
  // judged, so " gho_account " passes and "   " counts as nothing.
  const Case cases[] = {
      {std::string(255, 'x'), true},   {" gho_account ", true}, {std::string(256, 'x'), false},
      {"has-dash", false},             {"has.dot", false},      {"   ", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header);
    const Answer answer = client.send(json_ask("POST", "/api/forge/account/ask",
                                               list_body("github"),
                                               {token, {"x-calloverdine-forge-account", c.header}}));
    if (c.used) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, R"({"answer":{"Ok":{"list":[]}},"source":"account"})");
      std::string trimmed = c.header;
      // Erases every space, which equals trimming only because the used values have none inside.
      std::erase(trimmed, ' ');
      // Requests accumulate over the cases, so the last one belongs to this case.
      EXPECT_EQ(served.github.requests().back().header("authorization"), "Bearer " + trimmed);
    } else {
      EXPECT_EQ(answer.status, 401);
      EXPECT_EQ(answer.body, "Connect GitHub for this account.");
    }
  }
}

TEST(ForgeRoutes, BodiesAndPastedTokensAreRefusedWithTheirTexts) {
  ForgeGateway served;
  const std::pair<std::string, std::string> token{"x-calloverdine-token", kToken};
  // Only the beginning of the body is compared, which leaves the detail after it free to change.
  struct Case {
    std::string method, target, content_type, body;
    int status;
    std::string starts;
  };
  // Each case breaks one thing. The text/plain one carries a valid ask, so only its type is wrong;
  // the 413 body is 262,145 blanks, one byte over 256 KiB. A blank token is well-formed and gets
  // 400, whereas a missing one does not fit the expected shape and gets 422.
  const Case cases[] = {
      {"POST", "/api/forge", "application/json", "{not json", 400,
       "Failed to parse the request body as JSON"},
      {"POST", "/api/forge", "text/plain", list_body("github"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/forge", "application/json", R"({"nothing":{}})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"POST", "/api/forge", "application/json", std::string(256 * 1024 + 1, ' '), 413,
       "Failed to buffer the request body"},
      {"PUT", "/api/forge/token", "application/json", R"({"forge":"gitlab","token":"abc"})", 400,
       "That is not a GitLab token."},
      {"PUT", "/api/forge/token", "application/json", R"({"forge":"elsewhere","token":"abc"})",
       400, "That is not a this git provider token."},
      {"PUT", "/api/forge/token", "application/json", R"({"forge":"github","token":"   "})", 400,
       "That is not a GitHub token."},
      {"PUT", "/api/forge/token", "application/json", R"({"forge":"github"})", 422,
       "Failed to deserialize the JSON body into the target type"},
  };
  for (const Case &c : cases) {
    // Keeps the oversized body out of the failure output; shorter bodies appear whole.
    SCOPED_TRACE(c.body.substr(0, 60));
    // A refused body may end the connection: one per case.
    Client client(served.gateway->port());
    const Answer answer = client.send({.method = c.method,
                                       .target = c.target,
                                       .headers = {token, {"Content-Type", c.content_type}},
                                       .body = c.body});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.body.starts_with(c.starts)) << answer.body;
  }
  // Nothing was kept and nothing reached GitHub.
  EXPECT_FALSE(fs::exists(served.kept()));
  // One gateway and one fake serve all the cases, so this single check after the loop covers each
  // of them.
  EXPECT_TRUE(served.github.requests().empty());
}

TEST(ForgeRoutes, WithAnAccountTheLoginSessionAdmitsAndNoSharedTokenIsKept) {
  // Declared before the gateway, which therefore stops first; the callback below also holds a
  // reference to it.
  FakeHttp github(no_pulls);
  SignedInGateway served("", false, [&](web_server::WebConfig &config) {
    config.forge_api_base = github.base();
  });
  Client client(served.gateway->port());
  // Not signed in: the request guard answers first, token header or not.
  EXPECT_EQ(client.send(json_ask("POST", "/api/forge", list_body("github"),
                                 {{"x-calloverdine-token", kToken}}))
                .status,
            401);
  // The session travels by hand: each later request must carry this cookie itself.
  const std::string cookie = cookie_of(served.login(client));
  // The wrong gateway token is deliberate: with an account the session decides, and a bad token
  // header does not spoil the request.
  const Answer asked = client.send(json_ask(
      "POST", "/api/forge/account/ask", list_body("github"),
      {{"Cookie", cookie}, {"x-calloverdine-token", "wrong"},
       {"x-calloverdine-forge-account", "gho_mine"}}));
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(asked.body, R"({"answer":{"Ok":{"list":[]}},"source":"account"})");
  // One person's pasted token must not serve everybody who signs in.
  const Answer kept = client.send(json_ask(
      "PUT", "/api/forge/token", R"({"forge":"github","token":"ghp_shared"})", {{"Cookie", cookie}}));
  // The session is valid, so this is a refusal of keeping the token, not of the caller. The
  // wording is left open; it just must not be empty.
  EXPECT_EQ(kept.status, 409);
  EXPECT_FALSE(kept.body.empty());
}

} // namespace
} // namespace gateway::test
