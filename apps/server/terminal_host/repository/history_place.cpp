/*
 * Finds which repository a folder belongs to by opening it in a worker, and hands the answer back
 * to the asking coroutine. history_place sends the folder's bytes to the job, place_job runs
 * find_history there, and the resulting variant crosses back flattened into a PlaceLine, which
 * history_place turns into the variant again. A new field of HistoryRepository therefore has to be
 * carried through both JSON functions and both conversions.
 */
#include "apps/server/terminal_host/repository/history_place.h"

#include <atomic>
#include <optional>

#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/place.h"
#include "apps/server/terminal_host/repository/remotes.h"
#include "core/text/fit_text.h"

namespace terminal_host::repository {

namespace fs = std::filesystem;

namespace {

// Blocking; opens repositories through the library: a worker's job.
core::Result<HistoryPlace> find_history(const fs::path &folder) {
  // A folder that nothing holds is a successful answer, not an error; only a repository without a
  // work folder fails with kBareHistory.
  const auto holder = holding_folder(folder);
  if (!holder) return HistoryPlace(HistoryOutside{folder});
  Repository opened = TRY(open(*holder));
  const fs::path work = work_folder(opened.get());
  if (work.empty()) return core::Error(kBareHistory);
  // For a linked worktree /w/b of /w/a, the common folder is /w/a/.git, while the repository's own
  // path is /w/a/.git/worktrees/b. Taking the common one gives every worktree of a repository the
  // same `repository`.
  const char *common = git_repository_commondir(opened.get());
  const fs::path repository = repository::canonical(
      common != nullptr ? fs::path(common) : fs::path(git_repository_path(opened.get())));
  std::string checkout;
  // A failed open here only leaves `checkout` empty, as a bare main repository does; the open
  // after it returns its error.
  if (auto main = open(repository); main.ok() && !git_repository_is_bare(main->get())) {
    if (const fs::path main_work = work_folder(main->get()); !main_work.empty()) {
      // Lossy conversion makes this text for display: a name that is not valid UTF-8 no longer
      // leads back to the folder. The paths travel as bytes instead.
      checkout = core::lossy_utf8(repository::canonical(main_work).native());
    }
  }
  const Repository held = TRY(open(repository));
  HistoryRepository found{repository::canonical(work), repository, forges(opened.get()),
                          std::move(checkout), fs::path(git_repository_path(held.get()))};
  return HistoryPlace(std::move(found));
}

// A place as a worker answers it: `outside` alone, or the rest.
struct PlaceLine {
  std::optional<worker::Bytes> outside;
  worker::Bytes worktree;
  worker::Bytes repository;
  std::vector<core::forge::ForgeRepository> forges;
  std::string checkout;
  worker::Bytes git_folder;
};

bool read_json(core::json::Reader &r, PlaceLine &out) {
  return r.read_struct("PlaceLine", {core::json::field("outside", out.outside),
                                     core::json::field("worktree", out.worktree),
                                     core::json::field("repository", out.repository),
                                     core::json::field("forges", out.forges),
                                     core::json::field("checkout", out.checkout),
                                     core::json::field("git_folder", out.git_folder)});
}

// Only `outside` is left out when unset. The other fields are written even when empty, as
// read_json marks none of them as defaulted.
void write_json(core::json::Writer &w, const PlaceLine &v) {
  w.begin_object();
  w.field_if_some("outside", v.outside);
  w.field("worktree", v.worktree);
  w.field("repository", v.repository);
  w.field("forges", v.forges);
  w.field("checkout", v.checkout);
  w.field("git_folder", v.git_folder);
  w.end_object();
}

void place_job(std::string_view text, const std::atomic<bool> &, const worker::Send &send) {
  const auto asked = worker::request_of<worker::Bytes>(text, send);
  if (!asked) return;
  auto place = find_history(fs::path(asked->value));
  if (!place.ok()) return worker::send_failed(send, place.error());
  PlaceLine line;
  if (auto *outside = std::get_if<HistoryOutside>(&*place)) {
    line.outside = worker::Bytes{outside->folder.string()};
  } else {
    // A reference, so the moves below empty `place` itself, which is not read again.
    auto &found = std::get<HistoryRepository>(*place);
    line.worktree.value = found.worktree.string();
    line.repository.value = found.repository.string();
    line.forges = std::move(found.forges);
    line.checkout = std::move(found.checkout);
    line.git_folder.value = found.git_folder.string();
  }
  worker::send_done(send, line);
}

} // namespace

const worker::Job kHistoryPlaceJob{"history-place", place_job};

boost::asio::awaitable<core::Result<HistoryPlace>> history_place(fs::path folder,
                                                                 worker::Asker asker) {
  auto finding = worker::call<PlaceLine>(kHistoryPlaceJob, worker::Bytes{folder.string()}, asker);
  auto line = co_await std::move(finding);
  if (!line.ok()) co_return std::move(line).error();
  // Tested first, because an outside answer leaves the other fields empty and would otherwise
  // become a repository with empty paths.
  if (line->outside)
    co_return HistoryPlace(HistoryOutside{fs::path(std::move(line->outside->value))});
  co_return HistoryPlace(HistoryRepository{fs::path(std::move(line->worktree.value)),
                                           fs::path(std::move(line->repository.value)),
                                           std::move(line->forges), std::move(line->checkout),
                                           fs::path(std::move(line->git_folder.value))});
}

} // namespace terminal_host::repository
