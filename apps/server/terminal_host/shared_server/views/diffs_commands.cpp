// A window's diffs: opening and closing a worktree's changes (a commit's or a branch's open from a
// history), the texts their tasks read, and the index edits, stagings and restores made through
// them, each always answered.

#include <algorithm>

#include "apps/server/terminal_host/shared_server/command_checks.h"
#include "apps/server/terminal_host/shared_server/validate.h"
#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "apps/server/terminal_host/shared_server/views/worktree_diffs.h"
#include "core/events/worktree_events.h"

namespace terminal_host::shared_server {
namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;

// A refused diff is answered with the event that lists its files, where only the id and the error
// are filled in.
ServerEvent worktree_files(std::uint32_t id, std::string_view error) {
  event::WorktreeFiles files;
  files.diff = id;
  files.error = std::string(error);
  return files;
}

constexpr std::string_view kPathInWorktree = "a file is named by its path inside the worktree";

} // namespace

ConnectionViews::Reply ConnectionViews::open_diff(std::uint32_t id, ClientCommand opening) {
  // Both refusals are built up front, because `open_limited` decides only later whether one of
  // them is needed.
  return open_limited(diffs_, services_.diffs, id, std::move(opening), diffs_queue_.sender,
                      worktree_files(id, kTooManyDiffs),
                      worktree_files(id, "This host does not serve worktree changes."));
}

// A read or a write the diff cannot take now is answered at once, never queued without bound.
ConnectionViews::Reply ConnectionViews::to_diff(std::uint32_t id, ClientCommand work,
                                                std::optional<ServerEvent> closed,
                                                std::optional<ServerEvent> busy) {
  const auto status = diffs_.send(id, std::move(work));
  // Full picks `busy`; every other status picks `closed`. That includes Sent, so the next line
  // must rule Sent out before an answer goes out. A missing answer means the failure stays silent.
  std::optional<ServerEvent> &answer = status == core::async::SendStatus::Full ? busy : closed;
  if (status == core::async::SendStatus::Sent || !answer) return std::nullopt;
  return queued_or_reply(diffs_queue_.sender, std::move(*answer));
}

// A write is always answered, also when its diff is closed or its task has ended.
ConnectionViews::Reply ConnectionViews::diff_write(std::uint32_t id, ClientCommand write) {
  // Both answers are made while `write` is still whole, since they are derived from it and the
  // move below gives it away.
  auto closed = diff_not_open(write);
  auto busy = diff_write_refused(write, kDiffBusy);
  return to_diff(id, std::move(write), std::move(closed), std::move(busy));
}

core::Status check(const command::OpenWorktreeDiff &open) {
  return validate_place(open.terminal, open.worktree, "a diff is opened on");
}

ConnectionViews::Reply ConnectionViews::serve(command::OpenWorktreeDiff c) {
  // The id is copied first: arguments are evaluated in no fixed order, so `c.diff` beside
  // `std::move(c)` could be read from a command already moved from. The other handlers here do the
  // same.
  const std::uint32_t id = c.diff;
  return open_diff(id, std::move(c));
}

ConnectionViews::Reply ConnectionViews::serve(command::CloseWorktreeDiff c) {
  // Closing has no answer, whether or not the id was open.
  diffs_.close(c.diff);
  return std::nullopt;
}

core::Status check(const command::ReadWorktreeTexts &read) {
  // An empty list passes, as `all_of` holds for no elements; the handler below has its own case
  // for it.
  TRY(refuse_unless(read.paths.size() <= 16, "texts are asked for at most 16 files at once"));
  return refuse_unless(std::all_of(read.paths.begin(), read.paths.end(), relative_path),
                       kPathInWorktree);
}

ConnectionViews::Reply ConnectionViews::serve(command::ReadWorktreeTexts c) {
  const std::uint32_t id = c.diff;
  std::optional<ServerEvent> closed;
  std::optional<ServerEvent> busy;
  // The answer names a file, so a request without paths has none to give and `to_diff` stays
  // silent if it cannot be sent. With several paths, only the first is named in the refusal.
  if (!c.paths.empty()) {
    event::WorktreeTexts texts;
    texts.diff = id;
    texts.path = c.paths.front();
    texts.error = std::string(kDiffNotOpen);
    // Copied, not moved, because the same event is reused below with the other error.
    closed = texts;
    texts.error = std::string(kDiffBusy);
    busy = std::move(texts);
  }
  return to_diff(id, std::move(c), std::move(closed), std::move(busy));
}

core::Status check(const command::SetWorktreeIndexText &set) {
  TRY(refuse_unless(relative_path(set.path), kPathInWorktree));
  // `expected` and `splice` are both optional here and are checked only when present; the path is
  // checked in either case.
  if (set.expected) {
    TRY(refuse_unless(full_commit(*set.expected), "an index entry is named by its object id"));
  }
  if (set.splice) return validate_splice(*set.splice);
  return core::ok();
}

ConnectionViews::Reply ConnectionViews::serve(command::SetWorktreeIndexText c) {
  const std::uint32_t id = c.diff;
  return diff_write(id, std::move(c));
}

core::Status check(const command::StageWorktreeFiles &stage) {
  // Unlike a read of texts, staging nothing is refused: 1 to 5000 paths pass, 0 and 5001 do not.
  TRY(refuse_unless(!stage.paths.empty() && stage.paths.size() <= 5000,
                    "files are staged at most 5000 at once"));
  return refuse_unless(std::all_of(stage.paths.begin(), stage.paths.end(), relative_path),
                       kPathInWorktree);
}

ConnectionViews::Reply ConnectionViews::serve(command::StageWorktreeFiles c) {
  const std::uint32_t id = c.diff;
  return diff_write(id, std::move(c));
}

core::Status check(const command::RestoreWorktreeFile &restore) {
  TRY(refuse_unless(relative_path(restore.path), kPathInWorktree));
  // A restore must carry both the expected object id and the splice, so neither check is
  // conditional as it is for an index text.
  TRY(refuse_unless(full_commit(restore.expected), "a file on disk is named by its object id"));
  return validate_splice(restore.splice);
}

ConnectionViews::Reply ConnectionViews::serve(command::RestoreWorktreeFile c) {
  const std::uint32_t id = c.diff;
  return diff_write(id, std::move(c));
}

} // namespace terminal_host::shared_server
