/*
 * Lists folders and reads files of one Files block, and after changes on disk sends only what
 * differs. Folder::answer() takes one task and routes it to list() and keep(), read_files() or
 * heard(). The maps listed_, texts_ and bases_ hold the digest last recorded for each path, and
 * also say which paths are still of interest. Base texts take a second step: an Answer names their
 * paths, read_bases() fetches them through a worker, and bases_read() turns the results into
 * events.
 */
#include "apps/server/terminal_host/files/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "apps/server/terminal_host/files/digest.h"
#include "apps/server/terminal_host/files/read.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/place.h"
#include "apps/server/terminal_host/repository/texts.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/files/names.h"
#include "core/storage/unique_fd.h"
#include "core/text/fit_text.h"

namespace terminal_host::files {
namespace {

namespace fs = std::filesystem;
namespace event = core::shared::event;

// A path at or below `top` (relative paths, compared by names; the empty path covers all).
bool at_or_below(const std::string &path, const std::string &top) {
  // The slash check keeps siblings apart: "src/a" is below "src", but "srcs" is not. Equal paths
  // are caught before it, so the index lands on a real character.
  return top.empty() || path == top || (path.starts_with(top) && path[top.size()] == '/');
}

// The relative path of a full path inside the root; none outside it or when not UTF-8.
std::optional<std::string> inside(const fs::path &root, const fs::path &path) {
  if (path == root) return std::string();
  const auto relative = path.lexically_relative(root);
  // Only names are compared, nothing is resolved. From /a, the path /b becomes "../b" and is
  // refused, so both paths must be spelled through the same links.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  if (!core::is_valid_utf8(relative.native())) return std::nullopt;
  return relative.native();
}

// Unique, non-empty, in order of first appearance.
void add_unique(std::vector<std::string> &out, const std::vector<std::string> &more) {
  for (const auto &p : more) {
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
}

// An entry as the listing shows it; none to leave it out.
std::optional<core::files::FileEntry> entry_of(int dir, const struct dirent &d) {
  core::files::FileEntry entry;
  entry.name = d.d_name;
  unsigned char type = d.d_type;
  // Some file systems leave the type out of directory entries, so it is looked up. DT_FIFO here
  // stands for everything that is not a link, folder or regular file, which the switch below
  // leaves out.
  if (type == DT_UNKNOWN) {
    struct stat meta {};
    if (::fstatat(dir, d.d_name, &meta, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    type = S_ISLNK(meta.st_mode) ? DT_LNK : S_ISDIR(meta.st_mode) ? DT_DIR
                                            : S_ISREG(meta.st_mode) ? DT_REG
                                                                    : DT_FIFO;
  }
  switch (type) {
  case DT_DIR:
    entry.folder = true;
    return entry;
  case DT_REG:
    return entry;
  case DT_LNK: {
    entry.link = true;
    // The link is followed once to learn its target's kind. A link to a folder carries both flags,
    // and one to a device or socket is left out.
    struct stat target {};
    if (::fstatat(dir, d.d_name, &target, 0) != 0) return entry; // dangling or unreadable
    if (S_ISDIR(target.st_mode)) entry.folder = true;
    else if (!S_ISREG(target.st_mode)) return std::nullopt;
    return entry;
  }
  default:
    return std::nullopt;
  }
}

// The base texts of files of a block (relative to its root), each as HEAD and the index of the
// repository holding the root have it; none for a file outside a checkout, with texts that are
// not UTF-8 or too long, or that could not be read.
std::vector<std::optional<core::files::FileBase>>
bases_here(const fs::path &root, const std::vector<std::string> &paths) {
  // One reader serves all the paths. It stays empty without a repository or for a bare one, which
  // has no working folder, and then every path gets no base.
  std::optional<repository::Reader> reader;
  fs::path work;
  if (const auto holder = repository::holding_folder(root)) {
    if (auto repo = repository::open(*holder)) {
      if (const char *workdir = git_repository_workdir(repo->get())) {
        work = repository::canonical(workdir);
        if (auto made = repository::Reader::of(std::move(*repo))) reader.emplace(std::move(*made));
      }
    }
  }
  std::vector<std::optional<core::files::FileBase>> out;
  for (const auto &path : paths) {
    // The slot is added before any check, so each continue leaves an empty base in place and
    // results stay lined up with paths.
    auto &based = out.emplace_back();
    const auto relative = reader ? inside(work, path.empty() ? root : root / path) : std::nullopt;
    if (!relative || relative->empty()) continue;
    auto texts = reader->texts(*relative);
    if (!texts || texts->lossy) continue;
    core::files::FileBase base;
    const auto fits = [](const std::optional<std::string> &t) {
      return !t || t->size() <= kTextLimit;
    };
    // When both sides are the same, the text is sent once with a flag instead of twice.
    if (texts->index_is_head) {
      if (texts->head && fits(texts->head)) {
        base.head = texts->head;
        base.index_is_head = true;
        based = std::move(base);
      }
    } else {
      base.head = texts->head;
      base.index = texts->index_is_folder ? texts->folder : texts->index;
      // One side too long drops the whole base, not just that side, so half a comparison is never
      // shown as complete. A side that is merely absent is fine.
      if ((base.head || base.index) && fits(base.head) && fits(base.index)) based = std::move(base);
    }
  }
  return out;
}

// The bases as a worker is asked for them and answers them, in the order of the paths.
struct BasesRequest {
  repository::worker::Bytes root;
  std::vector<std::string> paths;
};

bool read_json(core::json::Reader &r, BasesRequest &out) {
  return r.read_struct(
      "BasesRequest", {core::json::field("root", out.root), core::json::field("paths", out.paths)});
}

void write_json(core::json::Writer &w, const BasesRequest &v) {
  w.begin_object();
  w.field("root", v.root);
  w.field("paths", v.paths);
  w.end_object();
}

// Wraps the optional so that a missing base still travels as an empty object and keeps its
// position in the answer's array.
struct BaseOf {
  std::optional<core::files::FileBase> base;
};

bool read_json(core::json::Reader &r, BaseOf &out) {
  return r.read_struct("BaseOf", {core::json::field("base", out.base)});
}

void write_json(core::json::Writer &w, const BaseOf &v) {
  w.begin_object();
  w.field_if_some("base", v.base);
  w.end_object();
}

void bases_job(std::string_view request, const std::atomic<bool> &,
               const repository::worker::Send &send) {
  const auto asked = repository::worker::request_of<BasesRequest>(request, send);
  if (!asked) return;
  std::vector<BaseOf> out;
  for (auto &base : bases_here(fs::path(asked->root.value), asked->paths))
    out.push_back(BaseOf{std::move(base)});
  repository::worker::send_done(send, out);
}

} // namespace

const repository::worker::Job kBasesJob{"file-bases", bases_job};

boost::asio::awaitable<std::vector<std::optional<core::files::FileBase>>>
read_bases(fs::path root, std::vector<std::string> paths, repository::worker::Asker asker) {
  if (paths.empty()) co_return std::vector<std::optional<core::files::FileBase>>{};
  auto reading = repository::worker::call<std::vector<BaseOf>>(
      kBasesJob, BasesRequest{{root.string()}, std::move(paths)}, asker);
  auto answer = co_await std::move(reading);
  std::vector<std::optional<core::files::FileBase>> out;
  // A failed worker call yields an empty list, shorter than paths; bases_read() takes the missing
  // places as files without a base.
  if (!answer) co_return out;
  for (auto &one : *answer)
    out.push_back(std::move(one.base));
  co_return out;
}

Folder::Folder(std::uint32_t files, fs::path root, std::optional<fs::path> home,
               repository::watch::FolderWatch watch)
    : files_(files), root_(std::move(root)), home_(std::move(home)), watch_(std::move(watch)) {}

Folder Folder::watched(std::uint32_t files, fs::path root, std::optional<fs::path> home,
                       std::shared_ptr<repository::watch::FolderSignal> signal) {
  // Must come before root is moved into the folder below.
  auto git = repository::head_folder(root);
  Folder folder(files, std::move(root), std::move(home),
                repository::watch::FolderWatch::start(std::move(signal)));
  // git_ is kept only if the watch took it, since heard() compares reported folders against it.
  if (git && folder.watch_.add(*git)) folder.git_ = std::move(git);
  return folder;
}

// Builds the ignore rules for a folder on top of its parent's, caching every level: "a/b" asks for
// "a", which asks for the root, which takes the rules above it. The home folder itself gets none,
// which ends the chain there. Entries stay until heard() drops them.
folders::RulesRef Folder::rules(const std::string &path) {
  if (auto it = rules_.find(path); it != rules_.end()) return it->second;
  const fs::path folder = full(path);
  folders::RulesRef out;
  if (!home_ || folder != *home_) {
    folders::RulesRef above;
    if (path.empty()) {
      above = folders::rules_above(root_, home_);
    } else {
      const auto slash = path.rfind('/');
      above = rules(slash == std::string::npos ? std::string() : path.substr(0, slash));
    }
    out = folders::rules_at(folder, std::move(above), repository::holds_repository(folder),
                            folders::has_gitignore(folder));
  }
  rules_[path] = out;
  return out;
}

event::FolderListed Folder::list(const std::string &path) {
  event::FolderListed listed;
  listed.files = files_;
  listed.path = path;
  if (path.empty()) listed.place = repository::place(root_);
  const auto rules_here = rules(path);
  const fs::path folder = full(path);

  storage::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  DIR *dir = fd ? ::fdopendir(fd.get()) : nullptr;
  if (!dir) {
    // Saved at once, before another call can overwrite errno. If fdopendir() was what failed, fd
    // still owns the descriptor and closes it.
    const int error = errno;
    listed.place.reset();
    if (error == ENOENT) {
      listed.gone = true;
    } else {
      listed.error = cannot("read this folder", std::error_code(error, std::system_category()));
    }
    return listed;
  }
  (void)fd.release(); // the stream owns it from here
  while (const struct dirent *d = ::readdir(dir)) {
    // Asked before every entry, so a huge folder does not delay an ending; what was gathered so
    // far goes out marked partial.
    if (ending_ && ending_()) {
      listed.partial = true;
      break;
    }
    const std::string_view name = d->d_name;
    if (name == ".git" || !core::is_valid_utf8(name) || !core::files::valid_name(name)) continue;
    auto entry = entry_of(::dirfd(dir), *d);
    if (!entry) continue;
    if (rules_here) entry->ignored = rules_here->ignores(folder / entry->name, entry->folder);
    listed.entries.push_back(std::move(*entry));
  }
  ::closedir(dir);
  // readdir() promises no order, and the digest depends on it. Sorting makes an unchanged folder
  // give an equal digest, as long as it was read whole.
  std::sort(listed.entries.begin(), listed.entries.end(), [](const auto &a, const auto &b) {
    if (a.folder != b.folder) return a.folder;
    return a.name < b.name;
  });
  // Cut after sorting, so the entries kept are the first in display order and files are dropped
  // before folders.
  if (listed.entries.size() > kListingLimit) {
    listed.entries.resize(kListingLimit);
    listed.partial = true;
  }
  return listed;
}

// Records what was sent for a path. A vanished folder loses its digest and its watch, while one
// that merely failed to open keeps both, so its recovery shows up as a change.
void Folder::keep(const std::string &path, const event::FolderListed &listed) {
  if (listed.gone) {
    listed_.erase(path);
    if (watch_.live()) watch_.remove(full(path));
    return;
  }
  listed_[path] = digest(listed);
}

std::vector<core::shared::ServerEvent>
Folder::bases_read(const std::vector<std::string> &paths,
                   std::vector<std::optional<core::files::FileBase>> bases) {
  std::vector<core::shared::ServerEvent> out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string &path = paths[i];
    event::FileBase based;
    based.files = files_;
    based.path = path;
    // A place beyond the answer stays without a base and is still compared and sent like the rest.
    if (i < bases.size()) based.base = bases[i];
    const auto d = digest(based);
    auto [it, fresh] = bases_.try_emplace(path, d);
    // A path with no digest yet always goes out; a known one only when its digest differs.
    if (!fresh && it->second == d) continue;
    it->second = d;
    out.push_back(std::move(based));
  }
  return out;
}

// Makes one file the shown one, together with the files beside it and its assets. The watch and
// texts_ are narrowed to this set, so a file that leaves and later returns is sent anew. Bases are
// asked for shown files only, never for assets.
void Folder::read_files(const work::ReadFile &read, Answer &answer) {
  std::vector<std::string> shown;
  add_unique(shown, {read.path});
  add_unique(shown, read.beside);
  std::vector<std::string> listened = shown;
  add_unique(listened, read.assets);

  std::vector<fs::path> watched;
  for (const auto &p : listened) watched.push_back(full(p));
  if (watch_.live()) watch_.set_files(watched);
  std::erase_if(texts_, [&](const auto &entry) {
    return std::find(listened.begin(), listened.end(), entry.first) == listened.end();
  });
  for (std::size_t i = 0; i < listened.size(); ++i) {
    // The first file is always read again, as it is the one asked for; the others are read only if
    // they have no digest yet.
    if (i > 0 && texts_.contains(listened[i])) continue;
    auto e = read_event(files_, root_, listened[i]);
    texts_[listened[i]] = digest(e);
    answer.events.push_back(std::move(e));
  }
  if (!read.base) {
    // With no digests left, a later repository change asks for no bases either.
    bases_.clear();
    return;
  }
  std::erase_if(bases_, [&](const auto &entry) {
    return std::find(shown.begin(), shown.end(), entry.first) == shown.end();
  });
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (i == 0 || !bases_.contains(shown[i])) answer.bases.push_back(shown[i]);
  }
  // The first shown file is always sent again: forget its digest.
  if (!shown.empty()) bases_.erase(shown.front());
}

// Turns a batch of watch reports into events. Stale listings and known texts are read again and
// sent only if their digest changed; bases are only named for a later read.
void Folder::heard(const repository::watch::Heard &heard, Answer &answer) {
  std::set<std::string> stale;
  // An overflow means reports were lost, so everything known counts as possibly changed.
  if (heard.overflowed) {
    rules_.clear();
    for (const auto &[path, d] : listed_) stale.insert(path);
  }
  for (const auto &folder : heard.ignore_changed) {
    const auto relative = inside(root_, folder);
    if (!relative) continue;
    // Rules are inherited, so a change in "src" also spoils the cached rules of "src/a" and the
    // ignored flags in both listings.
    std::erase_if(rules_, [&](const auto &entry) { return at_or_below(entry.first, *relative); });
    for (const auto &[path, d] : listed_) {
      if (at_or_below(path, *relative)) stale.insert(path);
    }
  }
  for (const auto &folder : heard.folders) {
    const auto relative = inside(root_, folder);
    if (relative && listed_.contains(*relative)) stale.insert(*relative);
  }
  const bool repository = heard.overflowed || (git_ && heard.folders.contains(*git_));
  // The root listing carries the place in the repository, so it can change though no entry in the
  // folder did.
  if (repository && listed_.contains("")) stale.insert("");
  // Walks the separate set because keep() may erase from listed_; being a set, it also lists a
  // folder reported in several ways just once.
  for (const auto &path : stale) {
    auto listed = list(path);
    const auto before = listed_.find(path);
    // Compared before keep(), which overwrites or erases the old digest.
    const bool changed = before == listed_.end() || before->second != digest(listed);
    keep(path, listed);
    if (changed) answer.events.push_back(std::move(listed));
  }
  if (heard.files_changed || heard.overflowed) {
    for (auto &[path, known] : texts_) {
      auto e = read_event(files_, root_, path);
      const auto d = digest(e);
      if (d == known) continue;
      known = d;
      answer.events.push_back(std::move(e));
    }
  }
  // The bases sent are read again next; those that changed go out then.
  if (repository) {
    for (const auto &[path, d] : bases_)
      answer.bases.push_back(path);
  }
}

Answer Folder::answer(Task task) {
  Answer answer;
  if (auto *heard = std::get_if<repository::watch::Heard>(&task)) {
    this->heard(*heard, answer);
  } else if (auto *list = std::get_if<work::ListFolder>(&std::get<Work>(task))) {
    // The watch is added before listing, so a change made while the folder is being read is still
    // reported afterwards.
    if (!listed_.contains(list->path) && watch_.live()) watch_.add(full(list->path));
    auto listed = this->list(list->path);
    keep(list->path, listed);
    answer.events.push_back(std::move(listed));
  } else if (auto *forget = std::get_if<work::ForgetFolder>(&std::get<Work>(task))) {
    // Only a folder that was listed has its watch removed, so forgetting an unknown path does
    // nothing.
    if (listed_.erase(forget->path) && watch_.live()) watch_.remove(full(forget->path));
  } else {
    read_files(std::get<work::ReadFile>(std::get<Work>(task)), answer);
  }
  return answer;
}

} // namespace terminal_host::files
