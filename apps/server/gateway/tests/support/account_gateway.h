#pragma once
// A standalone gateway with an account file on 127.0.0.1: a registry of one daemon in its own
// temporary folder, the account file still to be made, and the password sign-in.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "apps/server/gateway/tests/support/gateway_fixture.h"

namespace gateway::test {

inline const std::string kDaemonToken(64, 'b');

// "calloverdine_session=…" of a sign-in's Set-Cookie.
std::string cookie_of(const Answer &login);

// A registry of one daemon with an account file still to be made, in its own folder. `extra`
// is JSON members written before "hosts" (each ending with a comma).
struct Registry {
  TempFolder temp;
  std::filesystem::path folder = temp.path() / "gw";
  std::filesystem::path file = folder / "hosts.json";

  explicit Registry(std::string extra = "");
  std::string pem() const;
};

struct SignedInGateway {
  Registry registry;
  std::unique_ptr<Gateway> gateway;
  std::shared_ptr<web_account::WebAccount> account;

  explicit SignedInGateway(std::string extra = "", bool tls = false,
                           const std::function<void(web_server::WebConfig &)> &adjust = {});

  Answer login(Client &client, std::string password = "qelto");
};

} // namespace gateway::test
