/*
 * Carries out one write asked from a worktree's diff, after checking that what the window was
 * shown still holds. write_one refuses paths inside a .git folder, then hands an index text, a
 * staging or a restore to its own coroutine. Each coroutine first sends a job to a repository
 * worker, with request and answer travelling as JSON, so the code that opens the repository runs
 * in the job functions and not in the coroutines. Index changes then go through runs of the git
 * program, while a restore writes a temporary file and renames it over the old one. An id or text
 * that no longer matches ends the write with the stale answer, and the window must ask again from
 * fresh content.
 */
#include "apps/server/terminal_host/worktrees/index_edits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "apps/server/terminal_host/file_writes/temporary_file.h"
#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/no_follow/no_follow.h"
#include "apps/server/terminal_host/repository/change.h"
#include "apps/server/terminal_host/repository/disk.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/texts.h"
#include "core/host/blocking_call.h"
#include "core/log/log.h"
#include "core/storage/file_io.h"
#include "core/text/escape.h"
#include "core/text/fit_text.h"
#include "core/text/trim.h"
#include "core/worktrees/checks.h"

namespace terminal_host::worktrees::diff {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::worktrees::LineSplice;

namespace {

const core::log::Target kEditLog("terminal_host::worktrees::diff");
// Passed to every git run here separately, so an index text with a splice, which runs git twice,
// can take two of these limits besides the worker's reading.
constexpr std::chrono::seconds kGitLimit{60};

// The shared answer for an id, a text or a splice that no longer fits what the window was shown.
core::Error stale() { return core::Error(std::string(kStale)); }

// The index's text of a path and the mode its new entry gets.
struct IndexSide {
  std::string text;
  // Octal for a regular file that is not executable. It stands for a new entry unless index_side
  // finds a link or an executable file on disk.
  std::uint32_t mode = 0100644;
};

namespace worker = repository::worker;

// Reads what git reads of `path` before it hashes or stages it: the attributes files along its
// folders and, when staging, the ignore files too. A repository whose files make the library
// wait or fail for ever then costs this worker's answer, before git takes the index's lock.
void read_what_git_reads(git_repository *repo, const std::string &path, bool ignores) {
  // The looked-up value is thrown away: the call is made for the reading it causes. A failure is
  // cleared and not reported, since git itself will read the same files later and give its own
  // answer.
  const char *value = nullptr;
  if (git_attr_get(&value, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(), "filter") < 0) {
    git_error_clear();
  }
  int ignored = 0;
  // Checked only for a staging, as `git add` consults the ignore files and the other commands run
  // here do not need them.
  if (ignores && git_ignore_path_is_ignored(&ignored, repo, path.c_str()) < 0) git_error_clear();
}

// Answers the text and mode that an edit of `path` starts from, or an error when the index no
// longer agrees with `expected`. Both sides must match: an entry needs an expected id equal to its
// own, and no entry needs no expected id. A path without an entry gives an empty text, so a splice
// can build a new file from nothing.
core::Result<IndexSide> index_side(const fs::path &worktree, const std::string &path,
                                   const std::optional<std::string> &expected) {
  const repository::Repository repo = TRY(repository::open(worktree));
  git_index *raw = nullptr;
  TRY(repository::check(git_repository_index(&raw, repo.get())).context("read the index"));
  const repository::Index index(raw);
  // With 0 as the force argument the library rereads the index only if the file on disk changed
  // since it was loaded.
  TRY(repository::check(git_index_read(index.get(), 0)).context("read the index"));
  IndexSide out;
  // Stage 0 is the normal, unconflicted entry. The entry pointer belongs to the index, so it is
  // used only while `index` lives.
  if (const git_index_entry *entry = git_index_get_bypath(index.get(), path.c_str(), 0)) {
    // An entry where the window saw none is as stale as one with another id, so a file staged in
    // the meantime is not overwritten.
    if (!expected || repository::hex(entry->id) != *expected) return stale();
    git_blob *blob_raw = nullptr;
    TRY(repository::check(git_blob_lookup(&blob_raw, repo.get(), &entry->id))
            .context("read the file as the index has it"));
    const repository::Blob blob(blob_raw);
    // A view into the blob's own memory, valid while `blob` lives, which is why the text is copied
    // into `out` before returning.
    const std::string_view bytes(static_cast<const char *>(git_blob_rawcontent(blob.get())),
                                 static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    // The text goes back as a JSON string and is spliced as text, so other bytes are refused here
    // before they could be changed on the way.
    if (!core::is_valid_utf8(bytes)) return core::Error(std::string(kIndexNotText));
    out.text = std::string(bytes);
    // Keeping the entry's mode means that editing lines of an executable file leaves it executable
    // in the index.
    out.mode = entry->mode;
    read_what_git_reads(repo.get(), path, false);
    return out;
  }
  // The window saw an entry that is gone now, for example because the file was unstaged elsewhere.
  if (expected) return stale();
  // A conflicted path has only entries of stages 1 to 3: a new entry would resolve the conflict
  // with a text the window never saw.
  for (int stage = 1; stage <= 3; ++stage) {
    if (git_index_get_bypath(index.get(), path.c_str(), stage) != nullptr) {
      return core::Error("It is in conflict. Resolve the conflict to see its changes.");
    }
  }
  // A new entry takes the kind of the file on disk, looked at without following a link.
  if (auto folder = repository::WorktreeFolder::open(worktree)) {
    // Where the folder cannot be opened, or the file is of another kind or absent, the mode stays
    // at the regular 0100644.
    const repository::Kind kind = folder->look(path).kind;
    if (kind == repository::Kind::link) out.mode = 0120000;
    else if (kind == repository::Kind::executable) out.mode = 0100755;
  }
  read_what_git_reads(repo.get(), path, false);
  return out;
}

// The reader and the writer below must use the same field names, as one side runs in the worker
// and the other in the host.
bool read_json(core::json::Reader &r, IndexSide &out) {
  return r.read_struct("IndexSide", {core::json::field("text", out.text),
                                     core::json::field("mode", out.mode)});
}

void write_json(core::json::Writer &w, const IndexSide &v) {
  w.begin_object();
  w.field("text", v.text);
  w.field("mode", v.mode);
  w.end_object();
}

// A path of a worktree's index, as the window last saw it.
struct SideAsked {
  worker::Bytes worktree;
  std::string path;
  std::optional<std::string> expected;
};

// `expected` is left out of the JSON when there is none, and its absence must keep meaning "the
// window saw no entry" on the worker's side.
bool read_json(core::json::Reader &r, SideAsked &out) {
  return r.read_struct("SideAsked", {core::json::field("worktree", out.worktree),
                                     core::json::field("path", out.path),
                                     core::json::field("expected", out.expected)});
}

void write_json(core::json::Writer &w, const SideAsked &v) {
  w.begin_object();
  w.field("worktree", v.worktree);
  w.field("path", v.path);
  w.field_if_some("expected", v.expected);
  w.end_object();
}

// Runs in the worker and turns index_side's result into one reply, either the error or the text
// with its mode. The stop flag is not looked at, as this is a single short reading.
void index_side_job(std::string_view text, const std::atomic<bool> &, const worker::Send &send) {
  const auto asked = worker::request_of<SideAsked>(text, send);
  if (!asked) return;
  auto side = index_side(fs::path(asked->worktree.value), asked->path, asked->expected);
  if (!side) return worker::send_failed(send, side.error());
  worker::send_done(send, *side);
}

// A plain function, not a coroutine: it moves the path and the id out of its own copy of the edit
// and returns the worker call to be awaited. The splice stays behind, as it is applied in the
// host.
asio::awaitable<core::Result<IndexSide>> index_side_of(fs::path worktree, IndexText edit,
                                                       worker::Asker asker) {
  SideAsked asked{worker::Bytes{worktree.string()}, std::move(edit.path), std::move(edit.expected)};
  return worker::call<IndexSide>(kIndexSideJob, std::move(asked), asker);
}

// The paths a staging names, and whether it unstages them.
struct PathsAsked {
  worker::Bytes worktree;
  std::vector<std::string> paths;
  bool unstage = false;
};

bool read_json(core::json::Reader &r, PathsAsked &out) {
  // A false `unstage` is not written, so the reader needs the default to accept a request for a
  // staging.
  return r.read_struct("PathsAsked", {core::json::field("worktree", out.worktree),
                                      core::json::field("paths", out.paths),
                                      core::json::field("unstage", out.unstage).defaulted()});
}

void write_json(core::json::Writer &w, const PathsAsked &v) {
  w.begin_object();
  w.field("worktree", v.worktree);
  w.field("paths", v.paths);
  w.field_if_true("unstage", v.unstage);
  w.end_object();
}

// Whether HEAD names a commit.
struct HeadRead {
  bool commit = false;
};

bool read_json(core::json::Reader &r, HeadRead &out) {
  return r.read_struct("HeadRead", {core::json::field("commit", out.commit).defaulted()});
}

void write_json(core::json::Writer &w, const HeadRead &v) {
  w.begin_object();
  w.field_if_true("commit", v.commit);
  w.end_object();
}

// Whether HEAD names a commit, having read what git will read of the paths: their attributes,
// and their ignore files for a staging or the trees HEAD holds them in for an unstaging.
core::Result<HeadRead> read_paths(const fs::path &worktree, const PathsAsked &asked) {
  const repository::Repository repo = TRY(repository::open(worktree));
  HeadRead out;
  git_object *peeled = nullptr;
  // Peeling to a commit fails in a repository without a first commit. Any other failure of this
  // lookup gives the same answer, `commit` false, and an unstaging then uses `git rm --cached`.
  if (git_revparse_single(&peeled, repo.get(), "HEAD^{commit}") < 0) {
    git_error_clear();
  } else {
    const repository::Object commit(peeled);
    out.commit = true;
    git_tree *tree_raw = nullptr;
    if (asked.unstage &&
        git_commit_tree(&tree_raw, reinterpret_cast<git_commit *>(commit.get())) == 0) {
      const repository::Tree tree(tree_raw);
      // The entries found are freed at once: the lookup is done to make the library load the trees
      // along each path. A path that HEAD does not hold, such as a newly added file, fails here
      // and only has its error cleared.
      for (const auto &path : asked.paths) {
        git_tree_entry *entry = nullptr;
        if (git_tree_entry_bypath(&entry, tree.get(), path.c_str()) == 0) {
          git_tree_entry_free(entry);
        } else {
          git_error_clear();
        }
      }
    }
    git_error_clear();
  }
  // Runs whether or not HEAD names a commit, because git reads the attributes of the paths in both
  // cases.
  for (const auto &path : asked.paths) read_what_git_reads(repo.get(), path, !asked.unstage);
  return out;
}

void index_paths_job(std::string_view text, const std::atomic<bool> &, const worker::Send &send) {
  const auto asked = worker::request_of<PathsAsked>(text, send);
  if (!asked) return;
  auto read = read_paths(fs::path(asked->worktree.value), *asked);
  if (!read) return worker::send_failed(send, read.error());
  worker::send_done(send, *read);
}

// As a coroutine it starts only when awaited, so `staging` must outlive the await. The caller
// `stage` keeps it in its own frame for that time.
asio::awaitable<core::Result<bool>> head_of(fs::path worktree, const Stage &staging,
                                            worker::Asker asker) {
  PathsAsked asked{worker::Bytes{worktree.string()}, staging.paths, staging.unstage};
  auto reading = worker::call<HeadRead>(kIndexPathsJob, std::move(asked), asker);
  CO_TRY_AWAIT(const HeadRead read, std::move(reading));
  co_return read.commit;
}

// A restore's path of a worktree.
struct RestoreAsked {
  worker::Bytes worktree;
  std::string path;
};

bool read_json(core::json::Reader &r, RestoreAsked &out) {
  return r.read_struct("RestoreAsked", {core::json::field("worktree", out.worktree),
                                        core::json::field("path", out.path)});
}

void write_json(core::json::Writer &w, const RestoreAsked &v) {
  w.begin_object();
  w.field("worktree", v.worktree);
  w.field("path", v.path);
  w.end_object();
}

// The reader takes over the opened repository, so both end together when the texts have been made.
core::Result<core::worktrees::FileTexts> file_texts(const fs::path &worktree,
                                                    const std::string &path) {
  repository::Repository repo = TRY(repository::open(worktree));
  repository::Reader reader = TRY(repository::Reader::of(std::move(repo)));
  return reader.texts(path);
}

// Sends the texts without judging them. The comparison with the expected id is left to
// restore_over, which also holds the bytes read from disk.
void restore_texts_job(std::string_view text, const std::atomic<bool> &,
                       const worker::Send &send) {
  const auto asked = worker::request_of<RestoreAsked>(text, send);
  if (!asked) return;
  auto texts = file_texts(fs::path(asked->worktree.value), asked->path);
  if (!texts) return worker::send_failed(send, texts.error());
  worker::send_done(send, *texts);
}

// Reads the current index text in a worker, applies the splice to it, has git store the result as
// a blob and then points the index entry at that blob. The index itself changes only in the last
// git run, so a failure before it leaves the entry as it was.
asio::awaitable<core::Status> set_index_text(fs::path worktree, IndexText edit,
                                             worker::Asker asker) {
  // The edit is passed as a copy, since its path and splice are still needed below.
  auto reading = index_side_of(worktree, edit, asker);
  auto read = co_await std::move(reading);
  if (!read) co_return std::move(read).error();
  if (!edit.splice) {
    // With --force-remove the entry goes even while the file still exists on disk, and the file
    // stays. The "--" keeps a path that begins with a dash from being read as an option. The
    // expected id has already been checked by the reading above.
    std::vector<std::string> args{"update-index", "--force-remove", "--", edit.path};
    auto removed =
        co_await repository::change::git_with(worktree, std::move(args), std::nullopt, kGitLimit);
    if (!removed) co_return std::move(removed).error();
    co_return core::Status();
  }
  // A splice that does not apply to the text just read is treated like a changed file.
  auto text = edit.splice->apply(read->text);
  if (!text) co_return stale();
  // -w stores the blob in the repository, without which the entry would name a missing object.
  // --path makes git choose the attributes by that path although the text comes from standard
  // input.
  std::vector<std::string> hash_args{"hash-object", "-w", "--stdin", "--path=" + edit.path};
  auto hashed = co_await repository::change::git_with(worktree, std::move(hash_args),
                                                      std::move(*text), kGitLimit);
  if (!hashed) co_return std::move(hashed).error();
  // git ends the id with a newline, which would otherwise become part of the entry built below.
  const std::string id(core::text::trim_ascii_space(core::lossy_utf8(*hashed)));
  // The id is put into the next command's argument, so anything but a full object id stops here.
  if (!core::worktrees::full_object_id(id)) {
    co_return core::Error("git named the new text " + core::debug_quote(id));
  }
  // The mode must be octal for git: 0100644 is 33188 in decimal and is written as 100644, giving
  // "100644,<id>,<path>".
  const std::string entry = fmt::format("{:o},{},{}", read->mode, id, edit.path);
  // --add lets update-index accept a path the index does not hold yet; for a path already there
  // the entry is replaced.
  std::vector<std::string> add_args{"update-index", "--add", "--cacheinfo", entry};
  auto added =
      co_await repository::change::git_with(worktree, std::move(add_args), std::nullopt, kGitLimit);
  if (!added) co_return std::move(added).error();
  co_return core::Status();
}

// Unstaging where HEAD names no commit yet takes the paths out of the index instead.
std::vector<std::string> stage_args(bool unstage, bool head_commit) {
  // Three cases: a staging uses `add --all`, so deleted files are staged too; an unstaging with a
  // commit resets the paths to HEAD; one without a commit uses `rm --cached`, which leaves the
  // files on disk, with -r so that a folder is accepted.
  std::vector<std::string> args;
  if (!unstage) args = {"add", "--all"};
  else if (head_commit) args = {"reset", "--quiet"};
  else args = {"rm", "--cached", "--quiet", "-r"};
  // The paths come through standard input, separated by NUL, so their number is not bound by the
  // length of a command line and a newline in a name does no harm.
  args.push_back("--pathspec-from-file=-");
  args.push_back("--pathspec-file-nul");
  return args;
}

// Stages or unstages all the paths with one git run, after a worker has read what git will read of
// them.
asio::awaitable<core::Status> stage(fs::path worktree, Stage staging, worker::Asker asker) {
  std::string list;
  for (const auto &path : staging.paths) {
    // Each path is ended by a NUL, the last one too: "a" and "b" become the four bytes a, NUL, b,
    // NUL.
    list += path;
    list += '\0';
  }
  // Awaited for a staging too. stage_args ignores the HEAD answer then, but the worker's reading
  // of attributes and ignore files must still come before git takes the lock.
  auto reading = head_of(worktree, staging, asker);
  auto head = co_await std::move(reading);
  if (!head) co_return std::move(head).error();
  std::vector<std::string> args = stage_args(staging.unstage, *head);
  auto ran =
      co_await repository::change::git_with(worktree, std::move(args), std::move(list), kGitLimit);
  if (!ran) co_return std::move(ran).error();
  co_return core::Status();
}

// The file (read without following a link) and its metadata.
struct OnDisk {
  storage::UniqueFd fd;
  struct stat meta {};
  std::string bytes;
};

// Opens `name` in the folder `dir`, then checks and reads through that one descriptor, so the
// metadata and the bytes belong to the same file even if the name is given to another meanwhile.
core::Result<OnDisk> read_on_disk(int dir, const std::string &name) {
  OnDisk out;
  auto opened = no_follow::open_at(dir, name, false);
  if (!opened) {
    // The error an open that follows no links gives when the name itself is a link. It gets the
    // message for things that are not plain files.
    if (opened.error().system_error() == std::errc::too_many_symbolic_link_levels) {
      return core::Error(std::string(kOnlyFileText));
    }
    return std::move(opened).error().context("read the file on disk");
  }
  out.fd = std::move(*opened);
  if (::fstat(out.fd.get(), &out.meta) != 0) {
    return core::Error::from_errno(errno).context("read the file on disk");
  }
  // Folders, pipes and devices can be opened but have no file text to restore, and reading a pipe
  // could wait.
  if (!S_ISREG(out.meta.st_mode)) return core::Error(std::string(kOnlyFileText));
  // A file larger than a diff shows was never shown with an id.
  if (static_cast<std::size_t>(out.meta.st_size) > repository::kSideLimit) return stale();
  out.bytes = TRY(storage::read_all(out.fd.get()).context("read the file on disk"));
  return out;
}

// Removes the temporary file unless it was put in place.
struct RestoreTemporary {
  // Borrowed, not owned: the folder's descriptor must stay open until the destructor has run. In
  // restore_over it belongs to the site, which outlives this object.
  int dir;
  std::string name;
  bool kept = false;
  ~RestoreTemporary() {
    if (!kept) ::unlinkat(dir, name.c_str(), 0);
  }
};

// The file a restore writes, as read before the repository's side is: its folder (every folder
// from the worktree's own to it opened without following a link), its name and what it holds.
struct RestoreSite {
  storage::UniqueFd parent;
  std::string name;
  // Its descriptor stays open until the restore ends, which keeps the file's inode number from
  // being given to a new file and makes the later comparison of inode numbers meaningful.
  OnDisk before;
};

// Opens the worktree's folder, walks to the file's parent and reads the file there. Later steps
// name the file relative to the parent's descriptor, so renaming a folder on the way cannot lead
// the write elsewhere.
core::Result<RestoreSite> restore_site(const fs::path &worktree, const Restore &restore) {
  storage::UniqueFd top(::open(worktree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return core::Error::from_errno(errno).context("read the file on disk");
  RestoreSite site;
  // Also fills site.name, which the reading below needs.
  auto parent = no_follow::open_parent(top.get(), restore.path, site.name);
  if (!parent) return std::move(parent).error().context("read the file on disk");
  site.parent = std::move(*parent);
  site.before = TRY(read_on_disk(site.parent.get(), site.name));
  return site;
}

// Checks the file still is what the window saw (its texts read in a repository worker), then
// writes the new text into a new temporary file beside it (made exclusively), gives it the file's
// permission bits, flushes it, renames it over the file and flushes the folder. Blocking.
core::Status restore_over(const RestoreSite &site, const Restore &restore,
                          const core::worktrees::FileTexts &texts) {
  const int dir = site.parent.get();
  const std::string &name = site.name;
  const OnDisk &before = site.before;
  // The id is compared before anything else, so a file that changed gets the stale answer and not
  // a message about its encoding.
  if (!texts.folder_id || *texts.folder_id != restore.expected) return stale();
  if (texts.lossy) return core::Error(std::string(kFolderNotText));
  if (!texts.folder) return stale();
  // The splice is applied to the text as the repository reader gives it. If the disk holds "a\r\n"
  // where that text is "a\n", writing the result would change the ending of every line, so such a
  // file is left to git.
  if (*texts.folder != before.bytes) return core::Error(std::string(kConverted));
  auto text = restore.splice.apply(*texts.folder);
  if (!text) return stale();

  // Being in the same folder puts the temporary file on the same filesystem, which the rename
  // below needs in order to replace the file in one step.
  auto created = file_writes::create_beside(dir, name, "restore");
  if (!created) return std::move(created).error().context("write the restored file");
  // Made right after the file exists, so that each return from here on removes it unless the
  // rename succeeded.
  RestoreTemporary temporary{dir, created->name};
  const int fd = created->fd.get();
  TRY(storage::write_all(fd, *text).context("write the restored file"));
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100755 becomes
  // 0755. Without this step the restored file would have the temporary file's mode.
  if (::fchmod(fd, before.meta.st_mode & 07777) != 0) {
    return core::Error::from_errno(errno).context("keep the file's permissions");
  }
  // Flushed before the rename, so that after a crash the file's name does not lead to a text that
  // was not yet written out.
  TRY(storage::sync(fd).context("write the restored file"));
  // Another program may have written the file meanwhile: its text is never overwritten.
  const OnDisk now = TRY(read_on_disk(dir, name));
  // Inode and device reveal a file replaced under the same name, even one with equal text; the
  // bytes reveal one written in place.
  if (now.meta.st_ino != before.meta.st_ino || now.meta.st_dev != before.meta.st_dev ||
      now.bytes != before.bytes) {
    return stale();
  }
  if (::renameat(dir, created->name.c_str(), dir, name.c_str()) != 0) {
    return core::Error::from_errno(errno).context("put the restored file in place");
  }
  // The temporary name is gone after the rename, so the destructor must not unlink whatever might
  // bear it next.
  temporary.kept = true;
  // The new text is already in place here, so a failed flush of the folder is logged and the
  // restore still counts as done.
  if (auto synced = storage::sync(dir); !synced) {
    kEditLog.warn("flush a restored file's folder error=\"{}\"", synced.error().joined(": "));
  }
  return core::Status();
}

// The plain functions below build the awaitables of blocking work, so no closure that owns
// something lives in a coroutine frame.
asio::awaitable<core::Result<RestoreSite>> site_on(asio::any_io_executor blocking,
                                                   fs::path worktree, Restore restore) {
  // The closure owns copies of the worktree and the restore, so it depends on nothing in the
  // caller's frame while it runs on the blocking executor.
  return core::host::blocking_result(
      std::move(blocking),
      [worktree = std::move(worktree), restore = std::move(restore)] {
        return restore_site(worktree, restore);
      },
      "read the file on disk");
}

asio::awaitable<core::Status> restore_on(asio::any_io_executor blocking,
                                         std::shared_ptr<RestoreSite> site, Restore restore,
                                         core::worktrees::FileTexts texts) {
  // Sharing the site by pointer keeps its descriptors open for as long as the closure exists.
  return core::host::blocking_result(
      std::move(blocking),
      [site = std::move(site), restore = std::move(restore), texts = std::move(texts)] {
        return restore_over(*site, restore, texts);
      },
      "restore the file");
}

// Takes the admission, then the file's lock, reads the file, has a worker read the repository's
// side and finally writes. The admission and the lock are locals of this coroutine, so they are
// held across all the awaits and released when it ends.
asio::awaitable<core::Status> restore_lines(fs::path worktree,
                                            std::shared_ptr<file_writes::FileWrites> writes,
                                            Restore restore, asio::any_io_executor blocking,
                                            worker::Asker asker) {
  if (!writes) co_return core::Error(std::string(kRestarting));
  std::optional<file_writes::Admitted> admitted = writes->admit();
  if (!admitted) co_return core::Error(std::string(kRestarting));
  // The same key a save of this file locks, so the two never overlap.
  const fs::path key = repository::canonical(worktree / restore.path);
  auto lock = co_await writes->lock(key);
  if (!lock) co_return core::Error(std::string(kRestarting));
  auto finding = site_on(blocking, worktree, restore);
  // The disk is read before the worker reads its texts. A change between the two makes them
  // differ, and restore_over then refuses the write.
  CO_TRY_AWAIT(RestoreSite found, std::move(finding));
  auto site = std::make_shared<RestoreSite>(std::move(found));
  // The repository's side is read in a worker; the file is written here, by the host alone.
  auto reading = worker::call<core::worktrees::FileTexts>(
      kRestoreTextsJob, RestoreAsked{worker::Bytes{worktree.string()}, restore.path}, asker);
  CO_TRY_AWAIT(core::worktrees::FileTexts texts, std::move(reading));
  auto restoring = restore_on(blocking, std::move(site), std::move(restore), std::move(texts));
  co_return co_await std::move(restoring);
}

} // namespace

// Compares one component at a time and only whole ones: "src/.GIT/config" is inside, while
// ".gitignore" and "a.git/b" are not. An empty path is not inside, and empty components from
// doubled slashes are passed over.
bool inside_git(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    // The size check comes first because std::equal reads as many characters of ".git" as the part
    // has. The cast is needed since tolower is undefined for negative values, which bytes above
    // 127 may be as plain char.
    if (part.size() == 4 && std::equal(part.begin(), part.end(), ".git", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// These are const and would be local to this file without the extern declarations in the header,
// which let the workers' table refer to them.
const worker::Job kIndexSideJob{"index-side", index_side_job};
const worker::Job kIndexPathsJob{"index-paths", index_paths_job};
const worker::Job kRestoreTextsJob{"restore-texts", restore_texts_job};

asio::awaitable<core::Status> write_one(fs::path worktree,
                                        std::shared_ptr<file_writes::FileWrites> writes,
                                        Write write, asio::any_io_executor blocking,
                                        worker::Asker asker) {
  // A staging carries a list and the other two writes a single path, so the branch is chosen at
  // compile time. One path inside .git refuses the whole staging, before git has run.
  const auto touches_git = [](const auto &w) {
    if constexpr (std::is_same_v<std::decay_t<decltype(w)>, Stage>) {
      return std::any_of(w.paths.begin(), w.paths.end(), [](const auto &p) { return inside_git(p); });
    } else {
      return inside_git(w.path);
    }
  };
  if (std::visit(touches_git, write)) co_return core::Error(std::string(kInsideGit));
  if (auto *edit = std::get_if<IndexText>(&write)) {
    auto done = co_await set_index_text(std::move(worktree), std::move(*edit), asker);
    co_return done;
  }
  if (auto *staging = std::get_if<Stage>(&write)) {
    auto done = co_await stage(std::move(worktree), std::move(*staging), asker);
    co_return done;
  }
  // Only a restore is left at this point, so std::get finds its type. It is also the one write
  // that uses `writes` and `blocking`.
  auto done =
      co_await restore_lines(std::move(worktree), std::move(writes),
                             std::move(std::get<Restore>(write)), std::move(blocking), asker);
  co_return done;
}

} // namespace terminal_host::worktrees::diff
