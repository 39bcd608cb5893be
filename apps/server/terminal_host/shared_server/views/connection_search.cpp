/*
 * Answers a window's folder and path search commands by handing the slow work to a detached thread
 * and replying at once where it can. Each search carries its own stop flag, and starting, opening
 * or closing first raises the flag of the one before. Search results leave through the sender
 * given at construction, while the open path list has a queue of its own that try_next polls.
 * OpenPaths has to succeed before FindPaths has anything to rank or a folder to search in.
 */
#include "apps/server/terminal_host/shared_server/views/connection_search.h"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include "apps/server/terminal_host/files/read.h"
#include "apps/server/terminal_host/shared_server/session_host.h"
#include "core/events/files_events.h"
#include "core/folders/query.h"
#include "core/text/fit_text.h"

namespace terminal_host::shared_server {

namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;
using core::shared::ServerEvent;

namespace {

constexpr std::size_t kPathListQueue = 2;

folders::SearchRequest request_of(const command::PagedSearch &search) {
  return {search.request, search.query, search.skip, search.limit};
}

} // namespace

// Leaves the search in a single slot and starts a thread if none is running. With A running and B
// waiting, a call with C overwrites B, and the thread takes C once A returns.
void ConnectionSearch::Runner::run(std::function<void()> search) {
  std::unique_lock lock(state_->mutex);
  state_->next = std::move(search);
  if (state_->running) return;
  state_->running = true;
  try {
    // The thread holds its own share of the state, so it can outlive the Runner that started it.
    std::thread([state = state_] {
      ::pthread_setname_np(::pthread_self(), "path-search");
      std::unique_lock lock(state->mutex);
      while (state->next) {
        auto search = std::exchange(state->next, nullptr);
        lock.unlock();
        search();
        search = nullptr; // what it holds goes outside the lock
        lock.lock();
      }
      // Cleared under the same lock as the loop's last look at the slot: a concurrent run either
      // gets its search taken by this thread or sees false and starts another.
      state->running = false;
    }).detach();
  } catch (const std::system_error &) {
    // No thread to be had: the search is dropped, as a stopped one would be.
    state_->running = false;
    state_->next = nullptr;
  }
}

ConnectionSearch::Runner::~Runner() {
  // Declared before the lock so that it is destroyed after the unlock, and the search's captures
  // are released outside the mutex.
  std::function<void()> dropped;
  std::lock_guard lock(state_->mutex);
  dropped = std::exchange(state_->next, nullptr);
}

ConnectionSearch::ConnectionSearch(std::shared_ptr<SessionHost> host,
                                   ViewSender<ServerEvent> results,
                                   std::shared_ptr<core::async::Notify> wake)
    : host_(std::move(host)), results_(std::move(results)), wake_(std::move(wake)) {}

ConnectionSearch::~ConnectionSearch() { stop(); }

ConnectionSearch::StopFlag ConnectionSearch::restart() {
  stop();
  // A fresh flag, not the old one lowered again: the earlier search still reads its own and must
  // stay stopped.
  stop_ = std::make_shared<std::atomic<bool>>(false);
  return stop_;
}

void ConnectionSearch::stop() {
  if (stop_) stop_->store(true);
  stop_.reset();
}

folders::Emit ConnectionSearch::emit_results() const {
  return [results = results_](ServerEvent e) { return results.blocking_send(std::move(e)); };
}

std::optional<ServerEvent> ConnectionSearch::handle(const command::FindFolders &find) {
  folders::Places places{host_->recent_folders(), std::nullopt};
  if (auto home = host_->home()) places.home = fs::path(*home);
  auto flag = restart();
  // The search gets copies and never touches this object, which may be gone before it ends.
  runner_.run([request = request_of(find), places = std::move(places), flag,
               emit = emit_results()] { folders::search(request, places, *flag, emit); });
  return std::nullopt;
}

std::optional<ServerEvent> ConnectionSearch::handle(const command::OpenPaths &open) {
  const std::optional<std::string> home_text = host_->home();
  const std::optional<fs::path> home =
      home_text ? std::optional<fs::path>(*home_text) : std::nullopt;
  std::optional<fs::path> folder;
  if (open.terminal) {
    folder = host_->terminal_folder(*open.terminal);
  } else if (auto found = files::find(open.folder); std::holds_alternative<fs::path>(found)) {
    folder = std::get<fs::path>(std::move(found));
  }
  stop();
  // Dropped before the new folder is checked, so a failed open leaves no list, and later FindPaths
  // commands get the empty answer.
  paths_.reset();
  if (!folder) return event::PathsOpened{};
  ViewQueue<ServerEvent> events(kPathListQueue, wake_);
  // The walk's own thread shares the list once it is walked, waiting for the window as long as
  // it takes; dropping the queue's receiving end (a closed list) ends that wait.
  auto session = folders::FileSession::start(
      *folder, home, open.files, folders::kFileListMost,
      [sender = events.sender](ServerEvent e) { return sender.blocking_send(std::move(e)); });
  if (!session) return event::PathsOpened{};
  // The walk gets the home folder as it is, but the window and the search scope get it only when
  // it is valid UTF-8.
  const std::optional<std::string> home_shown =
      home_text && core::is_valid_utf8(*home_text) ? home_text : std::nullopt;
  paths_.emplace(OpenList{folders::Within{folder->native(), home_shown}, std::move(*session),
                          std::move(events)});
  return event::PathsOpened{folder->native(), home_shown};
}

std::optional<ServerEvent> ConnectionSearch::handle(const command::FindPaths &find) {
  auto flag = restart();
  // With no list open the request is still answered, empty and marked done, so the window is not
  // left waiting.
  if (!paths_) {
    event::Paths none;
    none.request = find.request;
    none.done = true;
    return none;
  }
  const auto query = core::folders::FolderQuery::parse_within(find.query);
  if (std::holds_alternative<core::folders::FolderQuery::Name>(query.value)) {
    // The list is fetched here, on the caller's side, because paths_ may be reset while the search
    // runs.
    runner_.run([list = paths_->session.list(), request = request_of(find), flag,
                 emit = emit_results()] { folders::answer(list, request, *flag, emit); });
  } else {
    runner_.run([scope = paths_->scope, request = request_of(find), flag, emit = emit_results()] {
      folders::search(request, scope, *flag, emit);
    });
  }
  return std::nullopt;
}

std::optional<ServerEvent> ConnectionSearch::handle(const command::ClosePaths &) {
  stop();
  paths_.reset();
  return std::nullopt;
}

std::optional<ServerEvent> ConnectionSearch::try_next() {
  if (!paths_) return std::nullopt;
  return paths_->events.receiver.try_recv();
}

} // namespace terminal_host::shared_server
