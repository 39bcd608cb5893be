#include "apps/server/terminal_host/shared_server/subscriptions.h"

#include <algorithm>

#include "apps/server/terminal_host/sessions/activity.h"

namespace terminal_host::shared_server {

namespace asio = boost::asio;

namespace {

// What a watcher reports: a change of the terminal's replica (or its end), or a clipboard write.
template <class Reports>
void report(Reports &reports, core::async::Notify &wake, std::uint64_t id,
            std::optional<ClipboardRef> write) {
  {
    std::lock_guard lock(reports.mutex);
    reports.items.emplace_back(id, std::move(write));
  }
  wake.notify_one();
}

// Each watcher waits on one source only: a wait raced against another on every pass piles up
// Asio's cancellation handlers. Plain functions taking everything by value: GCC 12 destroys a
// closure made inside a coroutine twice.
template <class Reports>
asio::awaitable<void> watch_replica(std::uint64_t id, std::unique_ptr<sessions::Viewer> viewer,
                                    std::shared_ptr<Reports> reports,
                                    std::shared_ptr<core::async::Notify> wake) {
  while (true) {
    const bool changed = co_await viewer->replica().changed();
    if (!changed && !viewer->replica().is_closed()) co_return; // cancelled
    // The owner's end is reported as one last change.
    report(*reports, *wake, id, std::nullopt);
    if (!changed) co_return;
  }
}

template <class Reports>
asio::awaitable<void>
watch_clipboard(std::uint64_t id, std::unique_ptr<sessions::ClipboardReceiver> clipboard,
                std::shared_ptr<Reports> reports, std::shared_ptr<core::async::Notify> wake) {
  while (true) {
    auto got = co_await clipboard->recv();
    if (got.kind == sessions::ClipboardResult::Kind::Closed) co_return;
    // Writes lost by falling behind are skipped.
    if (got.kind == sessions::ClipboardResult::Kind::Value) {
      report(*reports, *wake, id, std::move(*got.value));
    }
  }
}

} // namespace

bool has_snapshot(const sessions::PublishedRef &published) {
  return published && published->snapshot && published->snapshot->checkpoint;
}

void Subscriptions::start(asio::any_io_executor executor,
                          std::shared_ptr<core::async::Notify> wake) {
  executor_ = std::move(executor);
  wake_ = std::move(wake);
}

void Subscriptions::add(std::uint64_t id, sessions::SessionAttachment attachment) {
  remove(id);
  // A receiver of its own for the writer: the viewer's goes to the watcher.
  sessions::ReplicaReceiver replica = attachment.viewing.replica();
  Followed followed{replica, std::make_unique<TaskGroup>()};
  if (wake_) {
    auto viewer = std::make_unique<sessions::Viewer>(std::move(attachment.viewing));
    followed.watcher->spawn(executor_, watch_replica(id, std::move(viewer), reports_, wake_));
    auto clipboard = std::make_unique<sessions::ClipboardReceiver>(std::move(attachment.clipboard));
    followed.watcher->spawn(executor_, watch_clipboard(id, std::move(clipboard), reports_, wake_));
  }
  new_.push_back(id);
  followed_.emplace(id, std::move(followed));
}

void Subscriptions::remove(std::uint64_t id) {
  if (followed_.erase(id) == 0) return;
  changed.erase(id);
  awaiting.erase(id);
  std::erase(new_, id);
  std::erase_if(clipboard, [id](const auto &write) { return write.first == id; });
}

void Subscriptions::stop() {
  followed_.clear();
  changed.clear();
  awaiting.clear();
  clipboard.clear();
  new_.clear();
  wake_.reset();
}

bool Subscriptions::is_new(std::uint64_t id) const {
  return std::find(new_.begin(), new_.end(), id) != new_.end();
}

std::set<std::uint64_t> Subscriptions::ids() const {
  std::set<std::uint64_t> ids;
  for (const auto &[id, followed] : followed_)
    ids.insert(id);
  return ids;
}

sessions::ReplicaReceiver *Subscriptions::replica(std::uint64_t id) {
  const auto it = followed_.find(id);
  return it == followed_.end() ? nullptr : &it->second.replica;
}

bool Subscriptions::has_activity() const {
  std::lock_guard lock(reports_->mutex);
  return !reports_->items.empty();
}

void Subscriptions::gather() {
  decltype(reports_->items) items;
  {
    std::lock_guard lock(reports_->mutex);
    items.swap(reports_->items);
  }
  for (auto &[id, write] : items) {
    // A terminal left since its watcher reported: its activity no longer matters.
    if (!contains(id)) continue;
    if (write)
      clipboard.emplace_back(id, std::move(*write));
    else
      changed.insert(id);
  }
}

} // namespace terminal_host::shared_server
