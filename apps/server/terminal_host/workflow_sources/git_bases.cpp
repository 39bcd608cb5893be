/*
 * Finds what the changed sources of a snapshot looked like in the last commit, and tells from a
 * folder's files whether it belongs to a Terraform project or names the Temporal SDK. Git objects
 * are read in worker jobs: a coroutine sends a request as JSON, the job opens the repository and
 * answers with a struct that is read back the same way. For the bases, that answer is then
 * compared with the snapshot and the disk on the blocking executor. They are all or nothing: one
 * source that cannot be read makes the whole set unknown, with a reason.
 */
#include "apps/server/terminal_host/workflow_sources/git_bases.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>
#include <git2.h>

#include "apps/server/terminal_host/repository/changes.h"
#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/place.h"
#include "apps/server/terminal_host/repository/texts.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/host/blocking_call.h"
#include "core/storage/unique_fd.h"
#include "core/text/fit_text.h"
#include "terraform/variable_metadata.h"

namespace terminal_host::workflow_sources {
namespace {

namespace fs = std::filesystem;
namespace rules = core::workflow_sources;

// None when HEAD has no commit yet, as in a new repository; head_sides then treats the changed
// sources as absent from the last commit. That failure is expected, so libgit2's stored error is
// cleared.
std::optional<repository::Tree> head_tree(git_repository *repo) {
  git_object *raw = nullptr;
  if (git_revparse_single(&raw, repo, "HEAD^{tree}") != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return repository::Tree(reinterpret_cast<git_tree *>(raw));
}

bool is_terraform_file_name(std::string_view name) {
  return core::is_valid_utf8(name) && rules::valid_path(name) &&
         ((name.size() >= 3 && name.ends_with(".tf")) || name.ends_with(".tf.json"));
}

bool holds_terraform_file(const fs::path &folder) {
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  const std::unique_ptr<DIR, int (*)(DIR *)> owned(dir, ::closedir);
  std::size_t looked = 0;
  for (;;) {
    errno = 0;
    const dirent *d = ::readdir(dir);
    if (d == nullptr) return false; // the end, or an error in the listing: not a project
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    if (++looked > kMaxWalkEntries) return false;
    bool regular = d->d_type == DT_REG;
    // Some file systems report no type in the listing. Asking without following links keeps the
    // rule the same both ways: a link to a .tf file is not a regular file.
    if (d->d_type == DT_UNKNOWN) {
      struct stat meta {};
      regular = ::fstatat(::dirfd(dir), d->d_name, &meta, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(meta.st_mode);
    }
    if (regular && is_terraform_file_name(name)) return true;
  }
}

} // namespace

namespace {

namespace worker = repository::worker;

// A snapshot's folder, and the languages its sources are read in (by their wire names).
struct BasesAsked {
  worker::Bytes root;
  std::vector<std::string> languages;
};

bool read_json(core::json::Reader &r, BasesAsked &out) {
  return r.read_struct("BasesAsked", {core::json::field("root", out.root),
                                      core::json::field("languages", out.languages).defaulted()});
}

void write_json(core::json::Writer &w, const BasesAsked &v) {
  w.begin_object();
  w.field("root", v.root);
  w.field("languages", v.languages);
  w.end_object();
}

// The HEAD commit's short id; none when unknown.
struct HeadRead {
  std::optional<std::string> commit;
};

bool read_json(core::json::Reader &r, HeadRead &out) {
  return r.read_struct("HeadRead", {core::json::field("commit", out.commit)});
}

void write_json(core::json::Writer &w, const HeadRead &v) {
  w.begin_object();
  w.field_if_some("commit", v.commit);
  w.end_object();
}

// A changed source and its base at HEAD (none: not at HEAD).
struct HeadSide {
  std::string path;
  std::optional<worker::Bytes> head;
};

bool read_json(core::json::Reader &r, HeadSide &out) {
  return r.read_struct("HeadSide", {core::json::field("path", out.path),
                                    core::json::field("head", out.head)});
}

void write_json(core::json::Writer &w, const HeadSide &v) {
  w.begin_object();
  w.field("path", v.path);
  w.field_if_some("head", v.head);
  w.end_object();
}

// The changed sources' bases as git has them; none when unknown, with why when a bound or a
// failure cut them (a folder in no repository has none to know).
struct HeadSides {
  std::optional<std::vector<HeadSide>> sides;
  std::optional<std::string> cut;
};

bool read_json(core::json::Reader &r, HeadSides &out) {
  return r.read_struct("HeadSides", {core::json::field("sides", out.sides),
                                     core::json::field("cut", out.cut)});
}

// With neither field set the object is empty, which tells a folder without a repository from one
// whose bases were cut short.
void write_json(core::json::Writer &w, const HeadSides &v) {
  w.begin_object();
  w.field_if_some("sides", v.sides);
  w.field_if_some("cut", v.cut);
  w.end_object();
}

HeadSides cut_sides(std::string why) { return HeadSides{std::nullopt, std::move(why)}; }

std::optional<std::string> head_commit_here(const fs::path &root) {
  auto repo = repository::open(root);
  if (!repo.ok()) return std::nullopt;
  git_oid id;
  if (git_reference_name_to_id(&id, repo->get(), "HEAD") != 0) {
    git_error_clear();
    return std::nullopt;
  }
  git_object *commit = nullptr;
  if (git_object_lookup(&commit, repo->get(), &id, GIT_OBJECT_COMMIT) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  git_object_free(commit);
  return repository::hex(id).substr(0, 7);
}

// Every changed source below `root` in the languages, with its base at HEAD.
HeadSides head_sides(const fs::path &root, const std::vector<SourceLanguage> &languages) {
  const auto folder = repository::holding_folder(root);
  // Neither sides nor cut is set: there is no base to know, which is no failure to report. The
  // same goes for a repository without a working folder and for a root outside it, further down.
  if (!folder) return {};
  auto repo = repository::open(*folder);
  if (!repo.ok()) {
    return cut_sides(
        fmt::format("its repository could not be opened ({})", repo.error().joined(": ")));
  }
  const char *workdir = git_repository_workdir(repo->get());
  if (workdir == nullptr) return {};
  // Both paths are made canonical so that a link in one of them does not make the root look
  // outside. With a working folder /w/repo, the root /w/repo/infra gives the prefix "infra/", the
  // root /w/repo gives an empty one, and /w/other starts with ".." and is turned away.
  const fs::path inside =
      repository::canonical(root).lexically_relative(repository::canonical(workdir));
  if (inside.empty() || *inside.begin() == "..") return {};
  const std::string prefix = inside == "." ? std::string() : inside.generic_string() + "/";

  const std::atomic<bool> never{false};
  auto changed = repository::changes::changed_paths(repo->get(), never, kMaxChangedPaths);
  if (!changed.ok()) {
    return cut_sides(fmt::format("git's status of the repository could not be read ({})",
                                 changed.error().joined(": ")));
  }
  // A partial list cannot be used: a source missing from it would pass as unchanged.
  if (changed->partial) {
    return cut_sides(fmt::format("more than {} files of the repository differ from its last commit",
                                 kMaxChangedPaths));
  }
  const auto tree = head_tree(repo->get());
  git_odb *raw_odb = nullptr;
  if (git_repository_odb(&raw_odb, repo->get()) != 0) {
    git_error_clear();
    return cut_sides("the repository's objects could not be read");
  }
  const repository::Odb odb(raw_odb);

  std::vector<HeadSide> kept;
  std::uint64_t total = 0;
  for (const auto &[full, state] : changed->paths) {
    // Git's paths start at the working folder, the snapshot's at its root: with the prefix
    // "infra/", "infra/main.tf" becomes "main.tf". The full path is still needed for the lookup in
    // the tree.
    if (!full.starts_with(prefix)) continue;
    const std::string path = full.substr(prefix.size());
    if (!core::is_valid_utf8(path) || !rules::source_path_for(path, languages)) continue;
    git_tree_entry *found = nullptr;
    // Without an entry at HEAD the source is kept with an empty head, so that bases_of can list it
    // as having no base.
    if (!tree || git_tree_entry_bypath(&found, tree->get(), full.c_str()) != 0) {
      git_error_clear();
      kept.push_back(HeadSide{path, std::nullopt});
      continue;
    }
    const repository::TreeEntry entry(found);
    // The mask keeps the type bits of the mode: 0100644 and 0100755 both give 0100000, a regular
    // file, while a link (0120000) or a submodule (0160000) ends the whole read.
    if ((git_tree_entry_filemode_raw(entry.get()) & 0170000) != 0100000) {
      return cut_sides(fmt::format("{} is no file in the last commit", path));
    }
    std::size_t size = 0;
    git_object_t type{};
    // The header gives the size without loading the blob, so the limit is applied before memory is
    // spent on it. The total adds up the sizes in git, not those after base_text.
    if (git_odb_read_header(&size, &type, odb.get(), git_tree_entry_id(entry.get())) != 0) {
      git_error_clear();
      return cut_sides(fmt::format("{} could not be read from the last commit", path));
    }
    total += size;
    if (total > kMaxBaseBytes) {
      return cut_sides(fmt::format("the changed sources pass {} MiB in the last commit",
                                   kMaxBaseBytes / (1024 * 1024)));
    }
    git_blob *blob = nullptr;
    if (git_blob_lookup(&blob, repo->get(), git_tree_entry_id(entry.get())) != 0) {
      git_error_clear();
      return cut_sides(fmt::format("{} could not be read from the last commit", path));
    }
    const repository::Blob owned(blob);
    auto text = base_text(path, std::string(static_cast<const char *>(git_blob_rawcontent(blob)),
                                            static_cast<std::size_t>(git_blob_rawsize(blob))));
    if (!text) {
      return cut_sides(fmt::format("{} in the last commit could not be read as variables", path));
    }
    kept.push_back(HeadSide{path, worker::Bytes{std::move(*text)}});
  }
  return HeadSides{std::move(kept), std::nullopt};
}

// Paths of a folder whose bytes at HEAD are asked for.
struct BytesAsked {
  worker::Bytes folder;
  std::vector<std::string> paths;
};

bool read_json(core::json::Reader &r, BytesAsked &out) {
  return r.read_struct("BytesAsked", {core::json::field("folder", out.folder),
                                      core::json::field("paths", out.paths)});
}

void write_json(core::json::Writer &w, const BytesAsked &v) {
  w.begin_object();
  w.field("folder", v.folder);
  w.field("paths", v.paths);
  w.end_object();
}

void head_bytes_job(std::string_view text, const std::atomic<bool> &, const worker::Send &send) {
  const auto asked = worker::request_of<BytesAsked>(text, send);
  if (!asked) return;
  HeadSides out;
  if (auto found = repository::head_bytes(fs::path(asked->folder.value), asked->paths)) {
    out.sides.emplace();
    for (auto &[path, bytes] : *found)
      out.sides->push_back(HeadSide{std::move(path), worker::Bytes{std::move(bytes)}});
  }
  worker::send_done(send, out);
}

void head_commit_job(std::string_view text, const std::atomic<bool> &, const worker::Send &send) {
  const auto asked = worker::request_of<worker::Bytes>(text, send);
  if (!asked) return;
  worker::send_done(send, HeadRead{head_commit_here(fs::path(asked->value))});
}

void head_sides_job(std::string_view text, const std::atomic<bool> &, const worker::Send &send) {
  const auto asked = worker::request_of<BasesAsked>(text, send);
  if (!asked) return;
  std::vector<SourceLanguage> languages;
  for (const auto &name : asked->languages) {
    // A name that matches no known language is dropped without an error, so sources of that
    // language are not looked for.
    for (const SourceLanguage language : rules::kSourceLanguages)
      if (rules::wire_name(language) == name) languages.push_back(language);
  }
  worker::send_done(send, head_sides(fs::path(asked->root.value), languages));
}

} // namespace

const worker::Job kHeadCommitJob{"sources-head-commit", head_commit_job};
const worker::Job kHeadSidesJob{"sources-head-sides", head_sides_job};
const worker::Job kHeadBytesJob{"sources-head-bytes", head_bytes_job};

// The answer is complete or none: a worker failure, unknown sides and a single path without bytes
// each come back as nullopt.
boost::asio::awaitable<std::optional<std::vector<std::pair<std::string, std::string>>>>
head_bytes(fs::path folder, std::vector<std::string> paths, Asker asker) {
  BytesAsked asked{worker::Bytes{folder.string()}, std::move(paths)};
  auto reading = worker::call<HeadSides>(kHeadBytesJob, std::move(asked), asker);
  auto read = co_await std::move(reading);
  if (!read || !read->sides) co_return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (auto &side : *read->sides) {
    if (!side.head) co_return std::nullopt;
    out.emplace_back(std::move(side.path), std::move(side.head->value));
  }
  co_return out;
}

boost::asio::awaitable<std::optional<std::string>> head_commit(fs::path root, Asker asker) {
  auto reading = worker::call<HeadRead>(kHeadCommitJob, worker::Bytes{root.string()}, asker);
  auto read = co_await std::move(reading);
  if (!read) co_return std::nullopt;
  co_return std::move(read->commit);
}

namespace {

// The bases from the changed sources' sides at HEAD, against what the snapshot holds. Blocking.
Bases bases_of(const Snapshot &snapshot, std::vector<HeadSide> sides) {
  std::vector<SourceBase> out;
  for (auto &[path, side] : sides) {
    const auto held = snapshot.contents.files.find(path);
    const bool listed = held != snapshot.contents.files.end();
    if (!side) {
      if (listed) out.push_back(SourceBase{path, std::nullopt});
      continue;
    }
    std::optional<std::string> head = std::move(side->value);
    if (!core::is_valid_utf8(*head)) {
      return Bases{std::nullopt, fmt::format("{} in the last commit is not UTF-8 text", path)};
    }
    if (listed) {
      // Git can report a path as changed while its text is the same, for instance after a change
      // of mode. For a variables file the text at HEAD is the metadata from base_text, so the
      // comparison needs the snapshot's hash to be of that same form.
      if (rules::content_hash(*head) != held->second->file.hash) out.push_back(SourceBase{path, std::move(head)});
      continue;
    }
    // A source that is on disk but not in the snapshot was left out of it, not deleted, so its old
    // text must not appear as a deletion.
    std::error_code ignored;
    if (!fs::exists(fs::path(snapshot.root) / path, ignored)) out.push_back(SourceBase{path, std::move(head)});
  }
  if (!rules::valid_bases(out)) {
    return Bases{std::nullopt, "the last commit's copies of the changed sources pass their limits"};
  }
  return Bases{std::move(out), std::nullopt};
}

// Built in a plain function, so no closure that owns something sits in a coroutine frame.
boost::asio::awaitable<std::optional<Bases>>
bases_on(boost::asio::any_io_executor blocking, const Snapshot &snapshot,
         std::vector<HeadSide> sides) {
  // The snapshot is captured by reference, so it must live until the awaited call ends; the sides
  // are moved in, and mutable lets the closure move them on.
  return core::host::blocking_call(std::move(blocking),
                                   [&snapshot, sides = std::move(sides)]() mutable {
                                     return bases_of(snapshot, std::move(sides));
                                   });
}

} // namespace

std::string Bases::diagnostic() const {
  return fmt::format("Changes since the last commit are not shown: {}.", cut.value_or(""));
}

boost::asio::awaitable<Bases>
bases(const Snapshot &snapshot, boost::asio::any_io_executor blocking, Asker asker) {
  // Without such a request the worker is not asked, and the result is a known, empty list rather
  // than unknown bases.
  if (!temporal_request(snapshot.languages)) co_return Bases{std::vector<SourceBase>{}, std::nullopt};
  BasesAsked asked{worker::Bytes{snapshot.root}, {}};
  for (const SourceLanguage language : snapshot.languages)
    asked.languages.emplace_back(rules::wire_name(language));
  auto reading = worker::call<HeadSides>(kHeadSidesJob, std::move(asked), asker);
  auto read = co_await std::move(reading);
  if (!read) co_return Bases{std::nullopt, read.error().joined(": ")};
  if (!read->sides) co_return Bases{std::nullopt, std::move(read->cut)};
  // The snapshot is used again here, after a suspension, so the caller must keep it alive until
  // the coroutine ends.
  auto making = bases_on(std::move(blocking), snapshot, std::move(*read->sides));
  auto made = co_await std::move(making);
  if (!made) co_return Bases{std::nullopt, "the comparison with the last commit stopped"};
  co_return std::move(*made);
}

std::optional<std::string> base_text(const std::string &path, std::string bytes) {
  // Sources other than variables files keep their bytes as they are, even if these are not UTF-8;
  // bases_of tests that later. A variables file is replaced by its metadata text, and the result
  // is none when that cannot be made.
  if (!rules::terraform_variables_path(path)) return bytes;
  if (!core::is_valid_utf8(bytes)) return std::nullopt;
  // Hashed first, because the next statement moves the bytes away.
  std::string hash = rules::content_hash(bytes);
  auto metadata =
      calloverdine_terraform::variable_metadata_source(SourceFile{path, std::move(bytes), std::move(hash)});
  if (!metadata.ok()) return std::nullopt;
  return std::move(metadata->text);
}

// Looks in the folder itself and then upward, up to and including the repository's folder: from
// /r/a/b in the repository /r it tries b, a and r in turn, unless kMaxProjectFolders ends the
// climb sooner. Outside a repository just the given folder is tried.
std::optional<fs::path> terraform_project(const fs::path &folder) {
  const auto boundary = repository::holding_folder(folder);
  fs::path at = folder;
  for (std::size_t looked = 0; looked < kMaxProjectFolders; ++looked) {
    if (holds_terraform_file(at)) return at;
    if (!boundary || at == *boundary || at == at.parent_path() || at.empty()) break;
    at = at.parent_path();
  }
  return std::nullopt;
}

// A plain text search, so a mention in a comment or inside a longer name counts as well; a
// manifest that is missing or cannot be opened is skipped and the next one tried.
bool names_sdk(const fs::path &folder) {
  struct Manifest {
    const char *name;
    std::string_view sought;
  };
  static constexpr std::array<Manifest, 6> kManifests{{
      {"go.mod", rules::kTemporalGoSdk},
      {"pyproject.toml", "temporalio"},
      {"requirements.txt", "temporalio"},
      {"setup.py", "temporalio"},
      {"Pipfile", "temporalio"},
      {"Cargo.toml", "temporalio"},
  }};
  for (const auto &manifest : kManifests) {
    const fs::path path = folder / manifest.name;
    struct stat meta {};
    if (::stat(path.c_str(), &meta) != 0 || !S_ISREG(meta.st_mode)) continue;
    // The path may have changed since the stat: O_NONBLOCK keeps the open from hanging on a named
    // pipe, and O_NOCTTY keeps a terminal from becoming the controlling one.
    storage::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) continue;
    std::string text(std::min<std::size_t>(static_cast<std::size_t>(meta.st_size), kMaxManifestBytes), '\0');
    std::size_t have = 0;
    while (have < text.size()) {
      const ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    // Cuts off the unread zero filling when the file shrank or a read failed; what was read is
    // still searched.
    text.resize(have);
    if (text.find(manifest.sought) != std::string::npos) return true;
  }
  return false;
}

} // namespace terminal_host::workflow_sources
