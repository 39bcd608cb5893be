#pragma once
// A host (session manager, shell, native service on QUIC at 127.0.0.1) run in a process of its
// own, so that its CPU time is measured apart from its clients'. Shared by the benchmarks that
// follow terminals from native clients.
//
//   bench::HostProcess host("/bin/sh");
//   ... connect to host.port() with host.token() and host.certificate() ...
//   double seconds = bench::cpu_seconds(host.pid());

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/shared_server/manager_host.h"
#include "apps/server/terminal_host/shared_server/server.h"
#include "client/quic/endpoint.h"
#include "client/tls/certificates.h"
#include "client/tls/dev_cert.h"

namespace bench {

template <class T> T checked(core::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().report());
  return std::move(*result);
}
inline void checked(core::Status status) {
  if (!status.ok()) throw std::runtime_error(status.error().report());
}

struct TempFolder {
  std::filesystem::path path;
  explicit TempFolder(const char* stem) {
    std::string made = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!mkdtemp(made.data())) throw std::runtime_error("temporary folder");
    path = made;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { std::filesystem::remove_all(path); }
};

// User and system CPU time of a process, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip; // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

class HostProcess {
public:
  static inline const std::string kToken = std::string(64, 'b');

  explicit HostProcess(const std::string& shell, int max_clients = 64) : folder_("native-host-bench") {
    checked(tls::init_dev_cert(cert_path(), key_path()));
    int ready[2], stopping[2];
    if (pipe(ready) != 0 || pipe(stopping) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      close(ready[0]);
      close(stopping[1]);
      run(shell, max_clients, ready[1], stopping[0]);
    }
    close(ready[1]);
    close(stopping[0]);
    stop_ = stopping[1];
    const bool started = read(ready[0], &port_, sizeof port_) == sizeof port_;
    close(ready[0]);
    if (!started) {
      end();
      throw std::runtime_error("the host did not start");
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() { end(); }

  pid_t pid() const { return pid_; }
  unsigned short port() const { return port_; }
  const std::filesystem::path& folder() const { return folder_.path; }
  std::filesystem::path cert_path() const { return folder_.path / "localhost.pem"; }
  std::filesystem::path key_path() const { return folder_.path / "localhost.key"; }

private:
  void end() {
    if (stop_ >= 0) close(stop_);
    stop_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  [[noreturn]] void run(const std::string& shell, int max_clients, int ready, int stop) {
    namespace asio = boost::asio;
    using asio::ip::udp;
    try {
      asio::io_context context(4);
      asio::thread_pool blocking(2);
      auto store = checked(terminal_host::workspace::WorkspaceStore::open(std::nullopt));
      auto config = terminal_host::sessions::ManagerConfig::defaults();
      config.terminal.shell = shell;
      config.terminal.home = folder_.path;
      config.terminal.cwd = folder_.path;
      config.environment = {{"HOME", folder_.path.string()}, {"PS1", "$ "}};
      auto manager =
          checked(terminal_host::sessions::SessionManager::with_store(std::move(config), store));
      auto pair = checked(tls::load_certified_key(cert_path(), key_path()));
      terminal_host::shared_server::Listener listener;
      listener.token = core::auth::SecretToken(kToken);
      listener.tls = checked(quic::server_config(pair, quic::kAlpn, quic::kStreamLimit));
      listener.max_clients = max_clients;
      udp::socket socket(context, udp::endpoint(asio::ip::address_v4::loopback(), 0));
      auto server = checked(terminal_host::shared_server::Server::serve(
          std::move(listener), std::move(socket),
          terminal_host::shared_server::host_over(std::move(manager), max_clients),
          blocking.get_executor()));
      const unsigned short port = server->local_addr().port();
      if (write(ready, &port, sizeof port) != sizeof port) std::_Exit(1);
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });
      char byte;
      (void)read(stop, &byte, 1); // returns when the parent closes its end
      // The terminals end, and their shells are reaped, before the parent hears of the end: a
      // shell left behind would still write into the folder as the parent removes it (bash saves
      // its history when its terminal hangs up).
      auto stopping = asio::co_spawn(context, server->shutdown(), asio::use_future);
      if (const core::Status stopped = stopping.get(); !stopped.ok()) {
        fprintf(stderr, "host: %s\n", stopped.error().report().c_str());
        std::_Exit(1);
      }
      std::_Exit(0);
    } catch (const std::exception& e) {
      fprintf(stderr, "host: %s\n", e.what());
      std::_Exit(1);
    }
  }

  TempFolder folder_;
  pid_t pid_ = -1;
  int stop_ = -1;
  unsigned short port_ = 0;
};

} // namespace bench
