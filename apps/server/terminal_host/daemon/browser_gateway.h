#pragma once
// The browser gateway as the daemon starts and stops it. The gateway is built over the daemon's
// areas, so the program hands the daemon its two ways of starting one.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "apps/server/terminal_host/daemon/web_config.h"
#include "apps/server/terminal_host/sessions/manager.h"
#include "core/error/result.h"
#include "core/storage/provisional.h"

namespace terminal_host::daemon {

class BrowserGateway {
public:
  virtual ~BrowserGateway() = default;
  // The address browsers open.
  virtual std::string url() const = 0;
  // Stops the gateway first when the process stops.
  virtual boost::asio::awaitable<core::Status> shutdown() = 0;
};

using StartedGateway = core::Result<std::unique_ptr<BrowserGateway>>;

struct GatewayStarts {
  // Inside the terminal host: its own terminals, no account.
  std::function<boost::asio::awaitable<StartedGateway>(
      WebConfig config, sessions::SessionManager manager, bool auto_connect, bool connect)>
      local;
  // Standalone, for the daemons of a hosts registry file. The settings are asked for once the
  // registry has loaded; they note in `made` the token file they may create. A start that fails
  // takes back every file it made (the account file, the token).
  std::function<boost::asio::awaitable<StartedGateway>(
      std::filesystem::path registry, bool connect,
      std::function<core::Result<WebConfig>(storage::Provisional &made)> settings)>
      standalone;
};

} // namespace terminal_host::daemon
