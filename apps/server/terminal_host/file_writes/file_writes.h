#pragma once
// The host's writes into the files it serves (a save of an edited file, a restore of a worktree's
// lines): the byte budget of the uploads being staged or committed (16 MiB in all), the admission
// that a shutdown or a live upgrade closes and then waits on so no write is cut in half, and the
// per-file lock under which saves and restores of one file run one after the other, first come
// first served. One per host, shared by every connection.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/async/semaphore.h"
#include "core/async/signal.h"

namespace terminal_host::file_writes {

inline constexpr std::uint64_t kSaveBudget = 16777216;

class FileWrites;

// Bytes of one save held in the host's budget until dropped.
class Reservation {
public:
  Reservation(Reservation &&other) noexcept
      : owner_(std::move(other.owner_)), bytes_(std::exchange(other.bytes_, 0)) {}
  Reservation &operator=(Reservation &&) = delete;
  ~Reservation();
  std::uint64_t bytes() const { return bytes_; }

private:
  friend class FileWrites;
  Reservation(std::shared_ptr<FileWrites> owner, std::uint64_t bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}
  std::shared_ptr<FileWrites> owner_;
  std::uint64_t bytes_;
};

// One admitted save (or restore) running; a closing host waits until none is left.
class Admitted {
public:
  Admitted(Admitted &&other) noexcept = default;
  Admitted &operator=(Admitted &&) = delete;
  ~Admitted();

private:
  friend class FileWrites;
  explicit Admitted(std::shared_ptr<FileWrites> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<FileWrites> owner_;
};

// Holds one file's lock; the table's entry lives as long as someone holds or waits for it.
struct FileLock {
  std::shared_ptr<core::async::Mutex> mutex;
  core::async::Mutex::Guard guard;
};

class FileWrites : public std::enable_shared_from_this<FileWrites> {
public:
  static std::shared_ptr<FileWrites> make() { return std::make_shared<FileWrites>(); }

  // `bytes` more in the budget, or none when that would pass 16 MiB.
  std::optional<Reservation> reserve(std::uint64_t bytes);
  std::uint64_t reserved();
  // None once saves are closing.
  std::optional<Admitted> admit();
  // Admits no save any more and returns once every admitted one has ended.
  boost::asio::awaitable<void> close();
  // Admits saves again after a close whose reason went away (a live upgrade rolled back).
  void reopen();
  // Waits for the lock of one resolved file path; none only when the wait was cancelled.
  boost::asio::awaitable<std::optional<FileLock>> lock(const std::filesystem::path &file);
  // Entries of the lock table (for checks).
  std::size_t locked_paths();

private:
  friend class Reservation;
  friend class Admitted;

  std::mutex budget_mutex_;
  std::uint64_t reserved_ = 0;
  // `active` and `closing` are guarded by the signal's mutex, so a waiting close is woken.
  core::async::detail::Signal admission_;
  std::uint64_t active_ = 0;
  bool closing_ = false;
  std::mutex locks_mutex_;
  std::map<std::filesystem::path, std::weak_ptr<core::async::Mutex>> locks_;
};

} // namespace terminal_host::file_writes
