/*
 * Finds the workflow sources under a folder, reads them within count and byte limits, and holds
 * them as a snapshot whose revision is derived from its entries. `load` picks the root,
 * `scan_languages` opens it, and `scan_contents` walks it, filters the paths and admits files by
 * the Temporal or the Terraform route. The finished snapshot is scanned a second time by `check`
 * before it is handed out. Texts live in a process-wide table, so snapshots with the same file
 * share one copy. Reaching a discovery limit gives a partial result marked incomplete, while
 * cancellation fails the scan.
 */
#include "apps/server/terminal_host/workflow_sources/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_map>

#include "apps/server/terminal_host/repository/place.h"
#include "apps/server/terminal_host/no_follow/no_follow.h"
#include "apps/server/terminal_host/workflow_sources/walk.h"
#include "core/text/fit_text.h"
#include "terraform/variable_metadata.h"

namespace terminal_host::workflow_sources {
namespace {

namespace fs = std::filesystem;
namespace rules = core::workflow_sources;

// Bytes of all living `Held` texts, a shared text counted once. It is atomic because the
// destructor changes it without the table's mutex; taking that mutex there could deadlock, as a
// last reference may be dropped inside `held`.
std::atomic<std::uint64_t> held_total{0};

constexpr std::string_view kEntryLimitNote =
    "Source discovery reached its entry limit; analysis is incomplete.";

// The path is part of the key because a held file carries its own path: equal texts at two paths
// are two entries.
struct HeldKey {
  std::string path;
  std::string hash;
  bool operator==(const HeldKey &) const = default;
};
struct HeldKeyHash {
  std::size_t operator()(const HeldKey &k) const {
    // The shift keeps two equal strings from cancelling each other out to zero.
    return std::hash<std::string>()(k.path) ^ (std::hash<std::string>()(k.hash) << 1);
  }
};

struct HeldTable {
  std::mutex mutex;
  // Weak references, so the table by itself keeps no text alive; a text goes with the last
  // snapshot that uses it.
  std::unordered_map<HeldKey, std::weak_ptr<const Held>, HeldKeyHash> by_key;
  // Table size above which expired entries are swept. Zero makes the first insertion sweep and set
  // the real threshold.
  std::size_t prune_at = 0;
};

HeldTable &held_table() {
  static HeldTable table;
  return table;
}

bool wants(const std::vector<SourceLanguage> &languages, SourceLanguage language) {
  return std::find(languages.begin(), languages.end(), language) != languages.end();
}

// Splits on slashes and drops empty, "." and ".." parts: "/a//b/./c" gives a, b, c. A ".." is left
// out, not resolved.
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    // Without the bound, a last part with no slash after it would give npos, `slash + 1` would
    // wrap to zero and the loop would start over.
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != "." && part != "..") parts.emplace_back(part);
    at = slash + 1;
  }
  return parts;
}

bool ends_with_terraform(std::string_view path) {
  return (path.size() >= 3 && path.ends_with(".tf")) || (path.size() >= 8 && path.ends_with(".tf.json"));
}

// "net/main.tf" gives "net"; "main.tf" gives the empty string, which stands for the root.
std::string folder_part(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string chain(const core::Error &error) { return error.joined(": "); }

// The Terraform folders' own files, listed without ignore rules: variables files beside
// Terraform files are found even when ignore rules hide them.
core::Status list_terraform_folders(const std::string &root, const std::vector<std::string> &candidates,
                                    std::size_t &seen, Contents &contents,
                                    std::vector<std::string> &found, const std::atomic<bool> &cancel) {
  std::vector<std::string> folders;
  for (const auto &path : candidates) {
    if (rules::valid_path(path) && ends_with_terraform(path)) folders.push_back(folder_part(path));
  }
  // Sorting puts equal folders side by side for `unique`. Comparing as paths goes part by part, so
  // "a/b" comes before "a-b", the reverse of plain string order; this decides which folders are
  // listed before the entry limit.
  std::sort(folders.begin(), folders.end(), [](const std::string &a, const std::string &b) {
    return fs::path(a) < fs::path(b);
  });
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const auto &folder : folders) {
    const fs::path absolute = folder.empty() ? fs::path(root) : fs::path(root) / folder;
    DIR *dir = ::opendir(absolute.c_str());
    if (dir == nullptr) {
      // A folder that cannot be opened here fails the scan, unlike one the walk reports, which
      // only marks the contents incomplete.
      return core::Error::from_errno(errno).context("List the Terraform folder " + absolute.native());
    }
    const std::unique_ptr<DIR, int (*)(DIR *)> owned(dir, ::closedir);
    while (const dirent *d = ::readdir(dir)) {
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      if (cancel.load()) return core::Error(std::string(kScanCancelled));
      // `seen` continues the walk's count, so both share one limit. If the walk used it up, the
      // first entry here ends the listing.
      if (++seen > kMaxWalkEntries) {
        // Said once, whether the walk or this listing reached the limit: a cut is never silent.
        contents.incomplete = true;
        if (std::find(contents.diagnostics.begin(), contents.diagnostics.end(), kEntryLimitNote) ==
            contents.diagnostics.end()) {
          diagnostic(contents.diagnostics, std::string(kEntryLimitNote));
        }
        return core::ok();
      }
      bool regular = d->d_type == DT_REG;
      // Some filesystems do not give the type with the entry, so it is looked up. Links are not
      // followed, so a link to a variables file is not listed.
      if (d->d_type == DT_UNKNOWN) {
        struct stat meta {};
        if (::fstatat(::dirfd(dir), d->d_name, &meta, AT_SYMLINK_NOFOLLOW) != 0) {
          return core::Error::from_errno(errno).context("Read a Terraform folder entry");
        }
        regular = S_ISREG(meta.st_mode);
      }
      if (!regular) continue;
      const std::string path = folder.empty() ? std::string(name) : folder + "/" + std::string(name);
      if (core::is_valid_utf8(path) && rules::terraform_variables_path(path)) found.push_back(path);
    }
  }
  return core::ok();
}

void note_unreadable(Contents &contents, const std::string &path, const core::Error &error) {
  contents.incomplete = true;
  diagnostic(contents.diagnostics, path + ": " + chain(error));
}

core::Status admit_terraform(int root_fd, std::vector<std::string> candidates, Contents &contents,
                             const std::atomic<bool> &cancel) {
  // Relies on the caller having sorted the candidates: a variables file both walked and listed
  // appears twice in a row.
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::uint64_t total = 0;
  for (const auto &path : candidates) {
    if (cancel.load()) return core::Error(std::string(kScanCancelled));
    if (contents.files.size() >= kMaxSnapshotFiles) {
      contents.incomplete = true;
      break;
    }
    auto file = read_file(root_fd, path);
    if (!file.ok()) {
      note_unreadable(contents, path, file.error());
      continue;
    }
    // Admission stops at the first file that does not fit, even if a later one would. What is kept
    // therefore depends on path order alone, and two scans of an unchanged folder agree.
    if (total + file->text.size() > kMaxSnapshotBytes) {
      contents.incomplete = true;
      break;
    }
    total += file->text.size();
    contents.files[path] = held(std::move(file).value());
  }
  // The flag may also come from the walk or the folder listing, so this general note can stand
  // beside a more exact one.
  if (contents.incomplete) {
    diagnostic(contents.diagnostics,
               "Terraform discovery is incomplete; a source limit or unreadable file was encountered.");
  }
  return core::ok();
}

core::Status admit_temporal(int root_fd, const std::vector<std::string> &candidates,
                            Contents &contents, const std::atomic<bool> &cancel) {
  // Candidates are read twice at most. The first pass keeps the texts that name Temporal and just
  // the paths of the others; the second reads those others again in order of nearness until a
  // limit is reached. Not holding every text meanwhile keeps memory down in a large folder.
  std::vector<SourceFile> temporal;
  std::vector<std::string> others;
  std::string last;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto &path = candidates[i];
    if (cancel.load()) return core::Error(std::string(kScanCancelled));
    // A variables file both walked and listed beside Terraform files is read once.
    if (i > 0 && path == candidates[i - 1]) continue;
    auto file = read_file(root_fd, path);
    if (!file.ok()) {
      note_unreadable(contents, path, file.error());
      continue;
    }
    // Leaving out generated source is noted but does not mark the contents incomplete.
    if (rules::is_generated(file->text)) {
      diagnostic(contents.diagnostics, path + ": generated source excluded.");
      continue;
    }
    if (rules::names_temporal(path, file->text)) {
      temporal.push_back(std::move(file).value());
    } else {
      others.push_back(path);
    }
  }
  std::set<std::string> temporal_folders;
  for (const auto &file : temporal) temporal_folders.insert(folder_part(file.path));
  // Files in the very folder of a Temporal file come first, then the rest, each group by path.
  // With w/flow.go naming Temporal, w/z.go goes before a/x.go, so a limit cuts the unrelated files
  // first. A subfolder of w counts as far.
  std::stable_sort(others.begin(), others.end(), [&](const std::string &a, const std::string &b) {
    const bool a_far = !temporal_folders.contains(folder_part(a));
    const bool b_far = !temporal_folders.contains(folder_part(b));
    return std::tie(a_far, a) < std::tie(b_far, b);
  });

  std::uint64_t total = 0;
  // Returns false once a file does not fit, which ends admission for good: the callers return
  // success with a partial, incomplete result. The size is added before the file is moved away.
  const auto admit = [&](SourceFile file) {
    if (contents.files.size() >= kMaxSnapshotFiles || total + file.text.size() > kMaxSnapshotBytes) {
      contents.incomplete = true;
      diagnostic(contents.diagnostics,
                 "Source discovery reached its file or byte limit; analysis is incomplete.");
      return false;
    }
    total += file.text.size();
    std::string path = file.path;
    contents.files[path] = held(std::move(file));
    return true;
  };
  for (auto &file : temporal) {
    if (!admit(std::move(file))) return core::ok();
  }
  for (const auto &path : others) {
    if (cancel.load()) return core::Error(std::string(kScanCancelled));
    // The file may have changed since the first pass. The text read now is the one held, and the
    // later `check` compares it with the disk once more.
    auto file = read_file(root_fd, path);
    if (!file.ok()) {
      note_unreadable(contents, path, file.error());
      continue;
    }
    if (!admit(std::move(file).value())) return core::ok();
  }
  return core::ok();
}

// Device and inode tell one folder from another even when both have had the same path.
core::Result<std::pair<dev_t, ino_t>> identity_of(int fd) {
  struct stat meta {};
  if (::fstat(fd, &meta) != 0) return core::Error::from_errno(errno);
  return std::pair<dev_t, ino_t>(meta.st_dev, meta.st_ino);
}

} // namespace

// One of these languages is enough: a request that mixes Go with Terraform takes the Temporal
// route, for admission as well as for the choice of root.
bool temporal_request(const std::vector<SourceLanguage> &languages) {
  return std::any_of(languages.begin(), languages.end(), [](SourceLanguage l) {
    return l == SourceLanguage::Go || l == SourceLanguage::Python || l == SourceLanguage::Rust;
  });
}

// Gives back what `held` added. This balances because the file is const once shared, so its size
// cannot have changed.
Held::~Held() { held_total.fetch_sub(file.text.size()); }

std::uint64_t held_bytes() { return held_total.load(); }

HeldRef held(SourceFile file) {
  auto &table = held_table();
  std::lock_guard lock(table.mutex);
  HeldKey key{file.path, file.hash};
  if (auto found = table.by_key.find(key); found != table.by_key.end()) {
    // `lock` gives null when the last owner has gone. The texts are compared as well, so a hash
    // collision can never hand out another text.
    if (auto alive = found->second.lock(); alive && alive->file.text == file.text) return alive;
  }
  // The size must be counted before the move on the next line empties the text.
  held_total.fetch_add(file.text.size());
  auto made = std::make_shared<const Held>(std::move(file));
  table.by_key[std::move(key)] = made;
  // Sweeping each time would make every insertion walk the table. The threshold is twice what
  // survives, at least 2048: with 3000 living entries the next sweep waits until there are more
  // than 6000.
  if (table.by_key.size() > table.prune_at) {
    std::erase_if(table.by_key, [](const auto &entry) { return entry.second.expired(); });
    table.prune_at = std::max<std::size_t>(2048, 2 * table.by_key.size());
  }
  return made;
}

void diagnostic(std::vector<std::string> &list, std::string message) {
  // Messages past the limit are dropped silently.
  if (list.size() >= kMaxDiagnostics) return;
  // The cut moves back while it points into the middle of a UTF-8 character. If a three-byte
  // character starts one byte before the limit, the cut lands on its first byte and the whole
  // character goes.
  if (message.size() > kMaxDiagnostic) {
    std::size_t cut = kMaxDiagnostic;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    message.resize(cut);
  }
  list.push_back(std::move(message));
}

Contents finish(Contents contents) {
  // `look` passes contents that already have entries, so the old ones must go first.
  contents.entries.clear();
  for (const auto &[path, file] : contents.files) {
    contents.entries.push_back(
        SourceEntry{path, file->file.hash, static_cast<std::uint32_t>(file->file.text.size())});
  }
  // `check` compares the diagnostics of two scans as lists, so the order in which they arose must
  // not matter.
  std::stable_sort(contents.diagnostics.begin(), contents.diagnostics.end());
  return contents;
}

core::Result<storage::UniqueFd> open_root(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return core::Error("Choose an absolute workflow source folder.");
  }
  storage::UniqueFd top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return core::Error::from_errno(errno).context("Open the filesystem root");
  // `scan_languages` passes a canonical path, with links already resolved. A link met here has
  // therefore appeared since, and the folder is refused.
  auto opened = no_follow::open_within(std::move(top), components_of(path), true);
  if (!opened.ok()) {
    return std::move(opened).context("Open the source path safely; source symlinks are not read");
  }
  return opened;
}

core::Result<SourceFile> read_descriptor(int root_fd, const std::string &path) {
  if (!rules::source_path(path)) return core::Error("This file is not an eligible source path.");
  // `open_within` takes ownership of the descriptor it is given, so it gets a duplicate and the
  // snapshot's root stays open. The minimum of 3 keeps the duplicate off the standard streams.
  storage::UniqueFd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 3));
  if (!dir) return core::Error::from_errno(errno).context("Keep the workflow source folder open");
  auto opened = no_follow::open_within(std::move(dir), components_of(path), false);
  if (!opened.ok()) {
    return core::Error(opened.error()).context("Open the source path safely; source symlinks are not read");
  }
  const storage::UniqueFd fd = std::move(opened).value();
  struct stat meta {};
  if (::fstat(fd.get(), &meta) != 0) return core::Error::from_errno(errno);
  // Asked of the opened descriptor rather than the path, so the file checked is the one that is
  // read.
  if (!S_ISREG(meta.st_mode)) return core::Error("This source path is not a regular file.");
  // Sized by the file's own size, grown should it grow meanwhile, never past the limit and one.
  std::string text(std::min<std::size_t>(static_cast<std::size_t>(meta.st_size), kMaxSourceFile) + 1, '\0');
  // The spare byte lets the end be seen without growing: 100 bytes get a buffer of 101, the first
  // read fills 100 and the next returns 0. A full buffer doubles, up to one byte past the limit,
  // and that extra byte is how an oversized file shows.
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      if (text.size() > kMaxSourceFile) break;
      text.resize(std::min(text.size() * 2, kMaxSourceFile + 1));
    }
    const ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return core::Error::from_errno(errno).context("Read source text");
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > kMaxSourceFile) return core::Error("Source file exceeds the size limit.");
  text.resize(have);
  if (!core::is_valid_utf8(text)) {
    return core::Error("the bytes are not a valid UTF-8 sequence").context("Source text is not UTF-8");
  }
  // A zero byte is valid UTF-8, so the check above does not catch it.
  if (text.find('\0') != std::string::npos) return core::Error("Source file contains binary data.");
  std::string hash = rules::content_hash(text);
  return SourceFile{path, std::move(text), std::move(hash)};
}

// Scans, rereads and change checks all come through here, so each sees a variables file in the
// same metadata form and their hashes can be compared. If the metadata cannot be made the read
// fails; there is no falling back to the raw text.
core::Result<SourceFile> read_file(int root_fd, const std::string &path) {
  auto file = read_descriptor(root_fd, path);
  if (!file.ok() || !rules::terraform_variables_path(path)) return file;
  auto metadata = calloverdine_terraform::variable_metadata_source(std::move(file).value());
  if (!metadata.ok()) return core::Error(metadata.error().message());
  return metadata;
}

core::Result<Contents> scan_contents(const std::string &root, int root_fd,
                                     const std::vector<SourceLanguage> &languages,
                                     const std::atomic<bool> &cancel) {
  Contents contents;
  std::vector<std::string> candidates;
  std::size_t seen = 0;
  // The walk's callback can only say stop, so this flag tells a cancelled walk from one that
  // reached its limit.
  bool cancelled = false;
  walk_sources(root, kMaxWalkDepth, [&](const WalkEntry &entry) {
    if (cancel.load()) {
      cancelled = true;
      return false;
    }
    if (seen >= kMaxWalkEntries) {
      contents.incomplete = true;
      diagnostic(contents.diagnostics, std::string(kEntryLimitNote));
      return false;
    }
    ++seen;
    switch (entry.kind) {
    case WalkEntry::Kind::error:
      contents.incomplete = true;
      diagnostic(contents.diagnostics, "A source folder could not be read: " + entry.error);
      break;
    case WalkEntry::Kind::folder:
      // The walk is given the same depth limit, so what lies in a folder this deep is not looked
      // at and the result is marked as partial.
      if (entry.depth >= kMaxWalkDepth) {
        contents.incomplete = true;
        diagnostic(contents.diagnostics, "Source discovery reached its depth limit; analysis is incomplete.");
      }
      break;
    case WalkEntry::Kind::file:
      if (core::is_valid_utf8(entry.path) && rules::source_path_for(entry.path, languages)) {
        candidates.push_back(entry.path);
      }
      break;
    case WalkEntry::Kind::other: break;
    }
    return true;
  });
  if (cancelled) return core::Error(std::string(kScanCancelled));

  // The folders come from the Terraform files among the candidates, so this has to follow the
  // walk.
  if (wants(languages, SourceLanguage::TerraformVars)) {
    std::vector<std::string> listed;
    auto status = list_terraform_folders(root, candidates, seen, contents, listed, cancel);
    if (!status.ok()) return status.error();
    candidates.insert(candidates.end(), listed.begin(), listed.end());
  }
  // Both admission routes drop duplicates by comparing neighbours and stop at a limit by position,
  // so both need this order.
  std::sort(candidates.begin(), candidates.end());
  auto admitted = temporal_request(languages) ? admit_temporal(root_fd, candidates, contents, cancel)
                                                 : admit_terraform(root_fd, candidates, contents, cancel);
  if (!admitted.ok()) return admitted.error();
  return finish(std::move(contents));
}

core::Result<Snapshot> scan_languages(const fs::path &root, const std::atomic<bool> &cancel,
                                      const std::vector<SourceLanguage> &languages) {
  std::error_code failed;
  const fs::path canonical = fs::canonical(root, failed);
  if (failed) return core::Error::from_error_code(failed).context("Read the workflow source folder");
  const bool folder = fs::is_directory(canonical, failed);
  if (!folder || failed || !core::is_valid_utf8(canonical.native()) ||
      !rules::valid_root(canonical.native())) {
    return core::Error("Choose a valid workflow source folder.");
  }
  auto fd = open_root(canonical.native());
  if (!fd.ok()) return fd.error();
  auto contents = scan_contents(canonical.native(), fd->get(), languages, cancel);
  if (!contents.ok()) return contents.error();
  Snapshot snapshot;
  snapshot.root = canonical.native();
  snapshot.revision = rules::snapshot_revision(contents->entries);
  snapshot.contents = std::move(contents).value();
  snapshot.languages = languages;
  snapshot.root_fd = std::move(fd).value();
  // A file saved during the scan could leave texts from different moments side by side. A snapshot
  // is handed out only if a second scan agrees with the first, so each load scans twice.
  auto checked = snapshot.check(cancel);
  if (!checked.ok()) return checked.error();
  // The total covers all open snapshots, with shared texts counted once. It is checked after
  // loading because the sharing is known only then; on failure the new snapshot is destroyed and
  // its share is given back.
  if (held_bytes() > kHeldBudget) {
    return core::Error("Workflow source readers are busy. Close another Workflows block and refresh.");
  }
  return snapshot;
}

core::Status Snapshot::check(const std::atomic<bool> &cancel) const {
  auto fresh = open_root(root);
  if (!fresh.ok()) return fresh.error();
  auto now = identity_of(fresh->get());
  if (!now.ok()) return now.error();
  // The walk goes by path but the reads go through `root_fd`. If the folder was moved away and
  // another took its place, the two would look at different folders, so their identities must
  // match before scanning.
  auto then = identity_of(root_fd.get());
  if (!then.ok()) return then.error();
  if (*now != *then) return core::Error("Workflow source folder changed while reading. Refresh Workflows.");
  auto again = scan_contents(root, root_fd.get(), languages, cancel);
  if (!again.ok()) return again.error();
  // Entries carry path, hash and size, so texts need no comparison. A newly added eligible file
  // fails the check as surely as an edited one.
  if (again->entries != contents.entries || again->incomplete != contents.incomplete ||
      again->diagnostics != contents.diagnostics) {
    return core::Error(std::string(kSourcesChanged));
  }
  return core::ok();
}

core::Result<Snapshot> load(const Place &place, const std::vector<SourceLanguage> &languages,
                            const TerminalFolder &terminal_folder, const std::atomic<bool> &cancel) {
  if (languages.empty()) {
    return core::Error("This host does not support any requested workflow language.");
  }
  fs::path start;
  const bool from_terminal = std::holds_alternative<std::uint64_t>(place);
  if (from_terminal) {
    // The lookup function itself may be empty, which is treated like a shell without a folder.
    auto folder = terminal_folder ? terminal_folder(std::get<std::uint64_t>(place)) : std::nullopt;
    if (!folder) {
      return core::Error("That terminal's shell has no folder. Open Workflows from a terminal in your project.");
    }
    start = *folder;
  } else {
    start = std::get<std::string>(place);
  }
  fs::path root;
  if (temporal_request(languages)) {
    std::error_code failed;
    const fs::path canonical = start.empty() ? fs::path() : fs::canonical(start, failed);
    // An empty folder name is reported as a missing one, without asking the filesystem.
    if (start.empty()) failed = std::make_error_code(std::errc::no_such_file_or_directory);
    if (failed) return core::Error::from_error_code(failed).context("Read the workflow source folder");
    root = canonical;
    // Found from the checkouts' own ".git" entries, never by opening the repository through the
    // library: a terminal's folder may lie in a repository whose configuration makes it wait.
    if (from_terminal) root = repository::holding_folder(canonical).value_or(canonical);
  } else {
    // Here a folder named outright is widened to its repository too, not only a terminal's. The
    // path need not be canonical yet, since `scan_languages` resolves it.
    root = repository::holding_folder(start).value_or(start);
  }
  return scan_languages(root, cancel, languages);
}

} // namespace terminal_host::workflow_sources
