#include "apps/server/terminal_host/repository/watch/walk.h"

#include <git2.h>

#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/repository/worktree_record.h"

namespace terminal_host::repository::watch {

namespace fs = std::filesystem;

namespace {

// A folder by its own type: a link to a folder is not one.
bool own_folder(const fs::directory_entry &entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory;
}

// The ignore rules of the repository that holds the start folder, when one does.
class IgnoreRules {
public:
  explicit IgnoreRules(const fs::path &start) {
    repository::use_library();
    git_repository *repo = nullptr;
    if (!repository::check_repository_files(start).ok()) return; // a file the library would wait on
    if (git_repository_open_ext(&repo, start.c_str(), 0, nullptr) != 0) return;
    repo_.reset(repo);
    const char *workdir = git_repository_workdir(repo);
    if (workdir == nullptr) {
      repo_.reset();
      return;
    }
    std::error_code ec;
    fs::path root = fs::weakly_canonical(workdir, ec);
    if (ec) root = workdir;
    fs::path here = fs::weakly_canonical(start, ec);
    if (ec) here = start;
    start_ = start;
    // The walk follows no links, so a folder's place in the worktree is the start's place plus
    // its path below the start.
    start_in_worktree_ = here.lexically_relative(root);
    if (start_in_worktree_.empty() || *start_in_worktree_.begin() == "..") repo_.reset();
  }

  bool ignored(const fs::path &folder) const {
    if (!repo_) return false;
    const fs::path relative = (start_in_worktree_ / folder.lexically_relative(start_)).lexically_normal();
    // A trailing slash asks about a folder, as rules like "build/" need.
    std::string asked = relative.generic_string();
    if (asked.empty() || asked == ".") return false;
    if (asked.back() != '/') asked += '/';
    int ignored = 0;
    if (git_ignore_path_is_ignored(&ignored, repo_.get(), asked.c_str()) != 0) return false;
    return ignored == 1;
  }

private:
  repository::Repository repo_;
  fs::path start_;
  fs::path start_in_worktree_;
};

} // namespace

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
      if (found.size() >= limit) return std::nullopt;
      found.push_back(folder);
    }
    std::vector<fs::path> children;
    std::error_code open_error;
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
    if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) continue;
    if (found.size() >= limit) return std::nullopt;
    std::error_code open_error;
    for (fs::directory_iterator it(folder, open_error), end; !open_error && it != end;
         it.increment(open_error)) {
      if (own_folder(*it)) stack.push_back(it->path());
    }
    found.push_back(std::move(folder));
  }
  return found;
}

} // namespace terminal_host::repository::watch
