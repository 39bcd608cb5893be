#pragma once
// A save's commit taken in its turn among the writes of the same file.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "apps/server/terminal_host/file_writes/file_writes.h"
#include "apps/server/terminal_host/files/write/disk.h"

namespace terminal_host::files::write {

// A save's commit under its file's lock: the lock is taken first (behind the other saves and
// restores of the file), then `text` is committed on `blocking`. Without the lock (its wait was
// cancelled) nothing is written and `done` is none, as when the blocking work was dropped. The
// lock comes back held, so the caller lets it go once the save is answered.
struct LockedCommit {
  std::optional<file_writes::FileLock> lock;
  std::optional<Outcome<Written>> done;
};
boost::asio::awaitable<LockedCommit> commit_locked(std::shared_ptr<file_writes::FileWrites> writes,
                                                   Target target, std::string text,
                                                   std::string expected,
                                                   boost::asio::any_io_executor blocking);

} // namespace terminal_host::files::write
