#pragma once
// The host-wide registry of connected clients (native windows and browser sessions): when each
// connected, which blocks it shows, the window state it last reported, and the queues through
// which another client asks it to focus, zoom or unzoom a block or to show a managed run. It hands
// out client ids, answers GetClients and GetServerStatus, and holds every view request until the
// asked window answers or the asker stops waiting.
//
// Registrations and pending requests end when their guards (`Connection`, `PendingControl`,
// `PendingExecutionControl`) are dropped, never by an explicit call.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/oneshot.h"
#include "core/async/queue.h"
#include "core/error/error_code.h"
#include "core/error/result.h"
#include "core/host/host_info.h"
#include "core/shared/host_status.h"
#include "core/shared/views.h"

namespace terminal_host::clients {

using core::shared::ClientView;
using core::shared::ConnectedClient;
using core::shared::ExecutionViewControl;
using core::shared::ViewControl;
using core::shared::ViewControlResult;
using core::shared::ViewOperation;

inline constexpr std::size_t kRequestQueue = 32;
inline constexpr std::size_t kWindowErrorLimit = 1024;
inline constexpr std::chrono::seconds kConfirmTime{3};
// How long a gathered machine description answers status requests.
inline constexpr std::chrono::seconds kHostInfoFresh{300};

// What the registry asks of the workspace document at hand.
class Workspace {
public:
  virtual ~Workspace() = default;
  // The session holding `terminal`; none when it is not a terminal of the workspace.
  virtual std::optional<std::uint64_t> session_of(std::uint64_t terminal) const = 0;
  // Whether a session of the workspace holds the tab.
  virtual bool has_tab(std::uint64_t tab) const = 0;
};

// The view with ids the workspace no longer holds cleared.
ClientView current_view(const ClientView &view, const Workspace &workspace);

// A managed run as the execution-view request names it.
struct RunToShow {
  std::string run_id;
  // The session that started the run; a run without one has no window to show it.
  std::optional<std::uint64_t> session;
  // The run's receipt, sent to the window.
  core::execution::ExecutionRecord record;
};

class Registry;
namespace detail {
struct RegistryState;
} // namespace detail

// One client's registration, held by its connection for its lifetime.
class Connection {
public:
  Connection(Connection &&other) noexcept;
  Connection &operator=(Connection &&) = delete;
  ~Connection();
  std::uint64_t id() const { return id_; }

private:
  friend class Registry;
  Connection(std::uint64_t id, std::shared_ptr<detail::RegistryState> shared)
      : id_(id), shared_(std::move(shared)) {}
  std::uint64_t id_;
  std::shared_ptr<detail::RegistryState> shared_;
};

class Registry {
public:
  Registry();

  core::Result<std::uint64_t> next_id();
  core::Result<Connection> connect(std::uint64_t client);
  void listen_at(const boost::asio::ip::udp::endpoint &address);
  // Version, start, uptime and listen address; the machine description is the caller's to add.
  core::Result<core::shared::HostStatus> status() const;
  std::vector<ConnectedClient> list(const Workspace &workspace) const;

  // The blocks a client's connection is subscribed to (its subscription report).
  void set_blocks(std::uint64_t client, std::set<std::uint64_t> blocks);
  core::Status report_view(std::uint64_t client, const ClientView &view,
                           const Workspace &workspace);
  core::Result<core::async::QueueReceiver<ViewControl>> enable_view_control(std::uint64_t client);
  core::Result<core::async::QueueReceiver<ExecutionViewControl>>
  enable_execution_view(std::uint64_t client);

  // A window's answer to a view request; the outcome goes to the asker.
  core::Status view_applied(std::uint64_t client, std::uint64_t request, const ClientView &view,
                            const std::optional<std::string> &error,
                            std::optional<core::ErrorCode> code, const Workspace &workspace);
  core::Status execution_view_applied(std::uint64_t client, std::uint64_t request,
                                      std::string_view run_id,
                                      const std::optional<std::string> &error);

  // Asks one window (`client`, or the single window showing `block`) to change its view and
  // waits up to kConfirmTime for its answer.
  boost::asio::awaitable<core::Result<ViewControlResult>>
  control_view(std::uint64_t block, ViewOperation operation, std::optional<std::uint64_t> client,
               const Workspace &workspace);
  // Asks one window (`client`, or the single visible window showing a block of the run's session)
  // to show a managed run; gives the chosen window's id.
  boost::asio::awaitable<core::Result<std::uint64_t>>
  control_execution_view(const RunToShow &run, std::optional<std::uint64_t> client,
                         const Workspace &workspace);

  // The windows that may show a run, in ascending id order.
  std::vector<std::uint64_t> execution_view_windows(std::optional<std::uint64_t> session,
                                                    const Workspace &workspace) const;

  // The machine description for a status answer: gathered for `folder` (the default start
  // folder), then reused while it is younger than kHostInfoFresh and the folder is unchanged. One
  // gathering runs at a time; concurrent askers wait for it and share its result.
  boost::asio::awaitable<core::host_info::HostInfo>
  host_info(boost::asio::any_io_executor blocking, std::optional<std::filesystem::path> folder);

  std::uint64_t started_at_ms() const;

private:
  std::shared_ptr<detail::RegistryState> shared_;
};

} // namespace terminal_host::clients
