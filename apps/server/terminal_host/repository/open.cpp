#include "apps/server/terminal_host/repository/open.h"

#include <git2/sys/config.h>
#include <git2/sys/repository.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "apps/server/terminal_host/no_follow/no_follow.h"
#include "apps/server/terminal_host/repository/place.h"
#include "core/text/fit_text.h"

namespace terminal_host::repository {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPersonTextLimit = 1024;

// A read-only configuration held in memory: the repository's settings with some sections left
// out. Writes are refused, so nothing reaches the repository's files.
struct Kept {
  std::string name;
  std::string value;
  git_config_level_t level;
  git_config_entry entry{};
};

struct MemoryConfig {
  git_config_backend parent; // first, so the library's pointer is ours
  std::shared_ptr<const std::vector<std::unique_ptr<Kept>>> entries;
};

struct MemoryIterator {
  git_config_iterator parent;
  std::shared_ptr<const std::vector<std::unique_ptr<Kept>>> entries;
  std::size_t next = 0;
};

MemoryConfig *self(git_config_backend *backend) { return reinterpret_cast<MemoryConfig *>(backend); }

int refuse_write(git_config_backend *, const char *, const char *) {
  git_error_set_str(GIT_ERROR_CONFIG, "this configuration is read only");
  return GIT_ERROR;
}

git_config_backend *make_backend(std::shared_ptr<const std::vector<std::unique_ptr<Kept>>> entries);

int memory_open(git_config_backend *, git_config_level_t, const git_repository *) { return 0; }

// Entries stay owned by the configuration: a caller's free does nothing.
void keep_entry(git_config_entry *) {}

int memory_get(git_config_backend *backend, const char *key, git_config_entry **out) {
  const auto &entries = *self(backend)->entries;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if ((*it)->name != key) continue;
    *out = &(*it)->entry;
    return 0;
  }
  return GIT_ENOTFOUND;
}

int memory_set_multivar(git_config_backend *, const char *, const char *, const char *) {
  return refuse_write(nullptr, nullptr, nullptr);
}
int memory_del(git_config_backend *, const char *) { return refuse_write(nullptr, nullptr, nullptr); }
int memory_del_multivar(git_config_backend *, const char *, const char *) {
  return refuse_write(nullptr, nullptr, nullptr);
}

int iterator_next(git_config_entry **out, git_config_iterator *iterator) {
  auto *it = reinterpret_cast<MemoryIterator *>(iterator);
  if (it->next >= it->entries->size()) return GIT_ITEROVER;
  *out = &(*it->entries)[it->next++]->entry;
  return 0;
}

void iterator_free(git_config_iterator *iterator) { delete reinterpret_cast<MemoryIterator *>(iterator); }

int memory_iterator(git_config_iterator **out, git_config_backend *backend) {
  auto *it = new MemoryIterator{};
  it->parent.backend = backend;
  it->parent.next = iterator_next;
  it->parent.free = iterator_free;
  it->entries = self(backend)->entries;
  *out = &it->parent;
  return 0;
}

int memory_snapshot(git_config_backend **out, git_config_backend *backend) {
  *out = make_backend(self(backend)->entries);
  return 0;
}

int memory_lock(git_config_backend *) { return 0; }
int memory_unlock(git_config_backend *, int) { return 0; }
void memory_free(git_config_backend *backend) { delete self(backend); }

git_config_backend *make_backend(std::shared_ptr<const std::vector<std::unique_ptr<Kept>>> entries) {
  auto *config = new MemoryConfig{};
  git_config_init_backend(&config->parent, GIT_CONFIG_BACKEND_VERSION);
  config->parent.readonly = 1;
  config->parent.open = memory_open;
  config->parent.get = memory_get;
  config->parent.set = refuse_write;
  config->parent.set_multivar = memory_set_multivar;
  config->parent.del = memory_del;
  config->parent.del_multivar = memory_del_multivar;
  config->parent.iterator = memory_iterator;
  config->parent.snapshot = memory_snapshot;
  config->parent.lock = memory_lock;
  config->parent.unlock = memory_unlock;
  config->parent.free = memory_free;
  config->entries = std::move(entries);
  return &config->parent;
}

bool forgotten(std::string_view name) { return name.starts_with("filter.") || name.starts_with("diff."); }

// Replaces the repository's configuration, in its handle only, by a copy without any "filter"
// or "diff" section: no clean, smudge or process filter, no external diff or text conversion.
core::Status forget_programs(git_repository *repo) {
  git_config *raw = nullptr;
  TRY(repository::check(git_repository_config_snapshot(&raw, repo)));
  repository::Config snapshot(raw);
  git_config_iterator *it = nullptr;
  TRY(repository::check(git_config_iterator_new(&it, snapshot.get())));
  auto entries = std::make_shared<std::vector<std::unique_ptr<Kept>>>();
  git_config_entry *entry = nullptr;
  int rc = 0;
  while ((rc = git_config_next(&entry, it)) == 0) {
    if (forgotten(entry->name)) continue;
    auto kept = std::make_unique<Kept>(Kept{entry->name, entry->value ? entry->value : "", entry->level});
    kept->entry.name = kept->name.c_str();
    kept->entry.value = kept->value.c_str();
    kept->entry.level = kept->level;
    kept->entry.free = keep_entry;
    entries->push_back(std::move(kept));
  }
  git_config_iterator_free(it);
  if (rc != GIT_ITEROVER) return repository::library_error(rc);

  git_config *fresh_raw = nullptr;
  TRY(repository::check(git_config_new(&fresh_raw)));
  repository::Config fresh(fresh_raw);
  git_config_backend *backend = make_backend(std::move(entries));
  if (const int added = git_config_add_backend(fresh.get(), backend, GIT_CONFIG_LEVEL_LOCAL, repo, 0);
      added < 0) {
    backend->free(backend);
    return repository::library_error(added);
  }
  return repository::check(git_repository_set_config(repo, fresh.get()));
}

} // namespace

core::Result<repository::Repository> open(const fs::path &path) {
  repository::use_library();
  const auto failed = [&](int code) {
    return repository::library_error(code).context(
        fmt::format("open the repository at {}", path.string()));
  };
  // The library's opens of the repository's own files block: a FIFO among them is refused here.
  if (auto checked = repository::check_repository_files(path); !checked.ok()) {
    return std::move(checked).error().context(fmt::format("open the repository at {}", path.string()));
  }
  git_repository *raw = nullptr;
  if (const int rc = git_repository_open_ext(&raw, path.c_str(), 0, nullptr); rc < 0) {
    return failed(rc);
  }
  repository::Repository repo(raw);
  if (auto forgot = forget_programs(repo.get()); !forgot.ok()) {
    return std::move(forgot).error().context(fmt::format("open the repository at {}", path.string()));
  }
  return repo;
}

fs::path work_folder(git_repository *repo) {
  const char *workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return {};
  fs::path work(workdir);
  if (!work.has_filename()) work = work.parent_path();
  return work;
}

fs::path canonical(const fs::path &path) { return repository::real_path(path).value_or(path); }

std::string for_a_person(const core::Error &error) {
  return core::fit_text(error.joined(": "), kPersonTextLimit);
}


// --- the repository's own files, checked before the library opens the repository

namespace {

// ".git" files, "commondir" and HEAD hold one short line.
constexpr std::size_t kPointerLimit = 4096;

// Read by the library in the repository's own folder (a linked worktree's record folder, or the
// main one)...
constexpr std::array kOwnFiles = {"HEAD",       "index",          "commondir",   "gitdir",
                                  "ORIG_HEAD",  "FETCH_HEAD",     "MERGE_HEAD",  "CHERRY_PICK_HEAD",
                                  "REVERT_HEAD", "config.worktree", "logs/HEAD"};
// ...and in the common folder.
constexpr std::array kCommonFiles = {"config",      "packed-refs",  "shallow",
                                     "info/grafts", "info/exclude", "info/attributes",
                                     "objects/info/alternates"};

enum class EntryKind { Missing, File, Folder, Link, Other };

// What the name is itself, never through a link. A name that cannot be looked at counts as
// missing: the library then fails on it by itself, without waiting.
EntryKind kind_of(const fs::path &path) {
  struct stat meta {};
  if (::lstat(path.c_str(), &meta) != 0) return EntryKind::Missing;
  if (S_ISREG(meta.st_mode)) return EntryKind::File;
  if (S_ISDIR(meta.st_mode)) return EntryKind::Folder;
  if (S_ISLNK(meta.st_mode)) return EntryKind::Link;
  return EntryKind::Other;
}

core::Error not_regular(const fs::path &path) {
  return core::Error(fmt::format(
      "The repository's file {} is not a regular file, so this host does not read it.",
      path.string()));
}

core::Status file_or_none(const fs::path &path) {
  const EntryKind kind = kind_of(path);
  if (kind == EntryKind::Missing || kind == EntryKind::File) return core::ok();
  return not_regular(path);
}

// The one line of a pointer file, without its line end; none when it cannot be read.
std::optional<std::string> pointer_line(const fs::path &path) {
  auto text = no_follow::read_small(path, kPointerLimit);
  if (!text) return std::nullopt;
  std::string line = std::move(*text);
  if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Every entry below `refs`, folders opened as folders and nothing followed, up to the bound.
core::Status check_refs(const fs::path &refs) {
  if (kind_of(refs) != EntryKind::Folder) return core::ok();
  std::vector<fs::path> folders{refs};
  std::size_t seen = 0;
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (++seen > kMostRefEntries) return core::ok();
      const EntryKind kind = kind_of(it->path());
      if (kind == EntryKind::Folder) {
        folders.push_back(it->path());
      } else if (kind != EntryKind::File && kind != EntryKind::Missing) {
        return not_regular(it->path());
      }
    }
  }
  return core::ok();
}

// The repository's own folder, when `folder` is one as the library sees it: a HEAD, and either a
// "commondir" or both "objects" and "refs" folders.
bool is_repository_folder(const fs::path &folder) {
  if (kind_of(folder / "HEAD") == EntryKind::Missing) return false;
  if (kind_of(folder / "commondir") != EntryKind::Missing) return true;
  std::error_code ec;
  return fs::is_directory(folder / "objects", ec) && fs::is_directory(folder / "refs", ec);
}

} // namespace

core::Status check_repository_folder(const fs::path &git_folder) {
  for (const char *name : kOwnFiles) TRY(file_or_none(git_folder / name));
  fs::path common = git_folder;
  if (kind_of(git_folder / "commondir") == EntryKind::File) {
    if (auto named = pointer_line(git_folder / "commondir"); named && !named->empty()) {
      const fs::path pointed(*named);
      common = pointed.is_absolute() ? pointed : git_folder / pointed;
    }
  }
  for (const char *name : kCommonFiles) TRY(file_or_none(common / name));
  TRY(check_refs(common / "refs"));
  // The branch HEAD names, also when the walk above stopped at its bound.
  if (kind_of(git_folder / "HEAD") == EntryKind::File) {
    if (auto head = pointer_line(git_folder / "HEAD"); head && head->starts_with("ref: ")) {
      const fs::path branch = fs::path(head->substr(5)).lexically_normal();
      if (!branch.empty() && *branch.begin() == "refs") TRY(file_or_none(common / branch));
    }
  }
  return core::ok();
}

core::Status check_repository_files(const fs::path &start) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(start, ec).lexically_normal();
  if (ec) return core::ok();
  // The library stops at the first folder that is a repository's own, or holds a ".git" of any
  // kind; what it found there is kept for the checks below.
  bool own = false;
  EntryKind dot_git_kind = EntryKind::Missing;
  const auto folder = holding_folder(absolute, {}, [&](const fs::path &at) {
    own = is_repository_folder(at);
    dot_git_kind = own ? EntryKind::Missing : kind_of(at / ".git");
    return own || dot_git_kind != EntryKind::Missing;
  });
  if (!folder) return core::ok();
  if (own) return check_repository_folder(*folder);
  const fs::path dot_git = *folder / ".git";
  switch (dot_git_kind) {
  case EntryKind::Folder:
    return check_repository_folder(dot_git);
  case EntryKind::File: {
    // "gitdir: <folder>", relative to the folder holding it.
    const auto line = pointer_line(dot_git);
    if (!line || !line->starts_with("gitdir: ")) return core::ok();
    const fs::path pointed(line->substr(8));
    return check_repository_folder(pointed.is_absolute() ? pointed : *folder / pointed);
  }
  case EntryKind::Link:
    // A link to a repository folder is followed as the library follows it; a link to anything
    // else would be read through the link.
    if (fs::is_directory(dot_git, ec)) return check_repository_folder(dot_git);
    return not_regular(dot_git);
  case EntryKind::Other:
    return not_regular(dot_git);
  case EntryKind::Missing:
    break;
  }
  return core::ok();
}

} // namespace terminal_host::repository
