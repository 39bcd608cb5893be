#pragma once
// ExecutionWatches: one connection's watches of managed runs, at most one per run and 64 in
// all. Each watch is a task that follows its run's output and puts ExecutionOutput events on the
// connection's one queue of 16, then the run's final ExecutionRecord (or one Error naming the
// run) and ends. A full queue makes every watch of the connection wait: nothing is dropped.
// Every queued event notifies `wake`, the owner's signal to take it.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "apps/server/terminal_host/executions/executions.h"
#include "core/async/cancellation.h"
#include "core/async/notify.h"
#include "core/async/queue.h"
#include "core/error/result.h"
#include "core/events/server_event.h"

namespace terminal_host::shared_server {

inline constexpr std::size_t kMaxExecutionWatches = 64;
inline constexpr std::size_t kExecutionWatchEvents = 16;

class ExecutionWatches {
public:
  ExecutionWatches(boost::asio::any_io_executor executor,
                   std::shared_ptr<core::async::Notify> wake);
  ExecutionWatches(const ExecutionWatches &) = delete;
  // Stops every watch; events already queued stay in the queue.
  ~ExecutionWatches();

  // Starts watching `run`, replacing a watch of the same run. Errors: "this connection already
  // watches 64 executions", those of opening the run's output.
  core::Status start(std::shared_ptr<const executions::Executions> runner,
                     core::execution::RunId run, const core::execution::StreamOffsets &streams,
                     bool follow);
  // Stops the run's watch, if any.
  void stop(const core::execution::RunId &run);

  core::async::QueueReceiver<core::shared::ServerEvent> &events() { return receiver_; }

private:
  using Queue = std::pair<core::async::QueueSender<core::shared::ServerEvent>,
                          core::async::QueueReceiver<core::shared::ServerEvent>>;
  ExecutionWatches(boost::asio::any_io_executor executor, std::shared_ptr<core::async::Notify> wake,
                   Queue queue);

  struct Watch {
    core::async::CancellationToken stop;
    core::async::CancellationToken ended;
  };
  boost::asio::any_io_executor executor_;
  std::shared_ptr<core::async::Notify> wake_;
  std::unordered_map<core::execution::RunId, Watch> by_run_;
  core::async::QueueSender<core::shared::ServerEvent> sender_;
  core::async::QueueReceiver<core::shared::ServerEvent> receiver_;
};

} // namespace terminal_host::shared_server
