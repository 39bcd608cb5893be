#pragma once
// The running browser gateway: its HTTP(S) listeners, the browser transport's endpoint and the
// state every request shares.
//
// `bind` checks the settings, reads the workbench files, binds every listener, builds the origins
// the guard admits, starts the endpoint and serves; any failure closes what it had opened.
// `shutdown` stops everything in order: the endpoint, then the listeners (3 s at most, then
// closed), then the browser sessions (3 s at most), then the client endpoints of the relays,
// awaited until they hold no connection.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "apps/server/gateway/browser_hosts/browser_hosts.h"
#include "apps/server/gateway/browser_transport/browser_transport.h"
#include "apps/server/gateway/web_server/http_state.h"
#include "apps/server/terminal_host/daemon/web_config.h"

namespace gateway::web_server {

using terminal_host::daemon::WebConfig;

class WebServer {
public:
  // Errors: "a valid browser authentication token is required", "browser client limit must be
  // 1–1024", the asset error, "bind browser HTTP service on {address}" (any listener, as one line
  // with the system's words and a way out: `daemon::cannot_listen`), "invalid browser origin",
  // "browser origin must be an HTTP(S) origin without a path", "browser origin cannot contain
  // credentials", the browser transport's, "load browser HTTPS certificate".
  static boost::asio::awaitable<core::Result<std::unique_ptr<WebServer>>>
  bind(WebConfig config, browser_hosts::BrowserHosts hosts);
  ~WebServer();

  // The address a browser opens: the first configured origin as written, else the main listener's.
  const std::string &url() const { return url_; }
  web_account::SocketAddress local_addr() const { return local_addr_; }
  // The WebTransport endpoint: its address and certificate.
  const browser_transport::BrowserTransport &transport() const { return *transport_; }
  // Every origin the guard admits exactly, in order (loopback ones first).
  const std::set<std::string, std::less<>> &allowed_origins() const {
    return state_->allowed_origins;
  }

  // The peers that go before strangers now, for the listeners and the WebTransport endpoint.
  const http::VouchedPeers &vouched() const { return *state_->vouched; }

  // Errors: a listener's failure while serving; "join browser connections"; "browser connections
  // did not stop".
  boost::asio::awaitable<core::Status> shutdown();

private:
  struct Listeners;
  WebServer() = default;

  std::string url_;
  web_account::SocketAddress local_addr_;
  std::shared_ptr<HttpState> state_;
  std::unique_ptr<browser_transport::BrowserTransport> transport_;
  std::shared_ptr<Listeners> listeners_;
};

} // namespace gateway::web_server
