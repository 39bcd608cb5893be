// The hosts registry, browser targets and what a browser is offered at start.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "apps/server/gateway/browser_hosts/browser_hosts.h"
#include "apps/server/gateway/tests/support/account_gateway.h"
#include "apps/server/gateway/tests/support/gateway_fixture.h"
#include "core/log/log.h"

namespace gateway::test {
namespace {

namespace fs = std::filesystem;
using browser_hosts::BrowserHosts;

// Checks how a hosts registry in JSON becomes a BrowserHosts: which registries load, which hosts
// are served once an account file exists, which target a request path reaches, and when a page is
// given the gateway token. Most tests build entries with host_entry and load them through a
// RegistryFolder, which holds hosts.json and its token files in one temporary folder. The account
// test uses a Registry instead and loads it once before its cases, since that first load makes the
// account file they are compared with.
std::string host_entry(std::string id, std::string token_file = "t") {
  // The doubled braces are fmt escapes for the literal braces of the JSON object; only the ID and
  // the token file name are filled in.
  return fmt::format(R"({{"id":"{}","label":"L","server":"127.0.0.1:1","trust_cert":"c.pem",)"
                     R"("token_file":"{}"}})",
                     id, token_file);
}

struct RegistryFolder {
  TempFolder temp;
  // Uppercase digits and a trailing newline are deliberate: the load test expects 64 lowercase
  // digits back, so it covers both the case folding and the trimming.
  RegistryFolder() { write_token("t", std::string(64, 'D') + "\n"); }
  void write_token(const std::string &name, const std::string &text,
                   fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode is changed or the file is read.
    std::ofstream(temp.path() / name) << text;
    // Set after writing, so the mode is exactly `perms` whatever the umask gave the new file.
    fs::permissions(temp.path() / name, perms);
  }
  // Each call overwrites hosts.json, so a table of cases can share one folder and its token files.
  core::Result<BrowserHosts> load(const std::string &text) {
    std::ofstream(temp.path() / "hosts.json") << text;
    return BrowserHosts::load(temp.path() / "hosts.json");
  }
};

TEST(BrowserHosts, LoadsTheRegistryByItsRules) {
  RegistryFolder folder;
  folder.write_token("short", std::string(63, 'a'));
  // The text is a valid token, so only the group read bit can make this file fail.
  folder.write_token("open", std::string(64, 'a'), fs::perms::owner_all | fs::perms::group_read);
  // Entries h0 to h16 make 17 distinct hosts, one over the limit, so no duplicate ID can be the
  // reason for the refusal.
  std::string seventeen;
  for (int i = 0; i < 17; ++i)
    seventeen += (i ? "," : "") + host_entry("h" + std::to_string(i));
  struct Case {
    std::string text;
    std::string error; // start of the joined chain; "" loads
  };
  // Some cases also pin the order of checks: the second "a" names a missing token file, yet the
  // duplicate ID is reported, and the workos error comes before the one for an empty host list.
  // "web-1" beside "Web-1" loads because IDs are compared with case.
  const Case cases[] = {
      {R"({"hosts":[)" + host_entry("web-1") + "," + host_entry("Web-1") + "]}", ""},
      {R"({"hosts":[]})", "configure 1–16 browser hosts"},
      {R"({"hosts":[)" + seventeen + "]}", "configure 1–16 browser hosts"},
      {R"({"hosts":[)" + host_entry("web.1") + "]}", "invalid browser host ID"},
      {R"({"hosts":[)" + host_entry("") + "]}", "invalid browser host ID"},
      {R"({"hosts":[)" + host_entry("a") + "," + host_entry("a", "missing") + "]}",
       "duplicate browser host ID"},
      {R"({"hosts":[)" + host_entry("a", "short") + "]}",
       "authentication token must contain exactly 64 hexadecimal characters"},
      {R"({"hosts":[)" + host_entry("a", "open") + "]}",
       "token file must not grant group or other access"},
      {R"({"workos":{},"hosts":[]})", "workos sign-in needs an account_file"},
      {R"({"workos":null,"hosts":[)" + host_entry("web-1") + "]}", ""},
      {R"({"account_file":"a.json","workos":{"client_id":"client_x"},"hosts":[]})",
       "missing field `redirect_uri`"},
      {R"({"account_file":"a.json","workos":{"client_id":"app_x","redirect_uri":"x"},"hosts":[]})",
       "workos.client_id must be a WorkOS client ID (client_…)"},
      {R"({"hosts":[{"id":"a","label":"L","server":"example.com:1","trust_cert":"c",)"
       R"("token_file":"t"}]})",
       "read browser hosts "},
  };
  for (const Case &c : cases) {
    auto hosts = folder.load(c.text);
    const std::string error = hosts ? "" : hosts.error().joined();
    EXPECT_TRUE(error.starts_with(c.error)) << c.text << " gave " << error;
    // Every string starts with "", so the check above passes for a case that should load even when
    // it fails; this one catches that.
    EXPECT_EQ(error.empty(), c.error.empty()) << c.text;
  }
  auto hosts = folder.load(R"({"hosts":[)" + host_entry("web-1") + "]}");
  ASSERT_TRUE(hosts);
  const auto target = hosts->target(std::nullopt);
  ASSERT_TRUE(target);
  const auto &remote = std::get<browser_hosts::Remote>(*target);
  EXPECT_EQ(remote.config.auth_token, std::string(64, 'd'));
  // The entry gives no server name, so this is the default.
  EXPECT_EQ(remote.config.server_name, "localhost");
  // Relative names resolve against the registry's folder. No test writes c.pem, so loading does
  // not need the certificate to exist.
  EXPECT_EQ(remote.config.trust_cert, folder.temp.path() / "c.pem");
}

// A registry whose account file exists is reduced to that file: the account's hosts are served.
// When the registry's hosts differ from them (a token file fixed since, a new host), the gateway
// says so in one line at start and where hosts are changed now; a registry that lists no hosts
// leaves them to the account.
TEST(BrowserHosts, ARegistryWhoseHostsDifferFromItsAccountsSaysSoInOneLine) {
  Registry registry;
  ASSERT_TRUE(BrowserHosts::load(registry.file)) << "the account file is made";
  const auto host = [](const char *id, const char *label, const char *token_file) {
    return fmt::format(R"({{"id":"{}","label":"{}","server":"127.0.0.1:9443",)"
                       R"("trust_cert":"daemon.pem","token_file":"{}"}})",
                       id, label, token_file);
  };
  const std::string saved = host("web-1", "Web one", "daemon.token");
  // The expected text lists the registry's hosts first, each with its changed fields or as not in
  // the account, then the hosts only the account has, parted by "; ".
  const struct Case {
    const char *name;
    std::string hosts;
    std::string token;
    // What the line names; none when no line is due.
    const char *said;
  } cases[] = {
      {"the hosts it made the account with", saved, kDaemonToken, nullptr},
      {"no hosts", "", kDaemonToken, nullptr},
      {"a token file fixed since", saved, std::string(64, 'c'), "(web-1: token_file)"},
      {"a token file that is gone", host("web-1", "Web one", "gone"), kDaemonToken,
       "(web-1: token_file)"},
      {"another label and a new host",
       host("web-1", "Web 1", "daemon.token") + "," + host("web-2", "Web two", "daemon.token"),
       kDaemonToken, "(web-1: label; web-2 is not in the account)"},
      {"only another host", host("web-2", "Web two", "daemon.token"), kDaemonToken,
       "(web-2 is not in the account; web-1 is only in the account)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The file must exist already, as this overload throws otherwise; owner write access lets the
    // next line replace the token.
    fs::permissions(registry.folder / "daemon.token", fs::perms::owner_all);
    std::ofstream(registry.folder / "daemon.token") << c.token << "\n";
    fs::permissions(registry.folder / "daemon.token",
                    fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(registry.file) << R"({"account_file": "state/web.json", "hosts": [)" << c.hosts
                                 << "]}";
    core::log::init(core::log::Filter(), false);
    testing::internal::CaptureStdout();
    const auto hosts = BrowserHosts::load(registry.file);
    // Capture ends before the first ASSERT, which would otherwise return from the test with stdout
    // still redirected.
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(hosts) << hosts.error().report();
    ASSERT_TRUE(hosts->account);
    // The same single host is expected in every case, even where the registry relabels it, drops
    // it or adds web-2.
    const auto served = hosts->account->hosts();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].id, "web-1");
    EXPECT_EQ(served[0].label, "Web one");
    const auto lines = std::count(log.begin(), log.end(), '\n');
    if (!c.said) {
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_EQ(lines, 1) << log;
    EXPECT_NE(log.find(" warning gateway::browser_hosts: "), std::string::npos) << log;
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
    EXPECT_NE(log.find("change them at /account, or remove the account file"), std::string::npos)
        << log;
  }
}

TEST(BrowserHosts, TargetsFollowTheRequestPath) {
  RegistryFolder folder;
  auto hosts = folder.load(R"({"hosts":[)" + host_entry("web-1") + "," + host_entry("a") + "]}");
  ASSERT_TRUE(hosts);
  // Gives the server port for a remote target, and host_entry gives every host port 1, so "1"
  // means that a remote host was reached.
  const auto id_of = [&](std::string_view path) -> std::string {
    const auto target = hosts->target_for_path(path);
    if (!target) return "none";
    if (std::holds_alternative<browser_hosts::Connect>(*target)) return "connect";
    return std::to_string(std::get<browser_hosts::Remote>(*target).config.server.port());
  };
  EXPECT_EQ(id_of("/terminal"), "1");
  // The path must match exactly: a trailing slash, a query, a missing or extra segment and an
  // unknown ID all find nothing. /connect/terminal is here because connect mode is still off.
  for (const char *path : {"/terminal/", "/terminal?x=1", "/hosts/terminal", "/hosts/a/b/terminal",
                           "/connect/terminal", "/hosts/nope/terminal"}) {
    EXPECT_EQ(id_of(path), "none") << path;
  }
  EXPECT_EQ(id_of("/hosts/a/terminal"), "1");
  hosts->connect = true;
  EXPECT_EQ(id_of("/connect/terminal"), "connect");
}

TEST(BrowserHosts, HandsTheGatewayTokenOnlyToLoopbackPages) {
  RegistryFolder folder;
  auto hosts = folder.load(R"({"auto_connect":true,"hosts":[)" + host_entry("web-1") + "]}");
  ASSERT_TRUE(hosts);
  // The hosts are offered either way; the token needs both auto_connect and a true second
  // argument, and the checks below switch one at a time.
  const auto offered = hosts->startup(kToken, false);
  EXPECT_EQ(offered.hosts.size(), 1u);
  EXPECT_FALSE(offered.auth_token);
  EXPECT_EQ(hosts->startup(kToken, true).auth_token, kToken);
  hosts->auto_connect = false;
  EXPECT_FALSE(hosts->startup(kToken, true).auth_token);
}

} // namespace
} // namespace gateway::test
