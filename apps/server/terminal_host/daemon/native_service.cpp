#include "apps/server/terminal_host/daemon/native_service.h"

#include <boost/asio/thread_pool.hpp>

#include <cstdint>

#include "apps/server/terminal_host/identity/store.h"
#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/shared_server/manager_host.h"
#include "apps/server/terminal_host/shared_server/server.h"
#include "apps/server/terminal_host/shell_integration/shell_integration.h"

namespace terminal_host::daemon {
namespace {

namespace asio = boost::asio;

bool lowercase_hex_token(const std::string &text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The shared-terminal service with the pool its file and process work runs on.
class SharedService final : public NativeService {
public:
  SharedService() : blocking_(kBlockingThreads) {}
  ~SharedService() override {
    manager_.reset();
    server_.reset();
    blocking_.join();
  }

  // Builds the session manager, brings back the saved terminals and starts accepting. A service
  // that cannot start once terminals run stops them in order before the failure is reported.
  asio::awaitable<core::Status> start(asio::ip::udp::socket socket, quic::ServerConfig tls,
                                      const ServiceSettings &settings) {
    shared_server::Listener listener;
    listener.token = settings.token;
    listener.tls = std::move(tls);
    listener.max_clients = static_cast<std::size_t>(settings.max_clients);
    if (settings.identity_file) {
      listener.identity = CO_TRY(identity::IdentityStore::open(
          *settings.identity_file, settings.cert, blocking_.get_executor()));
    }
    auto restoring = restored_manager(settings.sessions);
    auto restored = co_await std::move(restoring);
    if (!restored) co_return std::move(restored).error();
    sessions::SessionManager manager = std::move(*restored);
    manager_ = manager;
    auto served = shared_server::Server::serve(
        std::move(listener), std::move(socket),
        shared_server::host_over(manager,
                                 static_cast<std::uint32_t>(settings.sessions.terminal_limit)),
        blocking_.get_executor());
    if (!served) {
      auto stopping = manager.shutdown();
      (void)co_await std::move(stopping);
      co_return std::move(served).error();
    }
    server_ = std::move(*served);
    co_return core::ok();
  }

  SocketAddress local_addr() const override { return SocketAddress::from(server_->local_addr()); }

  sessions::SessionManager session_manager() const override { return *manager_; }

  asio::awaitable<core::Status> shutdown() override { co_return co_await server_->shutdown(); }

private:
  // The host's sessions over the saved workspace ("workspace.json" in the state directory, or
  // memory only without one), every saved terminal back in its folder with its scrollback. A
  // limit that could not hold every saved terminal refuses the start before any shell runs.
  asio::awaitable<core::Result<sessions::SessionManager>>
  restored_manager(const SessionSettings &settings) {
    auto restoring = sessions::SessionManager::restore(manager_config(settings));
    co_return co_await std::move(restoring);
  }

  sessions::ManagerConfig manager_config(const SessionSettings &settings) {
    sessions::ManagerConfig config = sessions::ManagerConfig::defaults();
    if (settings.start_folder) config.terminal.cwd = settings.start_folder;
    config.terminal.shell = settings.shell;
    config.terminal.state_dir = settings.daemon_state_dir;
    if (settings.shell_integration)
      config.terminal.shell_integration = shell_integration::ShellIntegration{*settings.shell_integration};
    config.workspace_path = settings.workspace_file;
    config.terminal_limit = static_cast<std::uint32_t>(settings.terminal_limit);
    config.blocking = blocking_.get_executor();
    if (!settings.certificate_id.empty()) config.host_id = settings.certificate_id;
    return config;
  }

  static constexpr std::size_t kBlockingThreads = 4;
  asio::thread_pool blocking_;
  std::unique_ptr<shared_server::Server> server_;
  std::optional<sessions::SessionManager> manager_;
};

} // namespace

core::Status validate_service_settings(const ServiceSettings &settings) {
  if (!lowercase_hex_token(settings.token.text())) {
    return core::Error("a valid server authentication token is required");
  }
  if (settings.max_clients < 1 || settings.max_clients > 1024) {
    return core::Error("max clients must be between 1 and 1024");
  }
  if (settings.sessions.terminal_limit < 1 || settings.sessions.terminal_limit > 10000) {
    return core::Error("max sessions must be between 1 and 10000");
  }
  return core::ok();
}

asio::awaitable<core::Result<std::unique_ptr<NativeService>>>
start_native_service(asio::ip::udp::socket socket, quic::ServerConfig tls,
                     const ServiceSettings &settings) {
  auto service = std::make_unique<SharedService>();
  auto starting = service->start(std::move(socket), std::move(tls), settings);
  auto started = co_await std::move(starting);
  if (!started) co_return std::move(started).error();
  co_return std::unique_ptr<NativeService>(std::move(service));
}

} // namespace terminal_host::daemon
