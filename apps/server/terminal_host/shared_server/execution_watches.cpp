/*
 * Runs a coroutine per watched run that turns the steps of its output watch into server events and
 * puts them on the queue shared by the connection's watches. start() opens the watch, spawns the
 * coroutine and files two tokens under the run. One token carries the request to stop into the
 * coroutine; the other reports back that it has finished, which lets a later start() clear the
 * entry.
 */
#include "apps/server/terminal_host/shared_server/execution_watches.h"

#include "apps/server/terminal_host/shared_server/execution_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/events/connection_events.h"
#include "core/events/execution_events.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace event = core::shared::event;
using namespace asio::experimental::awaitable_operators;
using core::shared::ServerEvent;

// The chunk's offset is passed on as it came, not adjusted to the longer base64 text, where 3
// bytes become 4 characters.
ServerEvent as_event(const core::execution::RunId &run, executions::WatchStep step) {
  if (auto *record = std::get_if<core::execution::ExecutionRecord>(&step)) {
    return event::ExecutionRecord{std::move(*record)};
  }
  auto &piece = std::get<executions::WatchedChunk>(step);
  return event::ExecutionOutput{run, piece.stream, piece.chunk.offset,
                                execution_base64(piece.chunk.data), piece.chunk.availability};
}

asio::awaitable<void> follow(executions::OutputWatch watch, core::execution::RunId run,
                             core::async::QueueSender<ServerEvent> events,
                             std::shared_ptr<core::async::Notify> wake,
                             core::async::CancellationToken stop) {
  for (;;) {
    // Index 0 means the watch produced a step, index 1 that stop was cancelled while waiting.
    auto step = co_await (watch.next() || stop.cancelled());
    if (step.index() == 1) co_return;
    auto got = std::get<0>(std::move(step));
    // Stays true on the error path, so a failed watch sends its one Error and ends; an output
    // chunk clears it and the loop goes on.
    bool last = true;
    ServerEvent out;
    if (!got.ok()) {
      out = event::Error{fmt::format("watch execution {}: {}", run.text(), got.error().joined()),
                         core::ErrorCode::Other, run};
    } else {
      last = std::holds_alternative<core::execution::ExecutionRecord>(*got);
      out = as_event(run, std::move(*got));
    }
    // With the queue full this send waits, so it too must race against stop, or a replaced watch
    // would hang until the owner takes events. A send that yields false ends the watch as well.
    auto sent = co_await (events.send(std::move(out)) || stop.cancelled());
    if (sent.index() == 1 || !std::get<0>(sent)) co_return;
    // Notified after the event is queued, so the owner finds it on waking.
    wake->notify_one();
    if (last) co_return;
  }
}

} // namespace

ExecutionWatches::ExecutionWatches(asio::any_io_executor executor,
                                   std::shared_ptr<core::async::Notify> wake)
    : ExecutionWatches(std::move(executor), std::move(wake),
                       core::async::make_bounded<ServerEvent>(kExecutionWatchEvents)) {}

// The queue's two ends are created together, so the public constructor delegates here to split one
// pair into two members.
ExecutionWatches::ExecutionWatches(asio::any_io_executor executor,
                                   std::shared_ptr<core::async::Notify> wake, Queue queue)
    : executor_(std::move(executor)), wake_(std::move(wake)), sender_(std::move(queue.first)),
      receiver_(std::move(queue.second)) {}

// Cancelling does not wait: the coroutines hold their own sender, wake and stop token, and use
// nothing of this object.
ExecutionWatches::~ExecutionWatches() {
  for (auto &[run, watch] : by_run_) watch.stop.cancel();
}

core::Status ExecutionWatches::start(std::shared_ptr<const executions::Executions> runner,
                                     core::execution::RunId run,
                                     const core::execution::StreamOffsets &streams, bool follow_on) {
  // Finished watches and the run's own earlier one go before the count. With 64 live entries, one
  // of them for this run, 63 remain and the replacement fits. If opening then fails, the earlier
  // watch is already gone.
  std::erase_if(by_run_, [](const auto &entry) { return entry.second.ended.is_cancelled(); });
  stop(run);
  if (by_run_.size() >= kMaxExecutionWatches) {
    return core::make_error("this connection already watches {} executions", kMaxExecutionWatches);
  }
  auto watch = TRY(executions::OutputWatch::open(std::move(runner), run, streams, follow_on));
  Watch handle;
  // Copied out because the handle is moved into the map below; the completion handler captures
  // this token and not the object, which may be gone by then.
  const core::async::CancellationToken ended = handle.ended;
  asio::co_spawn(executor_, follow(std::move(watch), run, sender_, wake_, handle.stop),
                 [ended](std::exception_ptr) { ended.cancel(); });
  by_run_.insert_or_assign(std::move(run), std::move(handle));
  return core::ok();
}

void ExecutionWatches::stop(const core::execution::RunId &run) {
  if (auto found = by_run_.find(run); found != by_run_.end()) {
    found->second.stop.cancel();
    by_run_.erase(found);
  }
}

} // namespace terminal_host::shared_server
