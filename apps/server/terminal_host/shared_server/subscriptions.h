#pragma once
// The terminals one connection follows: for each, the replica receiver its writer compares and a
// watcher task that reports the terminal's activity (a new replica, its end, a clipboard write)
// and wakes the writer. The writer gathers the activity without waiting, in arrival order.
//
//   subscriptions.start(executor, wake);                 // once, by the connection writer
//   subscriptions.add(id, CO_TRY(manager.attach(id)));   // Attach, Resync, a new terminal
//   auto gathered = subscriptions.gather();              // changed ids, clipboard writes
//   for (auto id : subscriptions.take_new()) ...;        // first frames owed

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/shared_server/task_group.h"
#include "core/async/notify.h"

namespace terminal_host::shared_server {

using ClipboardRef = std::shared_ptr<const core::terminal::ClipboardWrite>;

// A replica worth sending: it holds a snapshot with its checkpoint text (the owner publishes the
// text only while a viewer is attached, so the first publications may lack it).
bool has_snapshot(const sessions::PublishedRef &published);

class Subscriptions {
public:
  Subscriptions() = default;
  Subscriptions(const Subscriptions &) = delete;
  Subscriptions &operator=(const Subscriptions &) = delete;

  // Where the watchers run and whom they wake; before the first add.
  void start(boost::asio::any_io_executor executor, std::shared_ptr<core::async::Notify> wake);

  // Follows the terminal (again: a repeated attach starts over). Its first frames are owed after
  // the answers of the command that subscribed it (the new list), never before them.
  void add(std::uint64_t id, sessions::SessionAttachment attachment);
  // Stops following every terminal (the writer ended).
  void stop();
  // Stops following; what was gathered for it is dropped.
  void remove(std::uint64_t id);
  bool contains(std::uint64_t id) const { return followed_.contains(id); }
  std::set<std::uint64_t> ids() const;
  bool empty() const { return followed_.empty(); }

  // The receiver the writer compares and reads (nullptr when not followed).
  sessions::ReplicaReceiver *replica(std::uint64_t id);

  // Whether the watchers reported activity since the last gather.
  bool has_activity() const;
  // Moves the reported activity into `changed` and `clipboard`, in arrival order.
  void gather();
  std::set<std::uint64_t> changed;
  std::vector<std::pair<std::uint64_t, ClipboardRef>> clipboard;
  // Followed terminals still owed their first snapshot.
  std::set<std::uint64_t> awaiting;
  // Terminals subscribed since the last first-frames send.
  std::vector<std::uint64_t> take_new() { return std::exchange(new_, {}); }
  bool is_new(std::uint64_t id) const;

private:
  struct Followed {
    sessions::ReplicaReceiver replica;
    std::unique_ptr<TaskGroup> watcher;
  };
  // What the watchers report, read by the writer.
  struct Reports {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::optional<ClipboardRef>>> items;
  };

  boost::asio::any_io_executor executor_;
  std::shared_ptr<core::async::Notify> wake_;
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
  std::map<std::uint64_t, Followed> followed_;
  std::vector<std::uint64_t> new_;
};

} // namespace terminal_host::shared_server
