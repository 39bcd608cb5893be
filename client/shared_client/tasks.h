#pragma once
// The worker tasks of one native client connection and the supervisor that runs them. Every task
// ends with success or an error; the supervisor decides what an end means for the session.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "client/quic/connection.h"
#include "client/shared_client/client.h"
#include "client/shared_client/display.h"
#include "client/tls/receive_window.h"
#include "core/async/cancellation.h"
#include "core/async/notify.h"
#include "core/async/queue.h"
#include "core/async/watch.h"
#include "terminal-engine/replica_worker.h"

namespace shared_client {

using terminal_engine::ReplicaWorker;
using Task = boost::asio::awaitable<core::Status>;
using EventSender = core::async::QueueSender<ServerEvent>;
using CommandSender = core::async::QueueSender<ClientCommand>;
using Stream = std::shared_ptr<quic::Stream>;

// The worker tasks of a connection, each with its own cancellation so the supervisor can abort
// what is still running when the session ends. A task's end is kept in the set until it is
// taken: waiting for ends may lose a race (be cancelled) without losing an end.
class TaskSet {
public:
  struct Ended {
    std::uint64_t id = 0;
    // None when the task did not run to its end (it threw or was cancelled).
    std::optional<core::Status> result;
    std::string failure;
  };

  explicit TaskSet(boost::asio::any_io_executor executor);
  std::uint64_t spawn(Task task);
  bool empty() const { return running_.empty(); }
  // Waits until a task has ended (at once when one has); takes nothing.
  boost::asio::awaitable<void> any_ended();
  // The earliest end not taken yet; it is removed from the set.
  std::optional<Ended> take_ended();
  // Aborts every task still running and waits for each to end.
  boost::asio::awaitable<void> abort_all();
  const boost::asio::any_io_executor& executor() const { return executor_; }

private:
  struct Finished {
    std::mutex mutex;
    std::deque<Ended> ends;
    core::async::Notify notify;
  };

  boost::asio::any_io_executor executor_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<boost::asio::cancellation_signal>> running_;
  std::shared_ptr<Finished> finished_ = std::make_shared<Finished>();
};

// The error that refuses a reply the replica worker dropped.
core::Error worker_stopped();

struct SuperviseInputs {
  quic::Connection connection;
  Stream stream;
  core::async::QueueReceiver<ClientCommand> commands;
  CommandSender own_commands;
  EventSender events;
  core::async::WatchReceiver<std::optional<TerminalTheme>> theme;
  core::async::QueueReceiver<ViewSize> view_sizes;
  core::async::CancellationToken abort;
  core::async::CancellationToken closing;
  std::shared_ptr<std::atomic<bool>> upgrading;
  bool search_stream = false;
  bool replicas = false;
  bool attention = false;
  std::chrono::milliseconds write_deadline{0};
};

Task supervise(SuperviseInputs inputs);

struct WriterInputs {
  Display display;
  std::optional<CommandSender> search;
  std::optional<ReplicaWorker> worker;
  core::async::CancellationToken closing;
  core::async::QueueReceiver<ClientCommand> commands;
  std::shared_ptr<tls::ReceiveWindow> window;
  Stream stream;
  std::chrono::milliseconds write_deadline;
};
Task write_commands(WriterInputs in);

// Without local replicas: checks each event and hands it to the owner; ends only with an error.
Task read_plain_events(Stream stream, std::shared_ptr<tls::ReceiveWindow> window,
                       EventSender events, bool attention);
// With local replicas: replica updates go through the worker, everything in order via the display.
Task read_events(Stream stream, ReplicaWorker worker, Display display, EventSender events,
                 std::shared_ptr<tls::ReceiveWindow> window, bool attention);
Task show_events(core::async::QueueReceiver<Shown> shown,
                 std::shared_ptr<Display::Waiting> waiting, EventSender events,
                 CommandSender commands);
// Puts one Resync for the terminal into the command queue without waiting for room.
void resync(const CommandSender& commands, std::uint64_t terminal,
            const boost::asio::any_io_executor& executor);

Task apply_view_sizes(core::async::QueueReceiver<ViewSize> sizes, ReplicaWorker worker,
                      Display display);
Task apply_themes(core::async::WatchReceiver<std::optional<TerminalTheme>> theme,
                  ReplicaWorker worker, Display display);

// Adds the search stream's writer and reader to the set; returns the sending end of its queue.
CommandSender search_stream(TaskSet& tasks, quic::Connection connection, EventSender events);
// Whether an event may arrive on the search stream.
bool is_search_event(const ServerEvent& event);

} // namespace shared_client
