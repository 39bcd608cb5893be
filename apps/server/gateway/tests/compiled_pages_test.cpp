// The pages compiled into the gateway: served with their types from the files in the tree, with
// no inline script, and their own logic checked by `node --test` when Node.js is installed.
#include <gtest/gtest.h>

#include <regex>

#include "apps/server/gateway/tests/support/gateway_fixture.h"
#include "apps/server/terminal_host/process/child.h"
#include "core/storage/file_io.h"

namespace gateway::test {
namespace {

namespace fs = std::filesystem;
// Page files are read from the source tree at run time, while the gateway answers from the copies
// built into it, so a page edited without a rebuild fails the body comparison.
const fs::path kPages = fs::path(CALLOVERDINE_SOURCE_DIR) / "apps/server/gateway/web_server/pages";

TEST(CompiledPages, AreServedAsWrittenInTheTree) {
  TempFolder temp;
  write_stub_assets(temp.path() / "dist");
  auto gateway = Gateway::start(loopback_config(temp.path() / "dist"), browser_hosts::BrowserHosts{});
  ASSERT_TRUE(gateway) << gateway.error().report();
  Client client((*gateway)->port());
  struct Case {
    std::string path, file, type;
  };
  // Six requests cover five files, because both /login and /account answer with account.html.
  const Case cases[] = {
      {"/login", "account.html", "text/html; charset=utf-8"},
      {"/account", "account.html", "text/html; charset=utf-8"},
      {"/account.js", "account.js", "text/javascript; charset=utf-8"},
      {"/account.css", "account.css", "text/css; charset=utf-8"},
      {"/appearance.js", "appearance.js", "text/javascript; charset=utf-8"},
      {"/appearance.css", "appearance.css", "text/css; charset=utf-8"},
  };
  for (const Case &c : cases) {
    const Answer answer = client.get(c.path);
    EXPECT_EQ(answer.status, 200) << c.path;
    EXPECT_EQ(answer.header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(answer.body, *storage::read_file(kPages / c.file)) << c.path;
  }
  // The policy forbids inline script: every script element names its file.
  const std::string page = client.get("/login").body;
  // Matches opening tags only: a closing tag has a slash before the name.
  const std::regex script("<script[^>]*>");
  int scripts = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), script); it != std::sregex_iterator();
       ++it, ++scripts) {
    // The leading space keeps an attribute such as data-src from counting, and the slash demands a
    // path from the root: src="/account.js" passes, src="account.js" does not.
    EXPECT_NE(it->str().find(" src=\"/"), std::string::npos) << it->str();
  }
  // Without an exact count, a page in which the pattern matched nothing would pass the loop
  // unchecked. Adding a script to the page means raising this number.
  EXPECT_EQ(scripts, 2);
  // Pins the opening comment of each appearance file, so rewording either in the tree means
  // changing it here too.
  EXPECT_TRUE(client.get("/appearance.js").body.starts_with(
      "/* Device-local appearance. Theme files are data; no source URLs are fetched. */\n"));
  EXPECT_TRUE(client.get("/appearance.css").body.starts_with(
      "/* Defaults remain readable if storage or JavaScript is unavailable. */\n"));
}

TEST(CompiledPages, PageLogicPassesItsNodeTests) {
  const auto node = terminal_host::process::executable("node");
  if (!node) GTEST_SKIP() << "Node.js is not installed";
  expect_node_tests_pass(*node,
                         fs::path(CALLOVERDINE_SOURCE_DIR) / "apps/server/gateway/tests/pages/");
}

} // namespace
} // namespace gateway::test
