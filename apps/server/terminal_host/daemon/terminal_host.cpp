#include "apps/server/terminal_host/daemon/terminal_host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "apps/server/terminal_host/daemon/daemon_guard.h"
#include "apps/server/terminal_host/daemon/native_service.h"
#include "apps/server/terminal_host/daemon/service_manager.h"
#include "apps/server/terminal_host/daemon/shutdown.h"
#include "apps/server/terminal_host/live_upgrade/new_daemon.h"
#include "apps/server/terminal_host/live_upgrade/old_daemon.h"
#include "apps/server/terminal_host/live_upgrade/upgrade_request.h"
#include "apps/server/terminal_host/shell_integration/shell_integration.h"
#include "client/storage/state_directory.h"
#include "client/tls/certificate_id.h"
#include "client/tls/certificates.h"
#include "client/tls/dev_cert.h"
#include "core/async/notified_for.h"
#include "core/log/log.h"
#include "core/text/fit_text.h"

namespace terminal_host::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

const core::log::Target kLog("server");

// Banner lines go to standard output beside the log lines, whole and at once.
void print_banner(const std::string &line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

bool present(const fs::path &path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

bool regular_file(const fs::path &path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// The state folder's path and where it came from, for an error about it: a folder made from the
// environment may be a surprise to whoever started the daemon.
std::string state_folder_context(const Args &args, const fs::path &state_dir) {
  if (args.state_dir)
    return fmt::format("use the state folder {} (--state-dir)", state_dir.string());
  const char *xdg_state_home = std::getenv("XDG_STATE_HOME");
  const bool from_xdg = xdg_state_home != nullptr && *xdg_state_home != '\0';
  return fmt::format("use the state folder {}, the default under {}; pass --state-dir to use "
                     "another",
                     state_dir.string(), from_xdg ? "XDG_STATE_HOME" : "HOME");
}

// What the start has settled before it binds anything.
struct Prepared {
  std::optional<fs::path> state_dir;
  std::optional<DaemonGuard> guard;
  ServiceSettings service;
  fs::path token_file;
  std::optional<WebConfig> web;
};

// The guard's `remote`: only a private daemon is held to loopback (unless --remote); any other
// host listens where its command line says, and its discovery file names that.
bool published_anywhere(const Args &args) { return args.remote || !args.daemon; }

// The --daemon rules and the lock: a daemon keeps its certificate, key and token in its state
// directory and, unless --remote, binds loopback only. Nothing when a daemon finds its folder
// served already; any other start on a held folder is an error that names the folder and that
// host.
core::Result<std::optional<Prepared>>
prepare(const Args &args, const std::optional<live_upgrade::InheritedUpgrade> &inherited) {
  Prepared prepared;
  prepared.state_dir = args.state_dir;
  if (args.daemon && !prepared.state_dir) {
    prepared.state_dir = TRY(local_host::state_directory());
  }

  // Two processes writing one state directory would corrupt each other's workspace, so the lock
  // is taken whenever there is a state directory, with or without --daemon. A successor of a
  // live upgrade takes its predecessor's lock over instead. A daemon is started unconditionally
  // (by a desktop app, by a script over SSH) and then found through daemon.json: one serving the
  // folder already is what was asked for, so the second ends quietly and successfully, leaving
  // the first and its daemon.json alone. A host started by hand on a held folder has not done
  // what it was asked: it fails, and says who serves the folder.
  if (prepared.state_dir && !inherited) {
    auto guard = TRY(DaemonGuard::acquire(*prepared.state_dir, published_anywhere(args))
                         .context(state_folder_context(args, *prepared.state_dir)));
    if (!guard && args.daemon) return std::optional<Prepared>();
    if (!guard) {
      return core::make_error("another terminal host serves the state folder {} ({}); stop it "
                              "first, or give another state folder with --state-dir",
                              prepared.state_dir->string(), lock_holder(*prepared.state_dir));
    }
    prepared.guard = std::move(guard);
  }

  ServiceSettings &service = prepared.service;
  service.cert = args.cert;
  service.key = args.key;
  fs::path token_file = args.token_file;
  service.sessions.start_folder = args.cwd;
  if (args.daemon) {
    service.cert = *prepared.state_dir / "localhost.pem";
    service.key = *prepared.state_dir / "localhost.key";
    token_file = *prepared.state_dir / "session.token";
    if (!present(service.cert) && !present(service.key)) {
      TRY(tls::init_dev_cert(service.cert, service.key));
    }
    if (!regular_file(service.cert) || !regular_file(service.key)) {
      return core::Error("local daemon certificate pair is incomplete");
    }
    if (!args.cwd) {
      if (const char *home = std::getenv("HOME")) service.sessions.start_folder = fs::path(home);
    }
    if (!args.remote && !is_loopback(args.listen.ip)) {
      return core::Error("local daemon must bind loopback");
    }
    service.sessions.daemon_state_dir = prepared.state_dir;
  }

  service.token = TRY(core::auth::SecretToken::load_or_create(token_file));
  prepared.token_file = token_file;
  prepared.web = args.web_config(service.token, prepared.state_dir);
  if (prepared.state_dir) {
    service.sessions.workspace_file = *prepared.state_dir / "workspace.json";
    service.identity_file = *prepared.state_dir / "identity.json";
    auto installed =
        shell_integration::ShellIntegration::install(*prepared.state_dir / "shell-integration");
    if (installed) {
      service.sessions.shell_integration = installed->folder;
    } else {
      kLog.warn("write the shell integration error=\"{}\"", installed.error().message());
    }
  }
  service.sessions.shell = args.shell;
  service.sessions.terminal_limit = args.max_sessions;
  service.listen = args.listen;
  service.max_clients = args.max_clients;
  return std::optional<Prepared>(std::move(prepared));
}

// Everything that can refuse the start (settings, TLS pair, port, certificate id) is checked
// before the first saved terminal would be restored.
constexpr const char *kServesBrowsers =
    "this server also serves browsers, which a live upgrade cannot hand over yet";

// Why this daemon would refuse a live upgrade now, most fundamental first.
std::optional<std::string> upgrade_refusal(const sessions::SessionManager &manager,
                                           bool serves_browsers) {
  if (auto blocked = blocked_by_service_manager()) return blocked;
  if (serves_browsers) return std::string(kServesBrowsers);
  if (manager.list().size() > live_upgrade::kMaxHandedTerminals) {
    return fmt::format("a live upgrade hands over at most {} terminals",
                       live_upgrade::kMaxHandedTerminals);
  }
  return manager.handoff_refusal();
}

live_upgrade::StatusFunction upgrade_status(sessions::SessionManager manager, bool serves_browsers) {
  return [manager, serves_browsers] {
    live_upgrade::UpgradeStatus status;
    status.terminals = manager.list().size();
    status.active_executions = manager.active_execution_count();
    status.blocked = upgrade_refusal(manager, serves_browsers);
    return status;
  };
}

// The upgrade socket of a normal start; without it the daemon serves on, only not replaceable.
std::unique_ptr<live_upgrade::UpgradeSocket> open_upgrade_socket(const Prepared &prepared,
                                                                 const NativeService &service,
                                                                 bool serves_browsers) {
  if (!prepared.state_dir) return nullptr;
  auto opened = live_upgrade::UpgradeSocket::listen(
      *prepared.state_dir, upgrade_status(service.session_manager(), serves_browsers));
  if (!opened) {
    kLog.warn("open the live upgrade socket; this daemon cannot be replaced while running "
              "error=\"{}\"",
              opened.error().joined(": "));
    return nullptr;
  }
  return std::move(*opened);
}

// What a pair that cannot be used is, for whoever started the host: the options that named it,
// the folder relative paths are taken from and, when a file is missing, how to make a pair.
std::string certificate_context(const Args &args, const ServiceSettings &service) {
  if (args.daemon) {
    return fmt::format("use the daemon's certificate {} and key {}", service.cert.string(),
                       service.key.string());
  }
  std::string context = fmt::format("use the certificate {} and key {} (--cert, --key",
                                    service.cert.string(), service.key.string());
  if (service.cert.is_relative() || service.key.is_relative()) {
    std::error_code unknown;
    const fs::path here = fs::current_path(unknown);
    if (!unknown) context += fmt::format(", taken from the folder {}", here.string());
  }
  context += ")";
  if (!present(service.cert) || !present(service.key)) {
    context += fmt::format("; `calloverdine-server init-cert --cert {} --key {}` makes a pair, and "
                           "--daemon or `make run` keep theirs in the state folder",
                           service.cert.string(), service.key.string());
  }
  return core::fit_text(context, 16384);
}

// The settings checked and the TLS configuration built; the certificate id noted.
core::Result<quic::ServerConfig> service_tls(const Args &args, ServiceSettings &service) {
  TRY(validate_service_settings(service));
  const auto certified = TRY(tls::load_certified_key(service.cert, service.key)
                                 .context(certificate_context(args, service)));
  auto tls = TRY(quic::server_config(certified, quic::kAlpn, quic::kStreamLimit));
  service.sessions.certificate_id = TRY(remote_hosts::certificate_id(service.cert));
  return tls;
}

asio::awaitable<core::Result<std::unique_ptr<NativeService>>>
start_service(const Args &args, ServiceSettings &service) {
  const auto executor = co_await asio::this_coro::executor;
  auto tls = CO_TRY(service_tls(args, service));
  asio::ip::udp::socket socket(executor);
  boost::system::error_code error;
  socket.open(service.listen.udp().protocol(), error);
  if (!error) socket.bind(service.listen.udp(), error);
  if (error) {
    co_return cannot_listen({}, "UDP", service.listen, "--listen", error);
  }
  auto starting = start_native_service(std::move(socket), std::move(tls), service);
  co_return co_await std::move(starting);
}

// The address a bound UDP socket serves on.
core::Result<SocketAddress> bound_address(int socket) {
  asio::ip::udp::endpoint local;
  socklen_t size = static_cast<socklen_t>(local.capacity());
  if (::getsockname(socket, local.data(), &size) != 0) return core::Error::from_errno(errno);
  local.resize(size);
  return SocketAddress::from(local);
}

// The successor's start: the predecessor's terminals adopted, then, once it committed, its lock
// and discovery file taken over (a failure there ends this daemon, and the predecessor, still
// waiting, takes its terminals back and writes the discovery file again), then live, and only
// then the upgrade socket, whose path stays the predecessor's until nothing can be given back.
asio::awaitable<core::Result<std::unique_ptr<NativeService>>>
take_over_service(const Args &args, Prepared &prepared, live_upgrade::InheritedUpgrade inherited,
                  std::unique_ptr<live_upgrade::UpgradeSocket> &upgrades) {
  auto tls = CO_TRY(service_tls(args, prepared.service));
  // The discovery file is written and flushed while the terminals are adopted, so that once
  // committed only a rename stands between this daemon and live.
  std::optional<storage::PreparedReplacement> discovery;
  live_upgrade::BesideAdoption beside;
  if (prepared.state_dir) {
    beside = [&discovery, state_dir = *prepared.state_dir,
              remote = published_anywhere(args)](int server) -> core::Status {
      const SocketAddress address = TRY(bound_address(server));
      discovery = TRY(DaemonGuard::prepare_publication(state_dir, remote, address));
      return core::ok();
    };
  }
  // Dropped with this frame when the hand-over fails: its adopted terminals and runs never run.
  std::unique_ptr<NativeService> service;
  live_upgrade::ServiceAdoption adopt =
      [&service, tls = std::move(tls), &settings = prepared.service](
          int server, std::vector<sessions::terminal_handoff::TerminalHandoff> terminals,
          std::vector<executions::PipeHandoff> pipes) mutable
      -> asio::awaitable<core::Result<live_upgrade::UpgradableService *>> {
    auto adopting = adopt_native_service(server, std::move(tls), settings, std::move(terminals),
                                         std::move(pipes));
    CO_TRY_AWAIT(service, std::move(adopting));
    co_return service.get();
  };
  auto receiving = live_upgrade::receive_terminals(std::move(inherited.socket), std::move(adopt),
                                                   std::move(beside));
  CO_TRY_AWAIT(live_upgrade::ReceivedTerminals received, std::move(receiving));
  if (prepared.state_dir) {
    if (received.lock) {
      prepared.guard = DaemonGuard::adopt(*prepared.state_dir, published_anywhere(args),
                                          std::move(received.lock));
    } else if (args.daemon) {
      co_return core::Error("the previous daemon handed over no lock");
    }
    if (prepared.guard) {
      if (discovery) {
        CO_TRY(prepared.guard->publish_prepared(std::move(*discovery)));
      } else {
        CO_TRY(prepared.guard->publish(service->local_addr()));
      }
    }
  }
  const std::size_t terminals = received.terminals;
  CO_TRY(std::move(received).start_serving());
  if (prepared.guard) prepared.guard->flush_published_folder();
  if (live_upgrade::test_switches_honoured() &&
      std::getenv(live_upgrade::kSlowUpgradeSocketVariable) != nullptr) {
    asio::steady_timer slow(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await slow.async_wait(asio::use_awaitable);
  }
  upgrades = open_upgrade_socket(prepared, *service, false);
  print_banner(fmt::format("Took over {} running terminals; listening on {}\n", terminals,
                           service->local_addr().to_string()));
  co_return service;
}

// Told "done", a requester may ask again at once. The successor opens its upgrade socket only once
// live, a moment after this daemon hears it is, so the answer waits until that socket has taken
// the path: the next request then reaches the successor, not this daemon, which is leaving. A
// successor that could not open one (it logged why) costs the requester this bound.
constexpr auto kSuccessorSocketWait = std::chrono::seconds(3);

asio::awaitable<void> wait_for_successor_socket(const live_upgrade::UpgradeSocket &socket) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + kSuccessorSocketWait;
  while (socket.path_is_ours() && std::chrono::steady_clock::now() < until) {
    pause.expires_after(std::chrono::milliseconds(2));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// One upgrade request: refused, or handed over (true: this daemon is done and leaves without
// ending a shell), or failed with the service serving on. A service that could not be restored
// ends the daemon with the error.
asio::awaitable<core::Result<bool>> upgrade(const Args &args, Prepared &prepared,
                                            NativeService &service, bool serves_browsers,
                                            const live_upgrade::UpgradeSocket &socket,
                                            live_upgrade::UpgradeRequest request) {
  if (auto refusal = upgrade_refusal(service.session_manager(), serves_browsers)) {
    std::move(request).failed(core::Error(*refusal));
    co_return false;
  }
  std::optional<int> lock;
  if (prepared.guard) lock = prepared.guard->lock_fd();
  auto handing = live_upgrade::hand_terminals_to_new_daemon(service, request.binary(), lock);
  live_upgrade::HandoverOutcome outcome = co_await std::move(handing);
  if (outcome.upgraded) {
    const live_upgrade::Done &done = *outcome.upgraded;
    notify_service_manager(fmt::format("MAINPID={}", done.pid));
    print_banner(fmt::format("Handed {} running terminals to PID {}.\n", done.terminals, done.pid));
    co_await wait_for_successor_socket(socket);
    std::move(request).done(done.pid, done.terminals, done.timings);
    auto releasing = outcome.release();
    if (core::Status released = co_await std::move(releasing); !released) {
      kLog.warn("release handed-over terminals error=\"{}\"", released.error().joined(": "));
    }
    // "daemon.json" and the lock are the successor's now.
    if (prepared.guard) prepared.guard->forget_published();
    co_return true;
  }
  const core::Error &error = *outcome.error;
  kLog.error("live upgrade failed; still serving error=\"{}\"", error.joined(": "));
  // The discovery file names this daemon again before the requester hears of the failure: whoever
  // is told that the daemon kept running finds it there, not a successor that gave up.
  core::Status republished = core::ok();
  if (!outcome.fatal && prepared.guard) republished = prepared.guard->publish(service.local_addr());
  std::move(request).failed(error);
  if (outcome.fatal) co_return error;
  if (!republished) co_return std::move(republished).error();
  co_return false;
}

// From the running service to the stop signal: the discovery file, the banner and the ready
// notice, then the wait. The listeners stay in `shutdown` beyond this, until the stop is over.
asio::awaitable<core::Status> serve_until_signal(const Args &args, Prepared &prepared,
                                                 NativeService &service,
                                                 const GatewayStarts &starts,
                                                 std::unique_ptr<BrowserGateway> &gateway,
                                                 std::optional<Shutdown> &shutdown,
                                                 std::unique_ptr<live_upgrade::UpgradeSocket> &upgrades,
                                                 bool took_over, bool &handed_over) {
  const bool serves_browsers = !args.no_web && !args.daemon;
  const SocketAddress address = service.local_addr();
  if (!took_over) {
    if (prepared.guard) CO_TRY(prepared.guard->publish(address));
    upgrades = open_upgrade_socket(prepared, service, serves_browsers);
  }
  // Every listener is bound before the first banner line: a start that fails on a busy browser
  // port announces no service it is about to take back.
  if (serves_browsers) {
    auto starting = starts.local(std::move(*prepared.web), service.session_manager(),
                                 args.dev_auto_connect, args.web_connect);
    CO_TRY_AWAIT(gateway, std::move(starting));
  }
  if (!took_over) {
    print_banner(fmt::format("Shared terminal server listening on {}\n", address.to_string()));
  }
  if (gateway) {
    print_banner(fmt::format("Browser UI: {}\n", gateway->url()));
    print_banner(fmt::format("Use `make client` to open it. Connection token file: {}\n",
                             prepared.token_file.string()));
  }
  // The stop signals are listened to before the daemon says it is ready: whoever waits for the
  // banner or the ready notice and then asks for a stop gets the orderly stop, never a kill.
  const auto executor = co_await asio::this_coro::executor;
  shutdown = CO_TRY(Shutdown::listen(executor));
  print_banner("Ctrl+C stops the server and its sessions.\n");
  // A successor is named the service's main process by its predecessor instead.
  if (!took_over) notify_service_manager("READY=1");
  // One upgrade request at a time, between the signals; once the socket is gone, signals only.
  while (upgrades) {
    auto next = co_await (shutdown->wait() || upgrades->requests().recv());
    if (next.index() == 0) co_return core::ok();
    auto request = std::get<1>(std::move(next));
    if (!request) break;
    auto handling =
        upgrade(args, prepared, service, serves_browsers, *upgrades, std::move(**request));
    auto handled = co_await std::move(handling);
    if (!handled) co_return std::move(handled).error();
    handed_over = *handled;
    if (handed_over) co_return core::ok();
  }
  co_await shutdown->wait();
  co_return core::ok();
}

// The most a stop takes from its start: the 10 s the terminals are given to end and have their
// state saved, and a little more. Whatever is still under way then is left behind.
constexpr auto kStopLimit = std::chrono::seconds(13);
// Kept from the limit for what follows the services' stop: "daemon.json" and the lock let go.
constexpr auto kLeaveGrace = std::chrono::seconds(1);
// Once the services have stopped, their state saved, the blocking jobs still under way answer no
// one: they are given this long to end before they are left behind.
constexpr auto kJobsGrace = std::chrono::seconds(2);

// Set once the stop has left work behind: the process then ends without waiting for it.
std::atomic<bool> abandoned_work{false};

// What the stop's own task holds, shared with the main task, which may stop waiting for it.
struct Stopping {
  std::unique_ptr<BrowserGateway> gateway;
  std::unique_ptr<NativeService> service;
  core::Status gateway_stopped;
  core::Status stopped;
  core::async::Notify done;
};

// The one line an orderly stop leaves in the log: what it kept for the next start.
void log_stopped(const std::optional<fs::path> &state_dir, std::size_t terminals) {
  if (state_dir) {
    kLog.info("stopped; the workspace and every terminal's screen and scrollback are saved for "
              "the next start terminals={} state_folder=\"{}\"",
              terminals, core::fit_text(state_dir->string(), 4096));
  } else {
    kLog.info("stopped; nothing is saved, since no state folder was given (--state-dir): the "
              "workspace and its terminals lived in memory only terminals={}",
              terminals);
  }
}

asio::awaitable<void> stop_services(std::shared_ptr<Stopping> stopping) {
  if (stopping->gateway) {
    auto stopping_gateway = stopping->gateway->shutdown();
    stopping->gateway_stopped = co_await std::move(stopping_gateway);
  }
  stopping->stopped = co_await stopping->service->shutdown();
}

} // namespace

asio::awaitable<core::Status> run_terminal_host(const Args &args,
                                                std::optional<live_upgrade::InheritedUpgrade> inherited,
                                                const GatewayStarts &starts) {
  auto prepared_or = prepare(args, inherited);
  if (!prepared_or) co_return std::move(prepared_or).error();
  if (!*prepared_or) co_return core::ok(); // another host serves this daemon's state folder
  Prepared prepared = std::move(**prepared_or);

  std::unique_ptr<live_upgrade::UpgradeSocket> upgrades;
  const bool took_over = inherited.has_value();
  auto starting = took_over ? take_over_service(args, prepared, std::move(*inherited), upgrades)
                            : start_service(args, prepared.service);
  CO_TRY_AWAIT(std::unique_ptr<NativeService> service, std::move(starting));

  std::optional<Shutdown> shutdown;
  std::unique_ptr<BrowserGateway> gateway;
  bool handed_over = false;
  core::Status served = co_await serve_until_signal(args, prepared, *service, starts, gateway,
                                                    shutdown, upgrades, took_over, handed_over);
  if (handed_over) {
    // The successor has every terminal: this daemon leaves without stopping any of them, and
    // without touching the upgrade socket's path, which the successor takes once live.
    if (upgrades) upgrades->leave_path();
    upgrades.reset();
    service.reset();
    prepared.guard.reset();
    co_return core::ok();
  }

  // The stop, after a signal and after any failure once terminals run, so that a failed start
  // still ends its shells and saves their state in order: the browser gateway first, then the
  // native service, then the upgrade socket, and last the guard, which removes "daemon.json" and
  // releases the lock. The signal listeners stay until the end, so a second Ctrl+C cannot cut the
  // stop short. A failed gateway stop is the result, the native service stopped all the same.
  //
  // The whole stop has a limit: work that has not ended by then (a library call stuck on a FIFO
  // on the blocking pool, say) is abandoned, never waited on, and the process ends without it.
  const auto limit = std::chrono::steady_clock::now() + kStopLimit;
  const auto executor = co_await asio::this_coro::executor;
  const std::size_t terminals = service->session_manager().list().size();
  auto stopping = std::make_shared<Stopping>();
  stopping->gateway = std::move(gateway);
  stopping->service = std::move(service);
  asio::co_spawn(executor, stop_services(stopping),
                 [stopping](std::exception_ptr failure) {
                   if (failure) stopping->stopped = core::Error("the stop ended abnormally");
                   stopping->done.notify_one();
                 });
  const bool stopped_in_time =
      co_await core::async::notified_for(stopping->done, limit - kLeaveGrace -
                                                             std::chrono::steady_clock::now());
  upgrades.reset();
  if (!stopped_in_time) {
    // The stop runs on with what it holds (its task keeps it); the process ends without it.
    kLog.warn("the stop did not end in time; what is left of it is abandoned");
    abandoned_work.store(true);
    prepared.guard.reset();
    co_return served ? core::Status(core::Error("the stop did not end in time")) : served;
  }
  // Dropping the service joins its blocking pool: on a thread of its own, waited for until the
  // limit, so that a job stuck there cannot keep the process.
  stopping->gateway.reset();
  auto dropped = std::make_shared<core::async::Notify>();
  std::thread([service = std::move(stopping->service), dropped]() mutable {
    service.reset();
    dropped->notify_one();
  }).detach();
  prepared.guard.reset();
  const auto jobs_limit = std::min(limit, std::chrono::steady_clock::now() + kJobsGrace);
  if (!co_await core::async::notified_for(*dropped, jobs_limit - std::chrono::steady_clock::now())) {
    kLog.warn("blocking work still under way at the stop is abandoned");
    abandoned_work.store(true);
  }
  if (!served) co_return served;
  if (!stopping->gateway_stopped) co_return stopping->gateway_stopped;
  if (!stopping->stopped) co_return stopping->stopped;
  log_stopped(prepared.state_dir, terminals);
  co_return core::ok();
}

bool stop_abandoned_work() { return abandoned_work.load(); }

} // namespace terminal_host::daemon
