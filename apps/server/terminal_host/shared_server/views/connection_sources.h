#pragma once
// One side of a window's workflow source blocks (Workflows, or Terraform alone): at most one open
// snapshot, served by its own task, which loads it on the blocking pool under the host-wide limit
// of 4 loads at once (`kScans`), sends the listing, then answers reads and watches and sends
// change notices (75 ms after the watcher's notices stop, at most 500 ms after the first) until
// the snapshot is closed or fails. Owned and used by the window's task only; the serving task
// reaches it through two queues of 4 (events, requests) and the snapshot's cancel flag.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/terminal_host/shared_server/session_host.h"
#include "apps/server/terminal_host/shared_server/views/view_sender.h"
#include "apps/server/terminal_host/workflow_sources/live.h"
#include "core/async/semaphore.h"
#include "core/commands/workflow_commands.h"

namespace terminal_host::shared_server {

inline constexpr std::size_t kSourceEvents = 4;
inline constexpr std::size_t kSourceRequests = 4;
inline constexpr std::size_t kSourceScans = 4;

inline constexpr std::string_view kSourcesNotOpen =
    "This workflow source snapshot is not open. Refresh Workflows.";
inline constexpr std::string_view kSourcesClosed =
    "This workflow source snapshot has closed. Refresh Workflows.";
inline constexpr std::string_view kSourcesQueued = "Too many source reads are queued. Refresh Workflows.";
inline constexpr std::string_view kSourcesStopped = "Reading workflow sources stopped. Refresh Workflows.";

// The host-wide limit of snapshots loading at once.
core::async::Semaphore &source_scans();

// Where snapshots are served: the event loop and the blocking pool; none: not served.
struct SourcesService {
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking;
};

struct SourceWatch {
  std::vector<std::string> paths;
};
using SourceRequest = std::variant<workflow_sources::ReadRequest, SourceWatch>;

class ConnectionSources {
public:
  // `owner`: the window's share of the repository workers.
  ConnectionSources(SourcesService service, const std::shared_ptr<core::async::Notify> &wake,
                    repository::worker::Owner owner = repository::worker::kHost);
  ConnectionSources(const ConnectionSources &) = delete;
  ConnectionSources &operator=(const ConnectionSources &) = delete;
  ~ConnectionSources() { close_current(); }

  // Opens a snapshot, closing the one open on this side (whatever its number).
  void open(const core::shared::command::OpenWorkflowSources &command, std::shared_ptr<SessionHost> host);
  // Queues a read; the refusal to send at once when it cannot be queued.
  std::optional<ServerEvent> read(const core::shared::command::ReadWorkflowSources &command);
  // Queues a watch of the open snapshot of that number; the refusal to send at once when its
  // queue is full; nothing for another number or an ended snapshot.
  std::optional<ServerEvent> watch(const core::shared::command::WatchWorkflowSources &command);
  // Closes the open snapshot and drops its queued events.
  void close_current();
  // The number of the open snapshot.
  std::optional<std::uint32_t> current() const;
  // The next event of the open snapshot, without waiting; late events of closed ones are dropped.
  std::optional<ServerEvent> try_next();

private:
  struct Open {
    std::uint32_t snapshot = 0;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::optional<core::async::QueueSender<SourceRequest>> requests;
  };
  SourcesService service_;
  repository::worker::Owner owner_;
  ViewQueue<ServerEvent> events_;
  std::optional<Open> current_;
};

} // namespace terminal_host::shared_server
