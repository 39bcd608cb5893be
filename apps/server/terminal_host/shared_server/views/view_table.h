#pragma once
// The open views of one kind in a window (Files blocks, diffs, histories, followed logs), by the
// id the client chose, with the window's limit on how many may be open at once. Each open view
// owns its stop flag and the sending end of its task's work queue: closing it (by its close
// command, by an open of the same id, or with the table) sets the flag and ends the queue, so
// its task finishes on its own.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/terminal_host/shared_server/session_host.h"
#include "apps/server/terminal_host/shared_server/views/view_sender.h"
#include "core/async/task_group.h"

namespace terminal_host::shared_server {

using StopFlag = std::shared_ptr<std::atomic<bool>>;
// A history's asks whose repeats need no second place in its queue: a find overtakes every older
// one (only the newest is wanted), and one waiting ref list answers every repeat alike. The window
// stores a find before it queues it, and queues one only when none of its kind waits; the task
// takes the newest when it takes one off the queue. So a window that keeps asking holds at most
// one of each in the queue.
class LatestAsks {
public:
  // The window: stores the newest find; whether it must be queued (no find waits for it).
  bool find(std::uint32_t request, std::string query) {
    {
      std::lock_guard lock(mutex_);
      request_.store(request);
      query_ = std::move(query);
      ++stored_;
    }
    return !find_waiting_.exchange(true);
  }
  // The window: whether a ref list must be queued (none waits).
  bool refs() { return !refs_waiting_.exchange(true); }
  // The window: the ask it was told to queue found no room.
  void find_not_queued() { find_waiting_.store(false); }
  void refs_not_queued() { refs_waiting_.store(false); }

  // The newest find as the task takes it, numbered by its store: a find taken twice (a store
  // raced with the take before it) has the same number.
  struct Find {
    std::uint32_t request = 0;
    std::string query;
    std::uint64_t stored = 0;
  };
  // The task, at a find taken off the queue: the newest find (cleared first, so a find stored
  // after this queues again).
  Find take_find() {
    find_waiting_.store(false);
    std::lock_guard lock(mutex_);
    return {request_.load(), query_, stored_};
  }
  // The task, at a ref list taken off the queue, before it reads the refs.
  void take_refs() { refs_waiting_.store(false); }
  // The request of the newest find, 0 before any.
  std::uint32_t newest_find() const { return request_.load(); }

private:
  std::atomic<std::uint32_t> request_{0};
  std::mutex mutex_;
  std::string query_;
  std::uint64_t stored_ = 0;
  std::atomic<bool> find_waiting_{false};
  std::atomic<bool> refs_waiting_{false};
};
using NewestCell = std::shared_ptr<LatestAsks>;

// The folder a view's task has found (a Files block's canonical folder): written once by the
// task, read by the window's commands without waiting; empty until then.
class FoundFolder {
public:
  void set(std::filesystem::path folder) {
    std::lock_guard lock(mutex_);
    if (!folder_) folder_ = std::move(folder);
  }
  std::optional<std::filesystem::path> get() const {
    std::lock_guard lock(mutex_);
    return folder_;
  }

private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> folder_;
};

// What a view's task gets when its view opens.
struct ViewStart {
  std::uint32_t id = 0;
  // The command that opened the view.
  ClientCommand opening;
  // The requests addressed to the view, in order; ends when the view closes.
  core::async::QueueReceiver<ClientCommand> work;
  StopFlag stop;
  // The queue the view's events go to (its kind's queue in the window).
  ViewSender<ServerEvent> events;
  std::shared_ptr<SessionHost> host;
  std::shared_ptr<FoundFolder> found;
  NewestCell newest;
  // The task's place among the host's view tasks (see `end_view_tasks`).
  core::async::TaskGroup::Member member;
  // The window: whose share of the repository workers the view's reads take.
  repository::worker::Owner owner = repository::worker::kHost;

  // Whether the task should stop: its view closed, or the host's view tasks were ended. Checked
  // before each piece of blocking work and each event sent.
  bool ending() const { return stop->load() || member.ending(); }
  // Asks for the view's repository reads: they end when the view closes.
  repository::worker::Asker asker() const { return {owner, stop.get()}; }
};
// Starts a view's task; it must not wait.
using ViewStarter = std::function<void(ViewStart)>;

// The view tasks of the host (views and the helper tasks they start, commit reads, source
// snapshots) post their work to the service's blocking pool and may still run after the window
// that opened them has gone. A task joins here (`ViewTable::open` joins each view's own); the
// service's stop ends them all and waits until every one's frame is gone, before it lets go of
// the pool.
core::async::TaskGroup::Member join_view_tasks();
void end_view_tasks();
// View tasks whose frame has not gone.
std::size_t view_tasks_running();
boost::asio::awaitable<void> view_tasks_ended();

class ViewTable {
public:
  // `requests`: how many requests may wait for one view's task (none: no bound); `owner`: the
  // window's share of the repository workers.
  explicit ViewTable(std::size_t limit, std::optional<std::size_t> requests = std::nullopt,
                     repository::worker::Owner owner = repository::worker::kHost)
      : limit_(limit), requests_(requests), owner_(owner) {}
  ViewTable(const ViewTable &) = delete;
  ViewTable &operator=(const ViewTable &) = delete;
  ~ViewTable();

  // Closes the view of `id`; nothing when none is open.
  void close(std::uint32_t id);
  // Whether one more view may open.
  bool has_room() const { return open_.size() < limit_; }
  bool contains(std::uint32_t id) const { return open_.contains(id); }
  std::size_t size() const { return open_.size(); }
  // Enters a view of `id` (none may be open under it) and gives what its task starts with.
  ViewStart open(std::uint32_t id, ClientCommand opening, ViewSender<ServerEvent> events,
                 std::shared_ptr<SessionHost> host);
  // Queues a request for the view of `id`: `Sent`; `Closed` (dropped) when none is open or its
  // task has ended; `Full` (dropped) when as many requests as the bound allows wait already.
  core::async::SendStatus send(std::uint32_t id, ClientCommand work);
  // The asks of the view of `id` whose repeats share one place; none when none is open.
  NewestCell latest(std::uint32_t id) const;
  // The folder the open view of `id` has found; none while it looks or when none is open.
  std::optional<std::filesystem::path> found(std::uint32_t id) const;

private:
  struct Open {
    StopFlag stop;
    core::async::QueueSender<ClientCommand> work;
    std::shared_ptr<FoundFolder> found;
    NewestCell newest;
  };
  static void end(Open &view) { view.stop->store(true); }

  const std::size_t limit_;
  const std::optional<std::size_t> requests_;
  const repository::worker::Owner owner_;
  std::map<std::uint32_t, Open> open_;
};

} // namespace terminal_host::shared_server
