/*
 * Keeps a window's open views by id and gives each view's task what it starts with. Table and task
 * share the stop flag, the found folder and the latest asks, while the work queue is split: the
 * sender stays in the entry and the receiver goes to the task. Every opened view also joins one
 * task group for the whole process, through which the host can end and await tasks that outlive
 * their window.
 */
#include "apps/server/terminal_host/shared_server/views/view_table.h"

namespace terminal_host::shared_server {

namespace {
const core::async::TaskGroup &view_tasks() {
  static const auto *group = new core::async::TaskGroup; // outlives every task, even at exit
  return *group;
}
} // namespace

core::async::TaskGroup::Member join_view_tasks() { return view_tasks().join(); }

void end_view_tasks() { view_tasks().end_all(); }

std::size_t view_tasks_running() { return view_tasks().running(); }

boost::asio::awaitable<void> view_tasks_ended() { return view_tasks().all_ended(); }

ViewTable::~ViewTable() {
  // Only the flags are set here; the senders go when the map is destroyed right after.
  for (auto &[id, view] : open_) end(view);
}

void ViewTable::close(std::uint32_t id) {
  const auto it = open_.find(id);
  if (it == open_.end()) return;
  // The flag is set while the entry still exists, so a task that sees its queue end also finds
  // itself stopped.
  end(it->second);
  // Dropping the entry drops the last sender of the work queue: the task sees its end.
  open_.erase(it);
}

ViewStart ViewTable::open(std::uint32_t id, ClientCommand opening, ViewSender<ServerEvent> events,
                          std::shared_ptr<SessionHost> host) {
  auto [work, receiver] = requests_ ? core::async::make_bounded<ClientCommand>(*requests_)
                                    : core::async::make_unbounded<ClientCommand>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto found = std::make_shared<FoundFolder>();
  auto newest = std::make_shared<LatestAsks>();
  // Replacing a live entry here would drop its sender without setting its stop flag, so an older
  // view of `id` must be closed first.
  open_.insert_or_assign(id, Open{stop, std::move(work), found, newest});
  return ViewStart{id,
                   std::move(opening),
                   std::move(receiver),
                   std::move(stop),
                   std::move(events),
                   std::move(host),
                   std::move(found),
                   std::move(newest),
                   join_view_tasks(),
                   owner_};
}

core::async::SendStatus ViewTable::send(std::uint32_t id, ClientCommand work) {
  const auto it = open_.find(id);
  if (it == open_.end()) return core::async::SendStatus::Closed;
  return it->second.work.try_send(std::move(work));
}

NewestCell ViewTable::latest(std::uint32_t id) const {
  const auto it = open_.find(id);
  if (it == open_.end()) return nullptr;
  // The caller shares ownership, so the asks stay valid even if the view closes meanwhile.
  return it->second.newest;
}

std::optional<std::filesystem::path> ViewTable::found(std::uint32_t id) const {
  const auto it = open_.find(id);
  if (it == open_.end()) return std::nullopt;
  return it->second.found->get();
}

} // namespace terminal_host::shared_server
