/*
 * Finds the folders below a start folder that a watch has to cover, giving up once they exceed a
 * limit. Worktree folders go through `walk`, which leaves out ignored folders and nested
 * repositories; `walk_apart` packs its arguments into a JSON request, has a worker run `walk_job`
 * and unpacks the answer. Refs folders go through `walk_refs`, which asks no ignore rules and runs
 * where it is called. An empty list means nothing was found, while no list means too many folders
 * or, from `walk_apart`, also a failed call.
 */
#include "apps/server/terminal_host/repository/watch/walk.h"

#include <git2.h>

#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/worker/worker.h"

namespace terminal_host::repository::watch {

namespace fs = std::filesystem;

namespace {

// A folder by its own type: a link to a folder is not one.
bool own_folder(const fs::directory_entry &entry) {
  // An entry that cannot be examined gets another type than directory, so it is passed over
  // without an exception.
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory;
}

// The ignore rules of the repository that holds the start folder, when one does.
class IgnoreRules {
public:
  // Whenever this ends with `repo_` empty, `ignored` answers false for every folder and the walk
  // goes on without ignore rules.
  explicit IgnoreRules(const fs::path &start) {
    repository::use_library();
    git_repository *repo = nullptr;
    if (!repository::check_repository_files(start).ok()) return; // a file the library would wait on
    // With no flags the library also searches the parent folders, so the start may lie deep inside
    // a worktree.
    if (git_repository_open_ext(&repo, start.c_str(), 0, nullptr) != 0) return;
    repo_.reset(repo);
    const char *workdir = git_repository_workdir(repo);
    // A bare repository has no worktree to which a path could be relative.
    if (workdir == nullptr) {
      repo_.reset();
      return;
    }
    std::error_code ec;
    // Both paths are resolved before they are compared; a link in only one of them would make the
    // start look as if it lay outside the worktree.
    fs::path root = fs::weakly_canonical(workdir, ec);
    if (ec) root = workdir;
    fs::path here = fs::weakly_canonical(start, ec);
    if (ec) here = start;
    // Kept unresolved, because the walk builds its paths from the start as given and `ignored`
    // takes them relative to it.
    start_ = start;
    // The walk follows no links, so a folder's place in the worktree is the start's place plus
    // its path below the start.
    start_in_worktree_ = here.lexically_relative(root);
    if (start_in_worktree_.empty() || *start_in_worktree_.begin() == "..") repo_.reset();
  }

  bool ignored(const fs::path &folder) const {
    if (!repo_) return false;
    // With the worktree at /r and the start at /r/sub, the folder /r/sub/build becomes "sub/build"
    // and is asked about as "sub/build/".
    const fs::path relative = (start_in_worktree_ / folder.lexically_relative(start_)).lexically_normal();
    // A trailing slash asks about a folder, as rules like "build/" need.
    std::string asked = relative.generic_string();
    if (asked.empty() || asked == ".") return false;
    if (asked.back() != '/') asked += '/';
    int ignored = 0;
    // A failed lookup counts as not ignored, so the folder is still walked.
    if (git_ignore_path_is_ignored(&ignored, repo_.get(), asked.c_str()) != 0) return false;
    return ignored == 1;
  }

private:
  repository::Repository repo_;
  fs::path start_;
  fs::path start_in_worktree_;
};

} // namespace

// `names` restricts only the direct children of the start, and the start itself is then left out
// of the result. An empty set therefore finds nothing, while no set at all walks everything.
std::optional<FolderList> walk(const fs::path &start, const std::optional<Names> &names,
                            std::size_t limit) {
  FolderList found;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(start, ec))) return found;
  const IgnoreRules rules(start);
  // Keeps an entry below the start folder: its own folder, not ".git", not a nested repository,
  // named when the walk is restricted, not ignored.
  auto keep = [&](const fs::directory_entry &entry, bool child_of_start) {
    if (!own_folder(entry)) return false;
    const std::string name = entry.path().filename().string();
    if (name == ".git") return false;
    std::error_code missing;
    // Matches a ".git" file as well as a folder, so submodules and linked worktrees are left out
    // too.
    if (fs::exists(entry.path() / ".git", missing)) return false;
    if (names && child_of_start && !names->contains(name)) return false;
    return !rules.ignored(entry.path());
  };
  if (!names) {
    if (limit == 0) return std::nullopt;
    found.push_back(start);
  }
  // Depth first, each folder before its contents.
  std::vector<std::pair<fs::path, bool>> stack{{start, true}};
  while (!stack.empty()) {
    auto [folder, is_start] = std::move(stack.back());
    stack.pop_back();
    if (!is_start) {
      // Checked before adding, so exactly `limit` folders still succeed: with a limit of 3 and no
      // names, the start and two more fit, and the next one ends the walk without a list.
      if (found.size() >= limit) return std::nullopt;
      found.push_back(folder);
    }
    std::vector<fs::path> children;
    std::error_code open_error;
    // A folder that cannot be opened or read to its end stays in the result with the children
    // listed so far.
    for (fs::directory_iterator it(folder, open_error), end; !open_error && it != end;
         it.increment(open_error)) {
      if (keep(*it, is_start)) children.push_back(it->path());
    }
    // Pushed last first, so they come off the stack in listing order.
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      stack.emplace_back(*child, false);
  }
  return found;
}

namespace {

struct WalkRequest {
  worker::Bytes start;
  std::optional<std::vector<worker::Bytes>> names;
  std::uint64_t limit = 0;
};

bool read_json(core::json::Reader &r, WalkRequest &out) {
  return r.read_struct("WalkRequest", {core::json::field("start", out.start),
                                       core::json::field("names", out.names),
                                       core::json::field("limit", out.limit)});
}

void write_json(core::json::Writer &w, const WalkRequest &v) {
  w.begin_object();
  w.field("start", v.start);
  // Left out when there is no restriction, which keeps that case apart from an empty set of names.
  w.field_if_some("names", v.names);
  w.field("limit", v.limit);
  w.end_object();
}

// The folders found; none when there were more than the limit.
struct WalkAnswer {
  std::optional<std::vector<worker::Bytes>> folders;
};

bool read_json(core::json::Reader &r, WalkAnswer &out) {
  return r.read_struct("WalkAnswer", {core::json::field("folders", out.folders)});
}

void write_json(core::json::Writer &w, const WalkAnswer &v) {
  w.begin_object();
  w.field_if_some("folders", v.folders);
  w.end_object();
}

void walk_job(std::string_view request, const std::atomic<bool> &, const worker::Send &send) {
  const auto asked = worker::request_of<WalkRequest>(request, send);
  if (!asked) return;
  std::optional<Names> names;
  if (asked->names) {
    names.emplace();
    for (const auto &name : *asked->names) names->insert(name.value);
  }
  const auto found = walk(fs::path(asked->start.value), names,
                          static_cast<std::size_t>(asked->limit));
  // `folders` stays unset when the limit was exceeded; a walk that found nothing sends an empty
  // list instead.
  WalkAnswer answer;
  if (found) {
    answer.folders.emplace();
    answer.folders->reserve(found->size());
    for (const auto &folder : *found) answer.folders->push_back(worker::Bytes{folder.string()});
  }
  worker::send_done(send, answer);
}

} // namespace

const worker::Job kWalkJob{"watch-walk", walk_job};

boost::asio::awaitable<std::optional<FolderList>>
walk_apart(fs::path start, std::optional<Names> names, std::size_t limit, worker::Asker asker) {
  WalkRequest request{worker::Bytes{start.string()}, std::nullopt, limit};
  if (names) {
    request.names.emplace();
    for (const auto &name : *names) request.names->push_back(worker::Bytes{name});
  }
  auto walking = worker::call<WalkAnswer>(kWalkJob, std::move(request), asker);
  auto answer = co_await std::move(walking);
  // A failed call and an exceeded limit look the same to the caller.
  if (!answer || !answer->folders) co_return std::nullopt;
  FolderList found;
  found.reserve(answer->folders->size());
  for (auto &folder : *answer->folders) found.emplace_back(std::move(folder.value));
  co_return found;
}

// With `names`, the walk begins at those children and leaves out the start, as `walk` does. The
// result follows the stack, not the listing order, but a folder still comes before those below it.
std::optional<FolderList> walk_refs(const fs::path &start, const std::optional<Names> &names,
                                 std::size_t limit) {
  FolderList found;
  std::vector<fs::path> stack;
  if (names) {
    for (const auto &name : *names) stack.push_back(start / name);
  } else {
    stack.push_back(start);
  }
  while (!stack.empty()) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    // Checked when taken off the stack, since a named folder may not exist and a listed one may
    // have gone since; neither counts towards the limit.
    if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) continue;
    if (found.size() >= limit) return std::nullopt;
    std::error_code open_error;
    for (fs::directory_iterator it(folder, open_error), end; !open_error && it != end;
         it.increment(open_error)) {
      if (own_folder(*it)) stack.push_back(it->path());
    }
    // Moved only now, because opening the listing above still needs the path.
    found.push_back(std::move(folder));
  }
  return found;
}

} // namespace terminal_host::repository::watch
