#pragma once
// The views of one window (a connection, or a search stream, which has its own): Files blocks and
// saves, folder and path searches, worktree diffs, histories, workflow and Terraform sources and
// Kamal blocks. `handle` applies one view command at once, never waiting: it opens, feeds or
// closes a view, keeps the window's limits, and gives the one event to send at once, if any.
// Everything else a view says comes later through `next`, one fair wait over all its queues.
//
//   ConnectionViews views(host, services);
//   if (auto reply = views.handle(std::move(command))) send(*reply);
//   while (auto e = co_await views.next()) send(*e);   // beside the commands
//
// A kind of view whose service this host does not run answers each open with its own event
// carrying an error; the view still counts against the window's limit until it is closed.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "apps/server/terminal_host/shared_server/views/connection_kamal.h"
#include "apps/server/terminal_host/shared_server/views/connection_search.h"
#include "apps/server/terminal_host/shared_server/views/connection_sources.h"
#include "apps/server/terminal_host/shared_server/views/file_saves.h"
#include "apps/server/terminal_host/shared_server/views/histories.h"
#include "apps/server/terminal_host/shared_server/views/view_table.h"

namespace terminal_host::shared_server {

inline constexpr std::size_t kMaxFilesBlocks = 4;
inline constexpr std::size_t kMaxDiffs = 4;
inline constexpr std::size_t kMaxHistories = 4;
// Commits one window may have being read or waiting for a worker at once (as many reads as a
// window may have under way in the workers); more are refused at once. Past the window's share
// of the workers they wait their turn.
inline constexpr std::size_t kMaxCommitReads = repository::worker::kQueued;
inline constexpr std::size_t kMaxFollowedLogs = kMaxLogs;
// Requests that may wait for one view's answers (a Files block's, a diff's, a history's); more
// are refused at once.
inline constexpr std::size_t kFilesBlockRequests = 32;
inline constexpr std::size_t kDiffRequests = 32;
inline constexpr std::size_t kHistoryRequests = 32;

inline constexpr std::string_view kTooManyFilesBlocks =
    "Too many Files blocks are open in this window.";
inline constexpr std::string_view kTooManyDiffs =
    "Too many worktrees' changes are open in this window.";
inline constexpr std::string_view kTooManyHistories = "Too many histories are open in this window.";
inline constexpr std::string_view kTooManyCommitReads =
    "This window is reading too many commits at once. Wait for their answers, then ask again.";
inline constexpr std::string_view kFilesBlockBusy =
    "This Files block has too many requests waiting. Read its answers, then ask again.";
inline constexpr std::string_view kDiffBusy =
    "These changes have too many requests waiting. Read their answers, then ask again.";
// A request about a view that is not open (never opened here, closed, or its task ended) is
// answered, so that no window waits for ever.
inline constexpr std::string_view kFilesBlockNotOpen =
    "This Files block is not open. Open it again.";
inline constexpr std::string_view kHistoryNotOpen = "This history is not open. Open it again.";
// A history's answers carry no error: one that cannot take a request closes and says so.
inline constexpr std::string_view kHistoryBusy =
    "This history had too many requests waiting, so it was closed. Open it again.";

// The services that serve views; a kind without one is answered as not served here.
struct ViewServices {
  ViewStarter files;
  ViewStarter diffs;
  ViewStarter histories;
  CommitReader commits;
  SaveService saves;
  // Whether folder and path searches are served (they run on threads of each window's own).
  bool searches = false;
  SourcesService sources;
  std::shared_ptr<const KamalService> kamal;
};

// The services this host gives a window's views, on either stream that carries them: Files
// blocks, saves and diffs do their file and repository work on `blocking` (none: not served).
ViewServices served_views(const boost::asio::any_io_executor &executor,
                          const boost::asio::any_io_executor &blocking, SessionHost &host);

class ConnectionViews {
public:
  // `wake`: the owner's own wake-up, when it waits on more than the views; else one of their own.
  // `owner`: the window's share of the repository workers (a new one when none is given).
  explicit ConnectionViews(std::shared_ptr<SessionHost> host, ViewServices services = {},
                           std::shared_ptr<core::async::Notify> wake = {},
                           std::optional<repository::worker::Owner> owner = std::nullopt);
  ConnectionViews(const ConnectionViews &) = delete;
  ConnectionViews &operator=(const ConnectionViews &) = delete;
  // The window's commit reads still under way are stopped: nobody takes their answers.
  ~ConnectionViews() { gone_->store(true); }

  // Applies a view command (`is_search_command`) by the overload of its type; any other command
  // changes nothing. The event to send at once (also an answer whose view's queue is full: no
  // answer is ever dropped).
  std::optional<ServerEvent> handle(ClientCommand command);
  // The next event of any view, waiting while there is none: each look starts at a queue drawn
  // at random, so a busy view never starves the others. None only when the wait is cancelled.
  // Abandoning the wait loses nothing.
  boost::asio::awaitable<std::optional<ServerEvent>> next();
  // One look without waiting.
  std::optional<ServerEvent> try_next();
  // Woken at every event a view queues.
  const std::shared_ptr<core::async::Notify> &wake() const { return wake_; }
  // Whose share of the repository workers the window's reads take.
  repository::worker::Owner owner() const { return owner_; }

  // Open views of each kind with a limit (for checks).
  std::size_t files_blocks() const { return file_blocks_.size(); }
  std::size_t followed_logs() const { return kamal_blocks_.logs(); }
  std::size_t histories() const { return histories_.size(); }

private:
  // Opens a view with a per-window limit: the old view of the id closes first, so reopening an
  // id never counts against the limit; a refusal goes on the kind's queue, or is the reply to
  // send at once when that queue is full.
  std::optional<ServerEvent> open_limited(ViewTable &table, const ViewStarter &starter,
                                          std::uint32_t id, ClientCommand opening,
                                          ViewSender<ServerEvent> &queue, ServerEvent refusal,
                                          ServerEvent not_served);
  using Reply = std::optional<ServerEvent>;
  // One overload for each view command, in the file of its family, beside the command's check;
  // `handle` picks it by the command's type. A command routed to the views without its overload
  // does not compile.
  // --- searches_commands.cpp
  Reply serve(core::shared::command::FindFolders c);
  Reply serve(core::shared::command::OpenPaths c);
  Reply serve(core::shared::command::FindPaths c);
  Reply serve(core::shared::command::ClosePaths c);
  // --- files_commands.cpp
  Reply serve(core::shared::command::OpenFiles c);
  Reply serve(core::shared::command::ListFolder c);
  Reply serve(core::shared::command::ForgetFolder c);
  Reply serve(core::shared::command::ReadFile c);
  Reply serve(core::shared::command::CloseFiles c);
  Reply serve(core::shared::command::BeginFileWrite c);
  Reply serve(core::shared::command::FileWriteChunk c);
  Reply serve(core::shared::command::CommitFileWrite c);
  // A request for an open Files block, or its refusal with `Answer`, the event that answers it.
  template <class Answer>
  Reply to_files_block(std::uint32_t files, std::string path, ClientCommand request);
  // --- diffs_commands.cpp
  Reply serve(core::shared::command::OpenWorktreeDiff c);
  Reply serve(core::shared::command::ReadWorktreeTexts c);
  Reply serve(core::shared::command::CloseWorktreeDiff c);
  Reply serve(core::shared::command::SetWorktreeIndexText c);
  Reply serve(core::shared::command::StageWorktreeFiles c);
  Reply serve(core::shared::command::RestoreWorktreeFile c);
  // A worktree's, a commit's or a branch's changes.
  Reply open_diff(std::uint32_t id, ClientCommand opening);
  // A read or a write for an open diff; when the diff cannot take it, the answer for a diff that
  // is not open (`closed`) or that has too many requests waiting (`busy`), when it has one.
  Reply to_diff(std::uint32_t id, ClientCommand work, std::optional<ServerEvent> closed,
                std::optional<ServerEvent> busy);
  // A write, always answered.
  Reply diff_write(std::uint32_t id, ClientCommand write);
  // --- histories_commands.cpp
  Reply serve(core::shared::command::OpenHistory c);
  Reply serve(core::shared::command::ReadHistoryRefs c);
  Reply serve(core::shared::command::FindHistory c);
  Reply serve(core::shared::command::ReadHistory c);
  Reply serve(core::shared::command::CloseHistory c);
  Reply serve(core::shared::command::ReadCommit c);
  Reply serve(core::shared::command::OpenCommitDiff c);
  Reply serve(core::shared::command::OpenBranchDiff c);
  // A request for the open history `id`, whose newest asks are `latest`; `not_queued` takes
  // back what the command stored there when the history cannot take it.
  Reply to_history(std::uint32_t id, const NewestCell &latest, ClientCommand request,
                   void (LatestAsks::*not_queued)());
  // --- sources_commands.cpp
  Reply serve(core::shared::command::OpenWorkflowSources c);
  Reply serve(core::shared::command::ReadWorkflowSources c);
  Reply serve(core::shared::command::CloseWorkflowSources c);
  Reply serve(core::shared::command::WatchWorkflowSources c);
  // --- kamal_commands.cpp
  Reply serve(core::shared::command::OpenKamal c);
  Reply serve(core::shared::command::WatchKamal c);
  Reply serve(core::shared::command::OpenKamalLogs c);
  Reply serve(core::shared::command::CloseKamalLogs c);
  Reply serve(core::shared::command::RunKamal c);
  // A Kamal answer queued, or the reply to send at once when the queue is full.
  Reply kamal_or_reply(ServerEvent e);

  // A view's answer goes on its queue, in order with the view's other events; when that queue
  // is full it is the command's immediate reply instead, never dropped.
  static Reply queued_or_reply(const ViewSender<ServerEvent> &queue, ServerEvent e);
  std::optional<ServerEvent> take(std::size_t source);
  std::optional<ServerEvent> take_kamal();

  std::shared_ptr<SessionHost> host_;
  ViewServices services_;
  std::shared_ptr<core::async::Notify> wake_;
  repository::worker::Owner owner_;
  // Commits being read now: each read holds one count until it is answered.
  std::shared_ptr<std::atomic<std::size_t>> commit_reads_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  // Set once the views are gone.
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  // The queues in the order of the fair wait's sources.
  ViewQueue<ServerEvent> search_;
  ViewQueue<ServerEvent> diffs_queue_;
  ViewQueue<ServerEvent> histories_queue_;
  ViewQueue<ServerEvent> files_queue_;
  ViewQueue<ServerEvent> saves_;
  ConnectionWrites writes_;
  // Workflow source snapshots: Terraform-only ones apart from the others.
  ConnectionSources workflow_sources_;
  ConnectionSources terraform_sources_;
  ViewQueue<KamalEvent> kamal_;
  std::optional<ConnectionSearch> searches_; // its path list shares the search queue's turn
  ViewTable diffs_{kMaxDiffs, kDiffRequests, owner_};
  ViewTable histories_{kMaxHistories, kHistoryRequests, owner_};
  ViewTable file_blocks_{kMaxFilesBlocks, kFilesBlockRequests, owner_};
  // After the Kamal queue: its tasks send there.
  ConnectionKamal kamal_blocks_;
};

} // namespace terminal_host::shared_server
