#pragma once
// The save of a window's edited file: `BeginFileWrite` resolves the file in its Files block and
// reserves its length in the host's budget, `FileWriteChunk`s bring the text in order, and
// `CommitFileWrite` admits the save and starts its commit task, which answers with one
// `FileWrite` on the saves queue. One save is staged per window at a time; a staged save whose
// text stops coming for 30 seconds is dropped and its bytes go back to the budget.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "apps/server/terminal_host/file_writes/file_writes.h"
#include "apps/server/terminal_host/files/write/commit.h"
#include "apps/server/terminal_host/files/write/disk.h"
#include "apps/server/terminal_host/shared_server/views/view_sender.h"
#include "core/commands/files_commands.h"
#include "core/events/files_events.h"
#include "core/events/server_event.h"

namespace terminal_host::shared_server {

inline constexpr std::uint64_t kChunkLimit = 65536;
inline constexpr auto kSaveWait = std::chrono::seconds(30);

using SaveClock = std::chrono::steady_clock;

// What saves need of the host; without `writes` no save is served.
struct SaveService {
  std::shared_ptr<file_writes::FileWrites> writes;
  // Where commit tasks and the deadline's timer run, and the commit's file work.
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking;
  // The clock of the deadline (tests move it on).
  std::function<SaveClock::time_point()> now = [] { return SaveClock::now(); };
};

class ConnectionWrites {
public:
  // `events`: the saves queue; `wake`: the window's wait, woken when a deadline passes.
  ConnectionWrites(SaveService service, ViewSender<core::shared::ServerEvent> events,
                   std::shared_ptr<core::async::Notify> wake);
  ~ConnectionWrites();

  // `folder`: the canonical folder of the named block, none when it is not open (or has not
  // found its folder yet).
  core::shared::event::FileWrite begin(const core::shared::command::BeginFileWrite &c,
                                       std::optional<std::filesystem::path> folder);
  core::shared::event::FileWrite chunk(core::shared::command::FileWriteChunk c);
  // None when the commit task was started: its answer comes on the saves queue.
  std::optional<core::shared::event::FileWrite>
  commit(const core::shared::command::CommitFileWrite &c);
  // The refusal of a staged save whose deadline has passed (the save is dropped).
  std::optional<core::shared::event::FileWrite> expired();
  bool staged() const { return staged_ != nullptr; }

  // The staged save's deadline, shared with its timer.
  struct Deadline;

private:
  struct Staged;
  void arm();
  // Drops the staged save (if any) and ends its deadline's timer at once.
  void drop();

  SaveService service_;
  ViewSender<core::shared::ServerEvent> events_;
  std::shared_ptr<core::async::Notify> wake_;
  std::unique_ptr<Staged> staged_;
  // Shared with the deadline's timer, which ends as soon as the save leaves.
  std::shared_ptr<Deadline> deadline_;
};

} // namespace terminal_host::shared_server
