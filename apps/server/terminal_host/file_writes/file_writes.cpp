/*
 * Keeps the host's file writes within a shared byte budget, counts those running so that close()
 * can wait for them, and queues writes to one file behind one mutex. Reservation and Admitted give
 * back their share on destruction and hold the FileWrites alive until then. Budget, admission and
 * lock table each have their own mutex.
 */
#include "apps/server/terminal_host/file_writes/file_writes.h"

namespace terminal_host::file_writes {

Reservation::~Reservation() {
  if (!owner_ || bytes_ == 0) return;
  std::lock_guard lock(owner_->budget_mutex_);
  owner_->reserved_ -= bytes_;
}

Admitted::~Admitted() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->admission_.mutex());
    --owner_->active_;
  }
  owner_->admission_.wake_all();
}

std::optional<Reservation> FileWrites::reserve(std::uint64_t bytes) {
  std::lock_guard lock(budget_mutex_);
  // Subtracting avoids overflow for a huge request, and reserved_ never exceeds the budget. With
  // 10485760 reserved, 6291456 more fits and 6291457 does not.
  if (bytes > kSaveBudget - reserved_) return std::nullopt;
  reserved_ += bytes;
  return Reservation(shared_from_this(), bytes);
}

std::uint64_t FileWrites::reserved() {
  std::lock_guard lock(budget_mutex_);
  return reserved_;
}

std::optional<Admitted> FileWrites::admit() {
  std::lock_guard lock(admission_.mutex());
  if (closing_) return std::nullopt;
  ++active_;
  return Admitted(shared_from_this());
}

boost::asio::awaitable<void> FileWrites::close() {
  {
    std::lock_guard lock(admission_.mutex());
    closing_ = true;
  }
  for (;;) {
    {
      std::lock_guard lock(admission_.mutex());
      if (active_ == 0) co_return;
    }
    if (!co_await admission_.wait_async([this] { return active_ == 0; })) co_return;
  }
}

void FileWrites::reopen() {
  std::lock_guard lock(admission_.mutex());
  closing_ = false;
}

boost::asio::awaitable<std::optional<FileLock>>
FileWrites::lock(const std::filesystem::path &file) {
  std::shared_ptr<core::async::Mutex> mutex;
  {
    std::lock_guard lock(locks_mutex_);
    // Entries are weak, so files nobody locks or waits for are swept here and the table cannot
    // grow with every path ever written.
    std::erase_if(locks_, [](const auto &entry) { return entry.second.expired(); });
    if (auto it = locks_.find(file); it != locks_.end()) mutex = it->second.lock();
    if (!mutex) {
      mutex = std::make_shared<core::async::Mutex>();
      locks_[file] = mutex;
    }
  }
  // locks_mutex_ is already released, so waiting for one file holds up no other. The local shared
  // pointer keeps the entry alive meanwhile.
  auto guard = co_await mutex->lock();
  if (!guard) co_return std::nullopt;
  co_return FileLock{std::move(mutex), std::move(*guard)};
}

std::size_t FileWrites::locked_paths() {
  std::lock_guard lock(locks_mutex_);
  std::erase_if(locks_, [](const auto &entry) { return entry.second.expired(); });
  return locks_.size();
}

} // namespace terminal_host::file_writes
