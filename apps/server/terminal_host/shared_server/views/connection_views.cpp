#include "apps/server/terminal_host/shared_server/views/connection_views.h"

#include <algorithm>
#include <array>
#include <random>

#include "apps/server/terminal_host/shared_server/command_parts.h"
#include "apps/server/terminal_host/shared_server/session_host.h"
#include "apps/server/terminal_host/shared_server/views/files_blocks.h"
#include "apps/server/terminal_host/shared_server/views/worktree_diffs.h"
#include "core/events/files_events.h"
#include "core/events/history_events.h"
#include "core/events/kamal_events.h"
#include "core/events/workflow_events.h"
#include "core/events/worktree_events.h"
#include "core/text/fit_text.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace event = core::shared::event;

constexpr std::size_t kSearchQueue = 8;
constexpr std::size_t kDiffsQueue = 8;
constexpr std::size_t kHistoriesQueue = 8;
constexpr std::size_t kFilesQueue = 8;
constexpr std::size_t kSavesQueue = 4;
constexpr std::size_t kKamalQueue = 32;
constexpr std::size_t kSources = 8;

ServerEvent files_opened(std::uint32_t id, std::string_view error) {
  return event::FilesOpened{id, "", std::string(error)};
}

ServerEvent worktree_files(std::uint32_t id, std::string_view error) {
  event::WorktreeFiles files;
  files.diff = id;
  files.error = std::string(error);
  return files;
}

ServerEvent history_opened(std::uint32_t id, std::string_view error) {
  event::HistoryOpened opened;
  opened.history = id;
  opened.complete = true; // a refused history never walks
  opened.error = std::string(error);
  return opened;
}

// A snapshot that asks only for Terraform languages lives apart from the workflow ones.
bool terraform_only(const std::vector<std::string> &languages) {
  const auto known = core::workflow_sources::requested_languages(languages);
  return !known.empty() && std::all_of(known.begin(), known.end(), [](auto language) {
    return language == core::workflow_sources::SourceLanguage::Terraform ||
           language == core::workflow_sources::SourceLanguage::TerraformVars;
  });
}

std::size_t random_source() {
  thread_local std::minstd_rand draw(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, kSources - 1)(draw);
}

// A view's answer goes on its queue, in order with the view's other events; when that queue is
// full it is the command's immediate reply instead, never dropped.
std::optional<ServerEvent> queued_or_reply(const ViewSender<ServerEvent> &queue, ServerEvent e) {
  if (queue.try_send(e) == core::async::SendStatus::Full) return e;
  return std::nullopt;
}

} // namespace

ViewServices served_views(const boost::asio::any_io_executor &executor,
                          const boost::asio::any_io_executor &blocking, SessionHost &host) {
  ViewServices services;
  if (!blocking) return services;
  services.files = files_blocks(executor, blocking);
  services.diffs = worktree_diffs(executor, blocking);
  services.histories = histories(executor, blocking);
  services.commits = commit_reader(executor);
  services.saves = SaveService{host.file_writes(), executor, blocking};
  services.searches = true;
  services.sources = SourcesService{executor, blocking};
  services.kamal = std::make_shared<KamalService>(KamalService{executor, blocking, {}});
  return services;
}

ConnectionViews::ConnectionViews(std::shared_ptr<SessionHost> host, ViewServices services,
                                 std::shared_ptr<core::async::Notify> wake,
                                 std::optional<repository::worker::Owner> owner)
    : host_(std::move(host)), services_(std::move(services)),
      wake_(wake ? std::move(wake) : std::make_shared<core::async::Notify>()),
      owner_(owner ? *owner : repository::worker::new_owner()), search_(kSearchQueue, wake_),
      diffs_queue_(kDiffsQueue, wake_), histories_queue_(kHistoriesQueue, wake_),
      files_queue_(kFilesQueue, wake_), saves_(kSavesQueue, wake_),
      writes_(std::move(services_.saves), saves_.sender, wake_),
      workflow_sources_(services_.sources, wake_, owner_),
      terraform_sources_(services_.sources, wake_, owner_), kamal_(kKamalQueue, wake_),
      kamal_blocks_(services_.kamal, kamal_.sender) {
  if (services_.searches) searches_.emplace(host_, search_.sender, wake_);
}

std::optional<ServerEvent>
ConnectionViews::open_limited(ViewTable &table, const ViewStarter &starter, std::uint32_t id,
                              ClientCommand opening, ViewSender<ServerEvent> &queue,
                              ServerEvent refusal, ServerEvent not_served) {
  table.close(id);
  if (!table.has_room()) return queued_or_reply(queue, std::move(refusal));
  auto start = table.open(id, std::move(opening), queue, host_);
  if (!starter) return queued_or_reply(queue, std::move(not_served));
  starter(std::move(start));
  return std::nullopt;
}

std::optional<ServerEvent> ConnectionViews::kamal_or_reply(ServerEvent e) {
  KamalEvent item{0, std::move(e)};
  if (kamal_.sender.try_send(item) == core::async::SendStatus::Full) return std::move(item.second);
  return std::nullopt;
}

std::optional<ServerEvent> ConnectionViews::handle(ClientCommand c) {
  switch (core::shared::handling(c).route) {
  case Route::searches:
    return search(std::move(c));
  case Route::files:
    return files(std::move(c));
  case Route::worktree_diffs:
    return diff(std::move(c));
  case Route::histories:
    return history(std::move(c));
  case Route::workflow_sources:
    return sources(std::move(c));
  case Route::kamal:
    return kamal(std::move(c));
  default:
    return std::nullopt;
  }
}

std::optional<ServerEvent> ConnectionViews::open_diff(std::uint32_t id, ClientCommand opening) {
  return open_limited(diffs_, services_.diffs, id, std::move(opening), diffs_queue_.sender,
                      worktree_files(id, kTooManyDiffs),
                      worktree_files(id, "This host does not serve worktree changes."));
}

std::optional<ServerEvent> ConnectionViews::search(ClientCommand c) {
  using namespace command;
  auto &v = c.value;
  if (searches_) {
    return searches_->handle(c);
  }
  if (const auto *find = std::get_if<FindFolders>(&v)) {
    event::Folders none;
    none.request = find->request;
    none.done = true;
    return queued_or_reply(search_.sender, std::move(none));
  }
  if (std::holds_alternative<OpenPaths>(v)) return event::PathsOpened{std::nullopt, host_->home()};
  if (const auto *find = std::get_if<FindPaths>(&v)) {
    event::Paths none;
    none.request = find->request;
    none.done = true;
    return none;
  }
  // ClosePaths: without the search service no list is open.
  return std::nullopt;
}

std::optional<ServerEvent> ConnectionViews::files(ClientCommand c) {
  using namespace command;
  auto &v = c.value;
  if (const auto *open = std::get_if<OpenFiles>(&v)) {
    const std::uint32_t id = open->files;
    return open_limited(file_blocks_, services_.files, id, std::move(c), files_queue_.sender,
                        files_opened(id, kTooManyFilesBlocks),
                        files_opened(id, "This host does not serve Files blocks."));
  }
  // A request the block cannot take now, or that names a block not open, is answered at once
  // with the reason, never queued without bound.
  auto to_block = [&]<class Answer>(std::uint32_t files,
                                    std::string path) -> std::optional<ServerEvent> {
    const auto status = file_blocks_.send(files, std::move(c));
    if (status == core::async::SendStatus::Sent) return std::nullopt;
    Answer refused;
    refused.files = files;
    refused.path = std::move(path);
    refused.error = std::string(status == core::async::SendStatus::Full ? kFilesBlockBusy
                                                                        : kFilesBlockNotOpen);
    return queued_or_reply(files_queue_.sender, std::move(refused));
  };
  if (const auto *e = std::get_if<ListFolder>(&v)) {
    return to_block.operator()<event::FolderListed>(e->files, e->path);
  }
  if (const auto *e = std::get_if<ForgetFolder>(&v)) {
    file_blocks_.send(e->files, std::move(c)); // a hint without an answer: dropped when full
    return std::nullopt;
  }
  if (const auto *e = std::get_if<ReadFile>(&v)) {
    return to_block.operator()<event::FileText>(e->files, e->path);
  }
  if (const auto *e = std::get_if<CloseFiles>(&v)) {
    file_blocks_.close(e->files);
    return std::nullopt;
  }
  if (const auto *e = std::get_if<BeginFileWrite>(&v)) return writes_.begin(*e, file_blocks_.found(e->files));
  if (auto *e = std::get_if<FileWriteChunk>(&v)) return writes_.chunk(std::move(*e));
  if (const auto *e = std::get_if<CommitFileWrite>(&v)) {
    if (auto refused = writes_.commit(*e)) return std::move(*refused);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ServerEvent> ConnectionViews::diff(ClientCommand c) {
  using namespace command;
  auto &v = c.value;
  if (const auto *e = std::get_if<OpenWorktreeDiff>(&v)) return open_diff(e->diff, std::move(c));
  if (const auto *e = std::get_if<CloseWorktreeDiff>(&v)) {
    diffs_.close(e->diff);
    return std::nullopt;
  }
  std::optional<std::uint32_t> diff_work;
  if (const auto *e = std::get_if<ReadWorktreeTexts>(&v)) diff_work = e->diff;
  if (const auto *e = std::get_if<SetWorktreeIndexText>(&v)) diff_work = e->diff;
  if (const auto *e = std::get_if<StageWorktreeFiles>(&v)) diff_work = e->diff;
  if (const auto *e = std::get_if<RestoreWorktreeFile>(&v)) diff_work = e->diff;
  if (diff_work) {
    // A write is always answered, also when its diff is closed or its task has ended; a write
    // or a read the diff cannot take now is answered at once, never queued without bound.
    std::optional<ServerEvent> closed;
    std::optional<ServerEvent> busy;
    if (is_diff_write(c)) {
      closed = diff_not_open(c);
      busy = diff_write_refused(c, kDiffBusy);
    } else if (const auto *read = std::get_if<ReadWorktreeTexts>(&v); !read->paths.empty()) {
      event::WorktreeTexts texts;
      texts.diff = read->diff;
      texts.path = read->paths.front();
      texts.error = std::string(kDiffNotOpen);
      closed = texts;
      texts.error = std::string(kDiffBusy);
      busy = std::move(texts);
    }
    const auto status = diffs_.send(*diff_work, std::move(c));
    std::optional<ServerEvent> &answer = status == core::async::SendStatus::Full ? busy : closed;
    if (status == core::async::SendStatus::Sent || !answer) return std::nullopt;
    return queued_or_reply(diffs_queue_.sender, std::move(*answer));
  }
  return std::nullopt;
}

std::optional<ServerEvent> ConnectionViews::history(ClientCommand c) {
  using namespace command;
  auto &v = c.value;
  // A commit's or a branch's changes, opened from a history, are among the window's diffs.
  if (const auto *e = std::get_if<OpenCommitDiff>(&v)) return open_diff(e->diff, std::move(c));
  if (const auto *e = std::get_if<OpenBranchDiff>(&v)) return open_diff(e->diff, std::move(c));
  if (const auto *e = std::get_if<OpenHistory>(&v)) {
    const std::uint32_t id = e->history;
    return open_limited(histories_, services_.histories, id, std::move(c),
                        histories_queue_.sender, history_opened(id, kTooManyHistories),
                        history_opened(id, "This host does not serve commit histories."));
  }
  if (const auto *e = std::get_if<CloseHistory>(&v)) {
    histories_.close(e->history);
    return std::nullopt;
  }
  std::optional<std::uint32_t> history_work;
  if (const auto *e = std::get_if<ReadHistoryRefs>(&v)) history_work = e->history;
  if (const auto *e = std::get_if<FindHistory>(&v)) history_work = e->history;
  if (const auto *e = std::get_if<ReadHistory>(&v)) history_work = e->history;
  if (history_work) {
    const std::uint32_t id = *history_work;
    const NewestCell latest = histories_.latest(id);
    if (!latest) return queued_or_reply(histories_queue_.sender, history_opened(id, kHistoryNotOpen));
    // A find or ref list like one already waiting takes no second place: the waiting one
    // answers for it (a find stored here before it is queued, so older finds are skipped).
    const bool find = std::holds_alternative<FindHistory>(v);
    const bool refs = std::holds_alternative<ReadHistoryRefs>(v);
    if (auto *e = std::get_if<FindHistory>(&v); e && !latest->find(e->request, std::move(e->query))) {
      return std::nullopt;
    }
    if (refs && !latest->refs()) return std::nullopt;
    const auto status = histories_.send(id, std::move(c));
    if (status == core::async::SendStatus::Sent) return std::nullopt;
    if (status == core::async::SendStatus::Closed) {
      return queued_or_reply(histories_queue_.sender, history_opened(id, kHistoryNotOpen));
    }
    // A history's answers have no room for an error, and a request dropped unanswered would
    // leave the window waiting: the history that cannot go on closes and tells the window.
    if (find) latest->find_not_queued();
    if (refs) latest->refs_not_queued();
    histories_.close(id);
    return queued_or_reply(histories_queue_.sender, history_opened(id, kHistoryBusy));
  }
  if (auto *e = std::get_if<ReadCommit>(&v)) {
    if (services_.commits) {
      // Each read holds a count until it is answered; past the window's bound it is refused.
      if (commit_reads_->fetch_add(1) >= kMaxCommitReads) {
        commit_reads_->fetch_sub(1);
        return queued_or_reply(
            histories_queue_.sender,
            event::Commit{e->request, std::nullopt, std::string(kTooManyCommitReads)});
      }
      std::shared_ptr<void> counted(nullptr,
                                    [reads = commit_reads_](void *) { reads->fetch_sub(1); });
      services_.commits(CommitAsk{std::move(*e), owner_, std::move(counted), gone_},
                        histories_queue_.sender);
      return std::nullopt;
    }
    return queued_or_reply(histories_queue_.sender,
                           event::Commit{e->request, std::nullopt,
                                         "This host does not serve commit histories."});
  }
  return std::nullopt;
}

std::optional<ServerEvent> ConnectionViews::sources(ClientCommand c) {
  using namespace command;
  auto &v = c.value;
  if (const auto *e = std::get_if<OpenWorkflowSources>(&v)) {
    const bool terraform = terraform_only(e->languages);
    auto &side = terraform ? terraform_sources_ : workflow_sources_;
    auto &other = terraform ? workflow_sources_ : terraform_sources_;
    if (other.current() == e->snapshot) other.close_current();
    side.open(*e, host_);
    return std::nullopt;
  }
  if (const auto *e = std::get_if<ReadWorkflowSources>(&v)) {
    auto &side = terraform_sources_.current() == e->snapshot ? terraform_sources_ : workflow_sources_;
    return side.read(*e);
  }
  if (const auto *e = std::get_if<CloseWorkflowSources>(&v)) {
    for (auto *side : {&workflow_sources_, &terraform_sources_}) {
      if (side->current() == e->snapshot) side->close_current();
    }
    return std::nullopt;
  }
  // A Terraform snapshot is never watched: the window hears so rather than nothing.
  if (const auto *e = std::get_if<WatchWorkflowSources>(&v)) {
    if (terraform_sources_.current() == e->snapshot) {
      return ServerEvent(
          workflow_sources::changed_error(e->snapshot, std::string(kTerraformUnwatched)));
    }
    return workflow_sources_.watch(*e);
  }
  return std::nullopt;
}

std::optional<ServerEvent> ConnectionViews::kamal(ClientCommand c) {
  using namespace command;
  auto &v = c.value;
  std::optional<ServerEvent> kamal_refusal;
  if (const auto *e = std::get_if<OpenKamal>(&v)) kamal_refusal = kamal_blocks_.open(*e, host_);
  if (const auto *e = std::get_if<WatchKamal>(&v)) kamal_blocks_.watch(e->kamal, e->servers);
  if (auto *e = std::get_if<OpenKamalLogs>(&v)) kamal_refusal = kamal_blocks_.open_logs(std::move(*e));
  if (const auto *e = std::get_if<CloseKamalLogs>(&v)) kamal_blocks_.close_logs(e->logs);
  if (const auto *e = std::get_if<RunKamal>(&v)) kamal_refusal = kamal_blocks_.run(*e);
  if (kamal_refusal) return kamal_or_reply(std::move(*kamal_refusal));
  return std::nullopt;
}

std::optional<ServerEvent> ConnectionViews::take_kamal() {
  while (auto pair = kamal_.receiver.try_recv()) {
    auto &[generation, e] = *pair;
    // Probes of a watch that was replaced or ended are stale.
    if (!kamal_blocks_.passes(generation, e)) continue;
    return std::move(e);
  }
  return std::nullopt;
}

std::optional<ServerEvent> ConnectionViews::take(std::size_t source) {
  switch (source) {
  case 0:
    if (auto e = search_.receiver.try_recv()) return e;
    return searches_ ? searches_->try_next() : std::nullopt;
  case 1: return diffs_queue_.receiver.try_recv();
  case 2: return histories_queue_.receiver.try_recv();
  case 3: return files_queue_.receiver.try_recv();
  case 4:
    if (auto dropped = writes_.expired()) return std::move(*dropped);
    return saves_.receiver.try_recv();
  case 5: return workflow_sources_.try_next();
  case 6: return terraform_sources_.try_next();
  default: return take_kamal();
  }
}

std::optional<ServerEvent> ConnectionViews::try_next() {
  const std::size_t start = random_source();
  for (std::size_t i = 0; i < kSources; ++i) {
    if (auto e = take((start + i) % kSources)) return e;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<ServerEvent>> ConnectionViews::next() {
  while (true) {
    if (auto e = try_next()) co_return e;
    if (!co_await wake_->notified()) co_return std::nullopt;
  }
}

} // namespace terminal_host::shared_server
