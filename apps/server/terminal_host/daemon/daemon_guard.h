#pragma once
// One host per state directory: the exclusive lock on "daemon.lock", held for the host's life,
// and the discovery file "daemon.json" that tells other programs which process serves the
// directory and where its native service listens. Every host that keeps its state in a folder
// takes both, the private daemon (--daemon) and the host with its Browser UI alike.
//
// The lock belongs to the open file, not to the descriptor or the process: a descriptor handed to
// a successor keeps the lock without a gap. The lock file is never written, truncated or removed.

#include <filesystem>
#include <optional>
#include <string>

#include "apps/server/terminal_host/daemon/socket_address.h"
#include "client/storage/atomic_write.h"
#include "core/error/result.h"
#include "core/storage/unique_fd.h"

namespace terminal_host::daemon {

class DaemonGuard {
public:
  // Creates the state directory (and its parents) when missing, sets it to mode 0700 and takes
  // the lock without waiting. Nothing when another process holds the lock. The directory is
  // opened without following a link and the lock file is opened inside it, so a link swapped in
  // meanwhile is refused rather than followed.
  // Errors: "daemon state directory cannot be a symlink"; the system's error when the directory
  // or the lock file cannot be made or opened; "lock acquisition failed due to I/O error" over
  // the system's error when the lock call fails otherwise.
  static core::Result<std::optional<DaemonGuard>> acquire(const std::filesystem::path &state_dir,
                                                          bool remote);
  // A guard over a lock descriptor that a previous daemon handed over (already locked).
  static DaemonGuard adopt(const std::filesystem::path &state_dir, bool remote,
                           storage::UniqueFd lock);

  DaemonGuard(DaemonGuard &&other) noexcept;
  DaemonGuard &operator=(DaemonGuard &&other) noexcept;
  DaemonGuard(const DaemonGuard &) = delete;
  DaemonGuard &operator=(const DaemonGuard &) = delete;
  // Removes "daemon.json" when this guard wrote it (failures ignored), then closes the lock.
  ~DaemonGuard();

  // Replaces "daemon.json" with {"version":4,"pid":<pid>,"address":"<address>"}.
  // Errors: "local daemon must bind loopback" for an address outside 127.0.0.0/8 and ::1 unless
  // the guard is remote (nothing written); the atomic write's error.
  core::Status publish(const SocketAddress &address);
  // The same in steps, for a successor whose publication falls within its clients' wait: the
  // new text written and flushed ahead of time, nothing replaced yet (the same errors; the
  // guard is not needed yet, only its state directory)...
  static core::Result<storage::PreparedReplacement>
  prepare_publication(const std::filesystem::path &state_dir, bool remote,
                      const SocketAddress &address);
  // ...then renamed over "daemon.json" (the rename's error)...
  core::Status publish_prepared(storage::PreparedReplacement prepared);
  // ...and the folder flushed once the wait is over (a failure is logged as publish logs it).
  void flush_published_folder();

  // Keeps "daemon.json" when the guard ends (it then belongs to a successor).
  void forget_published() { published_ = false; }
  // The lock descriptor, lent to a hand-over; the guard keeps owning it.
  int lock_fd() const { return lock_.get(); }
  const std::filesystem::path &state_dir() const { return state_dir_; }
  bool published() const { return published_; }

private:
  DaemonGuard(std::filesystem::path state_dir, storage::UniqueFd lock, bool remote);
  void release();

  std::filesystem::path state_dir_;
  storage::UniqueFd lock_;
  bool remote_ = false;
  bool published_ = false;
  std::optional<storage::PreparedReplacement> unflushed_;
};

// The discovery file's text for a daemon of process `pid` serving on `address`.
std::string discovery_json(unsigned pid, const SocketAddress &address);

// Who holds the lock of `state_dir`, as its discovery file names it: "process 4242, listening on
// 127.0.0.1:9999". A file that is missing, unreadable or names a process that is gone (the
// holder has not published itself yet, or a killed host left it) is said to be so instead.
std::string lock_holder(const std::filesystem::path &state_dir);

} // namespace terminal_host::daemon
