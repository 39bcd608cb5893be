#include "apps/server/terminal_host/daemon/native_service.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cerrno>

#include <cstdint>

#include "apps/server/terminal_host/git/keep.h"
#include "apps/server/terminal_host/git/tracking.h"
#include "apps/server/terminal_host/identity/store.h"
#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/sessions/memory_release.h"
#include "apps/server/terminal_host/shared_server/manager_host.h"
#include "apps/server/terminal_host/shared_server/server.h"
#include "apps/server/terminal_host/shared_server/views/view_table.h"
#include "apps/server/terminal_host/shell_integration/shell_integration.h"
#include "apps/server/terminal_host/repository/live/live.h"
#include "apps/server/terminal_host/repository/worker/worker.h"

namespace terminal_host::daemon {

boost::asio::awaitable<void> end_lingering_tasks() {
  shared_server::end_view_tasks();
  co_await shared_server::view_tasks_ended();
  git::history::stop_keeping();
  co_await git::history::keeping_ended();
  git::wip::end_all();
  co_await git::wip::all_ended();
  repository::live::end_all();
  co_await repository::live::all_ended();
}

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
  SharedService()
      : blocking_(kBlockingThreads),
        trims_(sessions::parking::poke_on_trims(sessions::parking::every_thread_of(
            blocking_.get_executor(), static_cast<unsigned>(kBlockingThreads)))) {}
  ~SharedService() override {
    trims_.reset();
    gate_.reset();
    manager_.reset();
    server_.reset();
    blocking_.join();
  }

  // Builds the session manager, brings back the saved terminals and starts accepting. A service
  // that cannot start once terminals run stops them in order before the failure is reported.
  asio::awaitable<core::Status> start(asio::ip::udp::socket socket, quic::ServerConfig tls,
                                      const ServiceSettings &settings) {
    executor_ = socket.get_executor();
    CO_TRY(prepare(socket.native_handle(), std::move(tls), settings));
    auto restoring = restored_manager(settings.sessions);
    auto restored = co_await std::move(restoring);
    if (!restored) co_return std::move(restored).error();
    host_over_manager(std::move(*restored), settings);
    if (core::Status served = serve(); !served) {
      auto stopping = manager_->shutdown();
      (void)co_await std::move(stopping);
      co_return served;
    }
    co_return core::ok();
  }

  // The new daemon's service: the handed-over terminals adopted behind the gate, not serving.
  asio::awaitable<core::Status> adopt(int socket, quic::ServerConfig tls,
                                      const ServiceSettings &settings,
                                      std::vector<sessions::terminal_handoff::TerminalHandoff> terminals,
                                      std::vector<executions::PipeHandoff> pipes) {
    executor_ = co_await asio::this_coro::executor;
    CO_TRY(prepare(socket, std::move(tls), settings));
    auto adopting = sessions::SessionManager::adopt(manager_config(settings.sessions),
                                                    std::move(terminals), std::move(pipes));
    auto adopted = co_await std::move(adopting);
    if (!adopted) co_return std::move(adopted).error();
    gate_.emplace(std::move(adopted->second));
    host_over_manager(std::move(adopted->first), settings);
    co_return core::ok();
  }

  // The clients leave first, then every save they had admitted ends with its answer, so the
  // new daemon never takes over a file half written.
  asio::awaitable<int> suspend() override {
    // Repository reads still running are cut short, never waited for.
    repository::worker::stop_all();
    co_await server_->suspend();
    server_.reset();
    co_await end_lingering_tasks();
    if (auto writes = host_->file_writes()) co_await writes->close();
    co_return socket_.get();
  }

  core::Status resume() override {
    repository::worker::resume_all();
    if (auto writes = host_->file_writes()) writes->reopen();
    return serve();
  }

  core::Status serve_adopted() override {
    if (server_) return core::ok();
    return serve();
  }

  core::Status go_live() override {
    TRY(serve_adopted());
    if (gate_) std::move(*gate_).commit();
    gate_.reset();
    return core::ok();
  }

  SocketAddress local_addr() const override { return SocketAddress::from(local_endpoint()); }

  sessions::SessionManager session_manager() const override { return *manager_; }

  // A service that never served (an adoption given up) only lets go of what it holds.
  asio::awaitable<core::Status> shutdown() override {
    if (!server_) co_return core::ok();
    repository::worker::stop_all();
    core::Status stopped = co_await server_->shutdown();
    co_await end_lingering_tasks();
    co_return stopped;
  }

private:
  // What serving needs besides the manager: the settings checked, the identity opened and a
  // duplicate of the bound socket kept, so the service can be served again after a suspension.
  core::Status prepare(int socket, quic::ServerConfig tls, const ServiceSettings &settings) {
    listener_.token = settings.token;
    listener_.tls = std::move(tls);
    listener_.max_clients = static_cast<std::size_t>(settings.max_clients);
    if (settings.identity_file) {
      listener_.identity = TRY(identity::IdentityStore::open(*settings.identity_file, settings.cert,
                                                             blocking_.get_executor()));
    }
    socket_.reset(::fcntl(socket, F_DUPFD_CLOEXEC, 3));
    if (!socket_) return core::Error::from_errno(errno);
    return core::ok();
  }

  void host_over_manager(sessions::SessionManager manager, const ServiceSettings &settings) {
    manager_ = manager;
    host_ = shared_server::host_over(
        std::move(manager), static_cast<std::uint32_t>(settings.sessions.terminal_limit));
  }

  // A server on a fresh duplicate of the kept socket (the endpoint closes its own on the end).
  core::Status serve() {
    storage::UniqueFd copy(::fcntl(socket_.get(), F_DUPFD_CLOEXEC, 3));
    if (!copy) return core::Error::from_errno(errno);
    asio::ip::udp::socket socket(executor_);
    boost::system::error_code error;
    socket.assign(local_endpoint().protocol(), copy.get(), error);
    if (error) return core::Error::from_error_code(error);
    (void)copy.release();
    server_ = TRY(shared_server::Server::serve(listener_, std::move(socket), host_,
                                               blocking_.get_executor()));
    return core::ok();
  }

  boost::asio::ip::udp::endpoint local_endpoint() const {
    boost::asio::ip::udp::endpoint local;
    socklen_t size = static_cast<socklen_t>(local.capacity());
    if (::getsockname(socket_.get(), local.data(), &size) == 0) local.resize(size);
    return local;
  }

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
  // Its threads' arenas go back with every trim of the heap: file and process work made there.
  std::shared_ptr<void> trims_;
  asio::any_io_executor executor_;
  shared_server::Listener listener_;
  storage::UniqueFd socket_;
  std::shared_ptr<shared_server::SessionHost> host_;
  std::unique_ptr<shared_server::Server> server_;
  std::optional<sessions::SessionManager> manager_;
  std::optional<sessions::terminal_handoff::AdoptionGate> gate_;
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
  CO_TRY_AWAIT(std::move(starting));
  co_return std::unique_ptr<NativeService>(std::move(service));
}

asio::awaitable<core::Result<std::unique_ptr<NativeService>>>
adopt_native_service(int socket, quic::ServerConfig tls, const ServiceSettings &settings,
                     std::vector<sessions::terminal_handoff::TerminalHandoff> terminals,
                     std::vector<executions::PipeHandoff> pipes) {
  auto service = std::make_unique<SharedService>();
  auto adopting =
      service->adopt(socket, std::move(tls), settings, std::move(terminals), std::move(pipes));
  CO_TRY_AWAIT(std::move(adopting));
  co_return std::unique_ptr<NativeService>(std::move(service));
}

} // namespace terminal_host::daemon
