#include "apps/server/terminal_host/repository/open.h"

#include <git2/sys/config.h>
#include <git2/sys/repository.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "apps/server/terminal_host/repository/place.h"
#include "apps/server/terminal_host/repository/worktree_record.h"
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

} // namespace terminal_host::repository
