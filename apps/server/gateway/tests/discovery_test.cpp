// GET /api/discovery over loopback with a fake `tailscale` program: the machines in document
// order, the 503 texts of a missing, failing, slow or stopped program, and 404 without an account.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "apps/server/gateway/tests/support/account_gateway.h"
#include "apps/server/gateway/web_account/discovery.h"
#include "apps/server/tests/support/fake_tools.h"
#include "core/storage/file_io.h"

namespace gateway::test {
namespace {

namespace fs = std::filesystem;

// A gateway with an account whose `tailscale` runs whatever the test last wrote to `behaviour`.
struct DiscoveryGateway {
  // The order of these members matters: each initializer uses ones above it. The gateway's
  // configuration needs the tools' folder, the client needs the gateway's port, and the cookie
  // needs a login through that client. Destruction runs in reverse, so the tools outlive the
  // gateway.
  host_test::FakeTools tools;
  fs::path behaviour = tools.folder() / "behaviour";
  SignedInGateway served;
  Client client{served.gateway->port()};
  std::string cookie = cookie_of(served.login(client));

  explicit DiscoveryGateway(std::optional<fs::path> program = std::nullopt)
      : served("", false, [&](web_server::WebConfig &config) {
          // Runs while `served` is being built, before the constructor's body has added the fake
          // program; only the path is needed by then.
          config.tailscale = program.value_or(tools.folder() / "tailscale");
        }) {
    // Any arguments other than `status --json` exit with 9, so a changed command line shows up as
    // a failing program. The behaviour file is sourced, not run as a child, so its `exit`, `$$`
    // and `exec` act on this very shell.
    tools.add("tailscale", "[ \"$*\" = 'status --json' ] || exit 9\n. '" + behaviour.string() +
                               "'\n");
  }
  Answer discover(const std::string &script) {
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the request goes out. Each call replaces the last script, which lets one gateway
    // serve many cases.
    std::ofstream(behaviour) << script;
    return client.send({.target = "/api/discovery", .headers = {{"Cookie", cookie}}});
  }
};

// The quoted DOC delimiter stops the shell from expanding anything in the document. The exit code
// comes after the full output, so a program can print a good answer and still fail.
std::string prints(const std::string &document, int code = 0) {
  return "cat <<'DOC'\n" + document + "\nDOC\nexit " + std::to_string(code) + "\n";
}

TEST(Discovery, ListsSelfThenThePeersInDocumentOrder) {
  DiscoveryGateway gateway;
  // "Peer" stands before "Self" and zeta before alpha, so neither plain document order nor sorting
  // by name would give the expected list. The ghost has no "TailscaleIPs" and is left out, while
  // alpha's empty list keeps it in. Values of the wrong type fall back: the address 7 is dropped,
  // "yes" counts as offline, and a null name or numeric OS becomes empty. Both trailing dots of
  // zeta's name go.
  const std::string document = R"({
    "BackendState": "Running",
    "Peer": {
      "nodekey:zz": {"HostName": "zeta", "DNSName": "zeta.tail.ts.net..", "TailscaleIPs": [7, "100.64.0.9", "fd7a::9"], "Online": "yes", "OS": "linux"},
      "nodekey:no-ips": {"HostName": "ghost", "Online": true},
      "nodekey:aa": {"HostName": "alpha", "DNSName": null, "TailscaleIPs": [], "Online": true, "OS": 3}
    },
    "Self": {"HostName": "gw", "DNSName": "gw.tail.ts.net.", "TailscaleIPs": ["100.64.0.1"], "Online": true, "OS": "linux"}
  })";
  const Answer answer = gateway.discover(prints(document));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(
      answer.body,
      R"([{"name":"gw","dns_name":"gw.tail.ts.net","addresses":["100.64.0.1"],"online":true,"os":"linux"},)"
      R"({"name":"zeta","dns_name":"zeta.tail.ts.net","addresses":["100.64.0.9","fd7a::9"],"online":false,"os":"linux"},)"
      R"({"name":"alpha","dns_name":"","addresses":[],"online":true,"os":""}])");

  // Only the gateway's own machine, and a "Self" that cannot be listed.
  EXPECT_EQ(gateway.discover(prints(R"({"BackendState":"Running","Self":{"HostName":"gw","TailscaleIPs":[]}})")).body,
            R"([{"name":"gw","dns_name":"","addresses":[],"online":false,"os":""}])");
  // A machine that cannot be listed is no error: the answer is still 200, with an empty array.
  const Answer none = gateway.discover(prints(R"({"BackendState":"Running","Self":{"DNSName":"x."}})"));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]");
}

TEST(Discovery, ProgramsThatCannotAnswerGetTheirTexts) {
  DiscoveryGateway gateway;
  const std::string running = R"({"BackendState":"Running"})";
  struct Case {
    std::string script;
    std::string text; // empty: the JSON reader's own message
  };
  // The first case prints a valid document but exits with 1, so the exit status outweighs the
  // output. The state is compared with its case, so "running" is not connected, and neither is a
  // document whose top level is an array. The last three are a truncated document, trailing text
  // and no output at all.
  const Case cases[] = {
      {prints(running, 1), "Tailscale discovery is unavailable on the gateway."},
      {"kill -TERM $$\n", "Tailscale discovery is unavailable on the gateway."},
      {prints(R"({"BackendState":"running"})"), "Tailscale is not connected on the gateway."},
      {prints(R"({"BackendState":"Stopped","Self":{}})"), "Tailscale is not connected on the gateway."},
      {prints(R"({"Self":{}})"), "Tailscale is not connected on the gateway."},
      {prints(R"([{"BackendState":"Running"}])"), "Tailscale is not connected on the gateway."},
      {prints("{\"BackendState\":"), ""},
      {prints(running + " trailing"), ""},
      {"exit 0\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    const Answer answer = gateway.discover(c.script);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
    // The reader's wording is left open; it only has to be one non-empty line.
    if (c.text.empty()) {
      EXPECT_FALSE(answer.body.empty());
      EXPECT_EQ(answer.body.find('\n'), std::string::npos) << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.text);
    }
  }
}

TEST(Discovery, AMissingOrUnrunnableProgramIsNotInstalled) {
  for (const bool exists : {false, true}) {
    host_test::FakeTools others;
    others.add_plain("tailscale", "not a program");
    DiscoveryGateway gateway(exists ? others.folder() / "tailscale"
                                    : others.folder() / "missing" / "tailscale");
    // The script is irrelevant here, since the configured path leads away from the fixture's own
    // fake.
    const Answer answer = gateway.discover("");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "Tailscale is not installed on the gateway.");
  }
}

TEST(Discovery, ASlowProgramTimesOutAndIsKilled) {
  DiscoveryGateway gateway;
  const fs::path pid_file = gateway.tools.folder() / "pid";
  // The shell records its process id first, then `exec` turns that same process into the sleep, so
  // the id in the file is the one that has to be gone.
  const Answer answer =
      gateway.discover("echo $$ > '" + pid_file.string() + "'\nexec sleep 120\n");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "Tailscale discovery timed out.");
  const pid_t pid = std::stoi(*storage::read_file(pid_file));
  // Signal 0 delivers nothing and only asks whether the process exists. ESRCH also shows that it
  // was reaped, as a zombie would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Discovery, AGatewayWithoutAnAccountDoesNotServeIt) {
  TempFolder temp;
  host_test::FakeTools tools;
  // This program would list one machine if asked, so the 404 comes from the absent account and not
  // from a failing program.
  tools.add("tailscale", prints(R"({"BackendState":"Running","Self":{"HostName":"gw","TailscaleIPs":[]}})"));
  write_stub_assets(temp.path() / "dist");
  auto config = loopback_config(temp.path() / "dist");
  config.tailscale = tools.folder() / "tailscale";
  auto gateway = Gateway::start(std::move(config), browser_hosts::BrowserHosts{});
  ASSERT_TRUE(gateway) << gateway.error().report();
  const Answer answer = Client((*gateway)->port()).get("/api/discovery");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "");
}

} // namespace
} // namespace gateway::test
