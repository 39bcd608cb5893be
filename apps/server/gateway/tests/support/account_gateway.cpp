/*
 * Writes a one-daemon registry to disk and starts a gateway from it, so that a test can sign in by
 * password. The registry comes first because loading the hosts reads its file; the gateway then
 * takes over the loaded hosts. A failed load or start is thrown as an exception. The sign-in goes
 * over a client the test supplies, and its answer can be turned into the text for a Cookie header.
 */
#include "apps/server/gateway/tests/support/account_gateway.h"

#include <gtest/gtest.h>

#include <fstream>

#include "client/tls/dev_cert.h"
#include "core/storage/file_io.h"

namespace gateway::test {

namespace fs = std::filesystem;

std::string cookie_of(const Answer &login) {
  const std::string set = login.header("Set-Cookie");
  // Drops the attributes after the first semicolon: "a=1; Path=/" gives "a=1". Without a
  // semicolon, find returns npos and the whole text is kept.
  return set.substr(0, set.find(';'));
}

Registry::Registry(std::string extra) {
  fs::create_directories(folder);
  EXPECT_TRUE(tls::init_dev_cert(folder / "daemon.pem", folder / "daemon.key"));
  std::ofstream(folder / "daemon.token") << kDaemonToken << "\n";
  fs::permissions(folder / "daemon.token", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(file) << R"({"account_file": "state/web.json", )" << extra
                      << R"("hosts": [{"id": "web-1", "label": "Web one",
                            "server": "127.0.0.1:9443", "trust_cert": "daemon.pem",
                            "token_file": "daemon.token"}]})";
}

std::string Registry::pem() const { return *storage::read_file(folder / "daemon.pem"); }

SignedInGateway::SignedInGateway(std::string extra, bool tls,
                                 const std::function<void(web_server::WebConfig &)> &adjust)
    : registry(std::move(extra)) {
  auto hosts = browser_hosts::BrowserHosts::load(registry.file);
  if (!hosts) throw std::runtime_error(hosts.error().report());
  // Copied before the hosts are moved into the gateway below, after which they can no longer be
  // read here.
  account = hosts->account;
  write_stub_assets(registry.temp.path() / "dist");
  auto config = loopback_config(registry.temp.path() / "dist");
  if (tls) config.tls = std::pair(registry.folder / "daemon.pem", registry.folder / "daemon.key");
  if (adjust) adjust(config);
  auto started = Gateway::start(std::move(config), std::move(*hosts));
  if (!started) throw std::runtime_error(started.error().report());
  gateway = std::move(*started);
}

Answer SignedInGateway::login(Client &client, std::string password) {
  return client.send({.method = "POST",
                      .target = "/api/login",
                      .headers = {{"Content-Type", "application/json"}},
                      .body = R"({"username":"qelto","password":")" + password + "\"}"});
}

} // namespace gateway::test
