/*
 * Starts and stops the browser-facing HTTP(S) service of the gateway. `bind` validates the
 * settings, opens the TCP listeners, derives the allowed hosts and origins from them, fills the
 * shared `HttpState`, binds the browser transport and then spawns one serving task per listener.
 * Those tasks share the router, the optional TLS context and a `Listeners` record, through which
 * one failing listener stops the others. `shutdown` works through the same objects in turn:
 * transport, listeners, sessions, then the relay endpoints. The cancel token in the state asks for
 * an orderly stop, while the abort token in `Listeners` cuts off what still runs.
 */
#include "apps/server/gateway/web_server/web_server.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "apps/server/gateway/browser_transport/loopback.h"
#include "apps/server/gateway/http/serve.h"
#include "apps/server/gateway/web_server/routes.h"
#include "apps/server/terminal_host/daemon/socket_address.h"
#include "apps/server/terminal_host/shared_server/manager_host.h"
#include "client/tls/pem.h"
#include "core/log/log.h"
#include "core/storage/file_io.h"

namespace gateway::web_server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using web_account::SocketAddress;

// How long `shutdown` lets the listeners finish by themselves before it cancels their abort token.
constexpr auto kListenerStop = std::chrono::seconds(3);
// How long `shutdown` waits for tracked sessions once the listeners are done; running past it
// turns the result into an error.
constexpr auto kSessionStop = std::chrono::seconds(3);
// Forge asks (8 at most at once) and sign-in exchanges wait on the network here, beside the
// compression of files: enough threads that a slow forge never holds up a page's files.
constexpr std::size_t kBlockingThreads = 12;
// Password digests: two at a time at most, whatever the number of sign-ins waiting.
constexpr std::size_t kSignInThreads = 2;
// The login a new account file is given, which nobody should keep where other machines reach.
constexpr std::string_view kDefaultPassword = "qelto";

const core::log::Target kWebServerLog("gateway::web_server");

// The first listener other machines may reach (a wildcard address reaches them all).
std::optional<SocketAddress> reachable_listener(const WebConfig &config) {
  if (!terminal_host::daemon::is_loopback(config.listen.ip)) return config.listen;
  for (const SocketAddress &address : config.also_listen) {
    if (!terminal_host::daemon::is_loopback(address.ip)) return address;
  }
  return std::nullopt;
}

// The listener `option` asks for.
core::Result<tcp::acceptor> listen_on(asio::any_io_executor executor, const SocketAddress &address,
                                      std::string_view option) {
  // Each step runs only if the one before it succeeded, so `error` holds the first failure.
  // Address reuse has to be set before the bind to have an effect; it lets a restarted gateway
  // take its port again while old connections linger. `option` serves only to tell the user which
  // setting failed.
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(address.tcp().protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(address.tcp(), error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return terminal_host::daemon::cannot_listen("bind browser HTTP service", "TCP", address, option,
                                                error);
  }
  return acceptor;
}

// Tells `bind` which listeners add no origin of their own: a wildcard names no single host a
// browser could visit, and the loopback names are listed separately.
bool unspecified_or_loopback(const asio::ip::address &ip) {
  return ip.is_unspecified() || terminal_host::daemon::is_loopback(ip);
}

// Bytes no URI may hold.
bool uri_text(std::string_view text) {
  // Rejects control bytes, the space, DEL and everything outside ASCII, then the printable
  // characters listed below. The cast to unsigned matters: with a signed `char`, bytes from 0x80
  // up would be negative. Empty text is refused too.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f ||
        std::string_view("<>\"{}|\\^`").find(c) != std::string_view::npos)
      return false;
  }
  return !text.empty();
}

// The host (with port) of an admissible origin, lower-cased.
core::Result<std::string> origin_authority(std::string_view origin) {
  if (!uri_text(origin)) {
    return core::Error("the text is not a URI").context("invalid browser origin");
  }
  const auto parts = browser_transport::parse_absolute(origin);
  const bool http_scheme = parts && (http::ascii_lower(parts->scheme) == "http" ||
                                     http::ascii_lower(parts->scheme) == "https");
  if (!http_scheme || parts->authority.empty() || !(parts->path.empty() || parts->path == "/") ||
      parts->has_query) {
    return core::Error("browser origin must be an HTTP(S) origin without a path");
  }
  // An authority may carry "user:password@" before the host, which would otherwise end up in the
  // set of allowed hosts.
  if (parts->authority.find('@') != std::string_view::npos) {
    return core::Error("browser origin cannot contain credentials");
  }
  return http::ascii_lower(parts->authority);
}

// OpenSSL calls this during the handshake with the protocols the client offers, each prefixed by
// its length. Without a common protocol the answer is NOACK, which lets the handshake continue
// with no protocol agreed, so clients that offer something else are not cut off here.
int select_http11(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                  unsigned int inlen, void *) {
  // The list is in wire form: 0x08 is the length of "http/1.1". The array is static because `*out`
  // may point into it after the return, and `sizeof - 1` leaves out the terminating NUL.
  static const unsigned char kOffered[] = "\x08http/1.1";
  unsigned char *chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kOffered, sizeof kOffered - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The HTTPS settings: the PEM chain and exactly one PEM private key, ALPN "http/1.1" only (the
// guard reads the Host header, which HTTP/2 does not carry).
core::Result<std::shared_ptr<asio::ssl::context>> https_context(const fs::path &cert,
                                                                const fs::path &key) {
  const std::string key_text = TRY(storage::read_file(key));
  // The whole key file is walked only to count private keys. OpenSSL would load the first one and
  // ignore the rest, so a file with two keys is refused rather than one being picked silently.
  // Other kinds of sections do not count.
  tls::pem::Reader keys(key_text);
  int private_keys = 0;
  for (;;) {
    auto section = TRY(keys.next());
    if (!section) break;
    if (section->is_private_key()) ++private_keys;
  }
  if (private_keys != 1) return core::Error("the key file must hold exactly one private key");
  const std::string cert_text = TRY(storage::read_file(cert));

  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  // Switching these versions off leaves TLS 1.2 and newer.
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
  boost::system::error_code error;
  context->use_certificate_chain(asio::buffer(cert_text), error);
  if (!error) context->use_private_key(asio::buffer(key_text), asio::ssl::context::pem, error);
  if (error) return core::Error(error.message());
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    return core::Error("the private key does not match the certificate");
  }
  SSL_CTX_set_alpn_select_cb(context->native_handle(), select_http11, nullptr);
  return context;
}

} // namespace

// The listener tasks: the first failure stops them all and is kept for the shutdown.
struct WebServer::Listeners {
  // Holds one entry per listener task; `idle()` completes when all have been dropped.
  http::TaskTracker running;
  core::async::CancellationToken abort;
  std::mutex mutex;
  // Guarded by `mutex`. Once set it is not replaced, so errors that follow from the stop itself do
  // not hide the cause.
  std::optional<core::Error> failure;

  void record(core::Error error) {
    {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::move(error);
    }
    // Cancelled after the lock is released, so that a handler woken by it can call `record`
    // without meeting a held mutex.
    abort.cancel();
  }
};

// Only signals both tokens and does not wait for the tasks; a caller that needs them finished must
// await `shutdown` first. The pointers are null until `bind` has filled them in.
WebServer::~WebServer() {
  if (state_) state_->cancel.cancel();
  if (listeners_) listeners_->abort.cancel();
}

asio::awaitable<core::Result<std::unique_ptr<WebServer>>>
WebServer::bind(WebConfig config, browser_hosts::BrowserHosts hosts) {
  const auto executor = co_await asio::this_coro::executor;
  // The settings are checked before any socket is opened, so a refused configuration leaves
  // nothing to undo.
  if (!web_account::is_token_text(config.token.text())) {
    co_return core::Error("a valid browser authentication token is required");
  }
  if (config.max_clients < 1 || config.max_clients > 1024) {
    co_return core::Error("browser client limit must be 1–1024");
  }
  const std::optional<SocketAddress> reachable = reachable_listener(config);
  if (hosts.auto_connect && !hosts.account && reachable) {
    co_return core::Error(fmt::format(
        "automatic connection hands the gateway token to pages of this machine only, but the "
        "browser listener {} is not a loopback address",
        reachable->to_string()));
  }
  AssetTable assets = CO_TRY(load_assets(config.assets));
  // Built from `assets` while the table is still here; it is moved into the state further down.
  WorkbenchAssets workbench = WorkbenchAssets::from_assets(assets);

  std::vector<tcp::acceptor> acceptors;
  acceptors.push_back(CO_TRY(listen_on(executor, config.listen, "--web-listen")));
  // Read back from the socket rather than from the configuration, so a configured port of 0
  // becomes the port the system chose.
  const SocketAddress local{acceptors.front().local_endpoint().address(),
                            acceptors.front().local_endpoint().port()};
  for (const SocketAddress &address : config.also_listen) {
    acceptors.push_back(CO_TRY(listen_on(executor, address, "--web-also-listen")));
  }

  const std::string scheme = config.tls ? "https" : "http";
  std::vector<std::string> origins;
  for (const std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    origins.push_back(fmt::format("{}://{}:{}", scheme, host, local.port));
  }
  for (const tcp::acceptor &acceptor : acceptors) {
    const auto bound = acceptor.local_endpoint();
    if (unspecified_or_loopback(bound.address())) continue;
    origins.push_back(
        fmt::format("{}://{}", scheme, SocketAddress{bound.address(), bound.port()}.to_string()));
  }
  for (std::string origin : config.origins) {
    while (origin.ends_with('/'))
      origin.pop_back();
    origins.push_back(std::move(origin));
  }
  auto state = std::make_shared<HttpState>();
  // Every origin passes through `origin_authority`, so a malformed configured one fails the start
  // here. The set keeps host and port only, in lower case.
  for (const std::string &origin : origins) {
    state->allowed_hosts.insert(CO_TRY(origin_authority(origin)));
  }

  const bool connect = hosts.connect;
  // Local hosts that have none yet get a host over their manager. This happens before the
  // transport is bound and before `hosts` moves into the state, so both are handed the completed
  // entries.
  for (auto &[info, target] : hosts.hosts) {
    if (auto *local = std::get_if<browser_hosts::Local>(&target); local && !local->host) {
      local->host = terminal_host::shared_server::host_over(
          local->manager, static_cast<std::uint32_t>(config.terminal_limit));
    }
  }
  state->blocking = std::make_shared<asio::thread_pool>(kBlockingThreads);
  state->sign_in_checks =
      std::make_shared<web_account::SignInChecks>(kSignInThreads, config.limits.sign_in_waiting);
  state->sign_ins = std::make_shared<web_account::SignInLimits>(web_account::SignInLimits::Settings{
      config.limits.sign_in_failures, config.limits.sign_in_window, config.limits.sign_in_delay,
      config.limits.longest_sign_in_delay, config.limits.sign_in_checks,
      config.limits.sign_in_check_interval});
  // A digest check on the sign-in threads, run only when accounts are kept here and other machines
  // can reach a listener. It only warns: a match does not stop the start, and a check without a
  // result counts as no match.
  if (const auto &account = hosts.account; account && !hosts.workos && reachable) {
    const auto checks = state->sign_in_checks;
    auto place = checks->enter(web_account::SignInChecks::Turn::ahead);
    const auto default_password = co_await checks->run(
        std::move(*place), [account] { return account->has_password(kDefaultPassword); });
    if (default_password.value_or(false)) {
      kWebServerLog.warn(
          "The browser account still has the default password \"{}\" and {} reaches other "
          "machines: change it in {}",
          kDefaultPassword, reachable->to_string(), account->path().string());
    }
  }
  auto transport = CO_TRY(browser_transport::BrowserTransport::bind(
      executor,
      {config.webtransport_listen, config.token.text(), origins,
       static_cast<std::size_t>(config.max_clients)},
      hosts, state->blocking->get_executor(), state->vouched));

  state->config.webtransport_port = transport->local_addr().port;
  state->config.certificate_sha256 = transport->certificate_hash();
  state->config.connect = connect;
  state->workbench = std::move(workbench);
  // From here on the hosts must be read through `state->hosts`, as the sharing decision for the
  // forge does below.
  state->hosts = std::move(hosts);
  state->token = config.token.text();
  state->assets = std::move(assets);
  state->allowed_origins.insert(origins.begin(), origins.end());
  web_forge::Access forge;
  forge.folder = config.forge_folder;
  forge.api_base = config.forge_api_base;
  // Where several people sign in, a shared token would lend one person's GitHub rights to others.
  forge.shared_token = !state->hosts.account;
  state->forge.emplace(std::move(forge), state->blocking->get_executor());
  state->tailscale = config.tailscale;
  state->sockets = std::make_shared<core::async::Semaphore>(config.max_clients);
  state->websocket_idle = config.limits.websocket_idle;
  auto router = std::make_shared<const http::Router>(build_router(state));

  std::shared_ptr<asio::ssl::context> tls;
  // Loaded before any listener task is spawned, so a bad certificate or key ends the start with
  // nothing serving yet. Without TLS the pointer stays null.
  if (config.tls) {
    tls = CO_TRY(https_context(config.tls->first, config.tls->second)
                     .context("load browser HTTPS certificate"));
  }

  const http::ConnectionLimits connection_limits{
      .header_time = config.limits.header_time,
      .idle_time = config.limits.idle_time,
      .write_time = config.limits.write_time,
      .connections = config.limits.connections,
      .connections_per_peer = config.limits.connections_per_peer,
      .body_grace = config.limits.body_grace,
      .body_rate = config.limits.body_rate,
      .answer_rate = config.limits.answer_rate,
  };
  std::unique_ptr<WebServer> server(new WebServer());
  server->listeners_ = std::make_shared<Listeners>();
  for (tcp::acceptor &acceptor : acceptors) {
    // Each listener runs on its own strand. The tracker entry is taken while the handler is being
    // built, so the task is already counted when `bind` returns and `idle()` cannot complete too
    // early.
    asio::co_spawn(asio::make_strand(executor),
                   http::serve_listener(std::move(acceptor), router, tls, connection_limits,
                                        state->vouched, state->cancel,
                                        server->listeners_->abort),
                   [listeners = server->listeners_, entry = server->listeners_->running.enter()](
                       std::exception_ptr failure, core::Status status) mutable {
                     // The exception is looked at first because `status` holds only a default
                     // value when the task threw.
                     if (failure) {
                       listeners->record(core::Error("browser HTTP service task"));
                     } else if (!status) {
                       listeners->record(std::move(status).error());
                     }
                     // The entry is released at the end of the handler, after any failure was
                     // recorded, so a `shutdown` woken by `idle()` finds that failure in place.
                     const auto ended = std::move(entry);
                   });
  }
  server->url_ = config.origins.empty() ? fmt::format("{}://{}", scheme,
                                                      local.ip.is_unspecified()
                                                          ? fmt::format("127.0.0.1:{}", local.port)
                                                          : local.to_string())
                                        : config.origins.front();
  server->local_addr_ = local;
  server->state_ = std::move(state);
  server->transport_ = std::move(transport);
  co_return std::move(server);
}

asio::awaitable<core::Status> WebServer::shutdown() {
  const auto executor = co_await asio::this_coro::executor;
  // Comes first so that the listeners begin to stop while the transport is still closing.
  state_->cancel.cancel();
  if (transport_) {
    // Moved out of the member, so a repeated call skips this step.
    auto transport = std::move(transport_);
    if (core::Status closed = co_await transport->shutdown(); !closed) {
      co_return std::move(closed).error().context("join browser connections");
    }
  }

  asio::steady_timer listeners_limit(executor, kListenerStop);
  // Whichever side finishes first cancels the other: index 0 means all listeners ended, index 1
  // that the time ran out. `as_tuple` makes the timer report its cancellation as a value instead
  // of throwing.
  auto stopped = co_await (listeners_->running.idle() ||
                           listeners_limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::optional<core::Error> failure;
  if (stopped.index() == 0) {
    std::lock_guard lock(listeners_->mutex);
    failure = listeners_->failure;
  } else {
    // Still serving after the limit: close every connection and wait for that to take effect.
    listeners_->abort.cancel();
    co_await listeners_->running.idle();
  }

  asio::steady_timer sessions_limit(executor, kSessionStop);
  // A timeout here is kept in `ended` and reported only after the endpoints below are closed, so
  // late sessions do not prevent that cleanup.
  auto ended = co_await (state_->tracker.idle() ||
                         sessions_limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The relays' connections close on the endpoints they share, which outlive every session: they
  // are closed last, and awaited, so that nothing of them runs on after the gateway.
  auto closing = state_->hosts.endpoints.close(0, "browser gateway stopped");
  co_await std::move(closing);
  // A listener failure takes precedence over a session timeout, as the earlier cause.
  if (failure) co_return std::move(*failure);
  if (ended.index() == 1) co_return core::Error("browser connections did not stop");
  co_return core::ok();
}

} // namespace gateway::web_server
