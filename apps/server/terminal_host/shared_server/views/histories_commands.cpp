// A window's histories: opening and closing one, the pages, finds and ref lists its task answers,
// the commits read beside them, and a commit's or a branch's changes opened from one (among the
// window's diffs).

#include <algorithm>
#include <functional>

#include "apps/server/terminal_host/shared_server/command_checks.h"
#include "apps/server/terminal_host/shared_server/validate.h"
#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "core/events/history_events.h"
#include "core/history/checks.h"

namespace terminal_host::shared_server {
namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;

ServerEvent history_opened(std::uint32_t id, std::string_view error) {
  event::HistoryOpened opened;
  opened.history = id;
  opened.complete = true; // a refused history never walks
  opened.error = std::string(error);
  return opened;
}

} // namespace

core::Status check(const command::OpenHistory &open) {
  TRY(validate_place(open.terminal, open.worktree, "a history is opened on"));
  const bool sorted = std::adjacent_find(open.scope.begin(), open.scope.end(),
                                         std::greater_equal<>()) == open.scope.end();
  // A full branch, remote-branch or tag ref name: the one rule every scope of a history obeys.
  return refuse_unless(
      open.scope.size() <= 64 && sorted &&
          std::all_of(open.scope.begin(), open.scope.end(), core::history::valid_scope_ref),
      "a history is opened on branches, remote branches and tags, by full "
      "name, sorted");
}

ConnectionViews::Reply ConnectionViews::serve(command::OpenHistory c) {
  const std::uint32_t id = c.history;
  return open_limited(histories_, services_.histories, id, std::move(c), histories_queue_.sender,
                      history_opened(id, kTooManyHistories),
                      history_opened(id, "This host does not serve commit histories."));
}

ConnectionViews::Reply ConnectionViews::serve(command::CloseHistory c) {
  histories_.close(c.history);
  return std::nullopt;
}

ConnectionViews::Reply ConnectionViews::to_history(std::uint32_t id, const NewestCell &latest,
                                                   ClientCommand request,
                                                   void (LatestAsks::*not_queued)()) {
  const auto status = histories_.send(id, std::move(request));
  if (status == core::async::SendStatus::Sent) return std::nullopt;
  if (status == core::async::SendStatus::Closed) {
    return queued_or_reply(histories_queue_.sender, history_opened(id, kHistoryNotOpen));
  }
  // A history's answers have no room for an error, and a request dropped unanswered would leave
  // the window waiting: the history that cannot go on closes and tells the window.
  if (not_queued) ((*latest).*not_queued)();
  histories_.close(id);
  return queued_or_reply(histories_queue_.sender, history_opened(id, kHistoryBusy));
}

// A find or ref list like one already waiting takes no second place: the waiting one answers for
// it (a find stored here before it is queued, so older finds are skipped).
ConnectionViews::Reply ConnectionViews::serve(command::ReadHistoryRefs c) {
  const std::uint32_t id = c.history;
  const NewestCell latest = histories_.latest(id);
  if (!latest) return queued_or_reply(histories_queue_.sender, history_opened(id, kHistoryNotOpen));
  if (!latest->refs()) return std::nullopt;
  return to_history(id, latest, std::move(c), &LatestAsks::refs_not_queued);
}

core::Status check(const command::FindHistory &find) {
  return refuse_unless(bounded_printable(find.query, 0, 256),
                       "a find names part of a commit's id or a ref's name");
}

ConnectionViews::Reply ConnectionViews::serve(command::FindHistory c) {
  const std::uint32_t id = c.history;
  const NewestCell latest = histories_.latest(id);
  if (!latest) return queued_or_reply(histories_queue_.sender, history_opened(id, kHistoryNotOpen));
  if (!latest->find(c.request, std::move(c.query))) return std::nullopt;
  return to_history(id, latest, std::move(c), &LatestAsks::find_not_queued);
}

core::Status check(const command::ReadHistory &read) {
  TRY(refuse_unless(read.count <= 200, "a history is read at most 200 rows at once"));
  return refuse_unless(read.anchor.size() <= 8 &&
                           std::all_of(read.anchor.begin(), read.anchor.end(), full_commit),
                       "a history's place is found by at most 8 commits, in full");
}

ConnectionViews::Reply ConnectionViews::serve(command::ReadHistory c) {
  const std::uint32_t id = c.history;
  const NewestCell latest = histories_.latest(id);
  if (!latest) return queued_or_reply(histories_queue_.sender, history_opened(id, kHistoryNotOpen));
  return to_history(id, latest, std::move(c), nullptr);
}

core::Status check(const command::ReadCommit &read) {
  return validate_commit(read.worktree, read.commit);
}

ConnectionViews::Reply ConnectionViews::serve(command::ReadCommit c) {
  if (!services_.commits) {
    return queued_or_reply(
        histories_queue_.sender,
        event::Commit{c.request, std::nullopt, "This host does not serve commit histories."});
  }
  // Each read holds a count until it is answered; past the window's bound it is refused.
  if (commit_reads_->fetch_add(1) >= kMaxCommitReads) {
    commit_reads_->fetch_sub(1);
    return queued_or_reply(
        histories_queue_.sender,
        event::Commit{c.request, std::nullopt, std::string(kTooManyCommitReads)});
  }
  std::shared_ptr<void> counted(nullptr, [reads = commit_reads_](void *) { reads->fetch_sub(1); });
  services_.commits(CommitAsk{std::move(c), owner_, std::move(counted), gone_},
                    histories_queue_.sender);
  return std::nullopt;
}

core::Status check(const command::OpenCommitDiff &open) {
  return validate_commit(open.worktree, open.commit);
}

// A commit's or a branch's changes, opened from a history, are among the window's diffs.
ConnectionViews::Reply ConnectionViews::serve(command::OpenCommitDiff c) {
  const std::uint32_t id = c.diff;
  return open_diff(id, std::move(c));
}

core::Status check(const command::OpenBranchDiff &open) {
  TRY(validate_target(open.worktree, "a branch is read in"));
  return refuse_unless(bounded_printable(open.branch, 1, 256), "a branch is named as git names it");
}

ConnectionViews::Reply ConnectionViews::serve(command::OpenBranchDiff c) {
  const std::uint32_t id = c.diff;
  return open_diff(id, std::move(c));
}

} // namespace terminal_host::shared_server
