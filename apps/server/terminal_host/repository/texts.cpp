/*
 * Reads the texts of a file's sides, from HEAD, the index and the disk or from a commit and its
 * parent, and answers with a mark instead when they are binary or too large. The entry points for
 * a diff pack the paths into a request; a job opens the repository once, reads the paths in turn
 * and sends one answer for each. The asking side pairs answers with paths by position, so their
 * order is the only link between them. `head_bytes` stands apart: it reads files from HEAD's tree
 * directly, with no job.
 */
#include "apps/server/terminal_host/repository/texts.h"

#include <functional>

#include "apps/server/terminal_host/repository/place.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/sides.h"
#include "core/text/fit_text.h"

namespace terminal_host::repository {

namespace fs = std::filesystem;
using core::worktrees::FileTexts;

namespace {

// The flag goes alone: a marked answer carries no texts and no ids, even if some sides were
// already loaded.
FileTexts binary_mark() {
  FileTexts out;
  out.binary = true;
  return out;
}

FileTexts too_large_mark() {
  FileTexts out;
  out.too_large = true;
  return out;
}

// The text of a side's bytes; sets `lossy` when they were not UTF-8.
std::string text_of(std::string_view bytes, bool &lossy) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  // Set but never reset here, so one side that is not UTF-8 marks the whole answer.
  lossy = true;
  return core::lossy_utf8(bytes);
}

std::size_t texts_size(const FileTexts &t) {
  std::size_t total = 0;
  // Sides without a text are skipped; ids and field names are not counted.
  for (const auto *text : {&t.head, &t.index, &t.folder}) {
    if (*text) total += json_size(**text);
  }
  return total;
}

core::Result<std::size_t> object_size(git_odb *odb, const git_oid &id) {
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  // A failed lookup comes back as an error, never as a size of 0, which would pass the limit.
  TRY(repository::check(git_odb_read_header(&size, &type, odb, &id)));
  return size;
}

core::Result<repository::Odb> odb_of(git_repository *repo) {
  git_odb *raw = nullptr;
  TRY(repository::check(git_repository_odb(&raw, repo)));
  return repository::Odb(raw);
}

core::shared::event::WorktreeTexts event_of(std::uint32_t diff, const std::string &path,
                                    core::Result<FileTexts> read) {
  core::shared::event::WorktreeTexts event;
  event.diff = diff;
  event.path = path;
  if (read.ok()) {
    event.texts = std::move(*read);
  } else {
    event.error = for_a_person(read.error());
  }
  return event;
}

} // namespace

std::size_t json_size(std::string_view text) {
  std::size_t size = 0;
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // below, at 6 bytes each.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case '"':
    case '\\':
      size += 2;
      break;
    default:
      size += c < 0x20 ? 6 : 1;
    }
  }
  return size;
}

Reader::Reader(repository::Repository repo, WorktreeFolder folder, repository::Index index,
               std::optional<git_oid> head_tree)
    : repo_(std::move(repo)), folder_(std::move(folder)), index_(std::move(index)),
      head_tree_(head_tree) {}

core::Result<Reader> Reader::of(repository::Repository repo) {
  const char *workdir = git_repository_workdir(repo.get());
  if (workdir == nullptr) return core::Error("a bare repository has no files to compare");
  auto folder = WorktreeFolder::open(workdir);
  if (!folder) return core::Error("a bare repository has no files to compare");
  git_index *raw = nullptr;
  TRY(repository::check(git_repository_index(&raw, repo.get()))
          .context("read the worktree's index"));
  repository::Index index(raw);
  // With a force of 0 the library reads the index again only if its file has changed since it was
  // loaded.
  TRY(repository::check(git_index_read(index.get(), 0)).context("read the worktree's index"));
  std::optional<git_oid> head_tree;
  git_object *tree = nullptr;
  // Fails in a repository with no commit yet, among other cases. That is no error here:
  // `head_tree` stays empty, and the library's message is cleared so that no later report picks it
  // up.
  if (git_revparse_single(&tree, repo.get(), "HEAD^{tree}") == 0) {
    // The id points into the object, so it is copied before the object is freed.
    head_tree = *git_object_id(tree);
    git_object_free(tree);
  } else {
    git_error_clear();
  }
  return Reader(std::move(repo), std::move(*folder), std::move(index), head_tree);
}

// Looks up entries first, then sizes, then content, so a conflict, a submodule or a file over the
// limit ends the read before any side is loaded. An absent side has neither text nor id, which is
// how an added or deleted file shows.
core::Result<FileTexts> Reader::texts(std::string_view path) {
  git_repository *repo = repo_.get();
  const std::string name(path);
  // 1. HEAD.
  const commit::Entry head = TRY(commit::entry(repo, path, head_tree_).context("read HEAD's tree"));
  // 2. The index, stage 0; an "ours" entry alone means a conflict.
  std::optional<git_oid> index_id;
  std::uint32_t index_mode = 0;
  // The entry belongs to the index, so its id and mode are copied out. Without an entry the mode
  // stays 0, which does not match a submodule's.
  if (const git_index_entry *entry = git_index_get_bypath(index_.get(), name.c_str(), 0)) {
    index_id = entry->id;
    index_mode = entry->mode;
  } else if (git_index_get_bypath(index_.get(), name.c_str(), 2) != nullptr) {
    return core::Error("It is in conflict. Resolve the conflict to see its changes.");
  }
  // 3. The disk.
  const DiskEntry disk = folder_.look(path);
  // 4. Submodules.
  if (head.kind == Kind::commit || disk.kind == Kind::commit || index_mode == GIT_FILEMODE_COMMIT) {
    // One such side is enough: a file that was replaced by a submodule, or the reverse, is refused
    // too.
    return core::Error("A submodule's own files are not shown here.");
  }
  // 5. Sizes, from object headers and metadata: nothing over the limit is read.
  const repository::Odb odb = TRY(odb_of(repo).context("read a file's size"));
  std::size_t head_size = 0, index_size = 0;
  if (head.kind != Kind::absent) head_size = TRY(object_size(odb.get(), head.id).context("read a file's size"));
  if (index_id) index_size = TRY(object_size(odb.get(), *index_id).context("read a file's size"));
  // Each side is held to the limit by itself, and one of exactly `kSideLimit` bytes still passes.
  if (head_size > kSideLimit || index_size > kSideLimit ||
      (disk.kind != Kind::absent && disk.size > kSideLimit)) {
    return too_large_mark();
  }
  // 6-9. The two sides as git stores them.
  Side head_side, disk_side, index_side;
  if (head.kind != Kind::absent) {
    TRY(head_side.load_object(repo, head.id).context("read the file as HEAD has it"));
  }
  if (disk.kind != Kind::absent) {
    // The limit is given again because the file may have grown since `look` took its size.
    TRY(disk_side.load_disk(repo, folder_, path, disk.kind, kSideLimit).context("read the file on disk"));
  }
  // 10-12. Binary content on any side.
  if (marked_binary(repo, path)) return binary_mark();
  if (index_id) TRY(index_side.load_object(repo, *index_id).context("read the file as the index has it"));
  for (const Side *side : {&head_side, &index_side, &disk_side}) {
    if (side->present() && diff::is_binary(side->bytes())) return binary_mark();
  }
  // 13-16. Ids, flags and texts.
  FileTexts out;
  std::optional<git_oid> folder_id;
  if (disk_side.present()) {
    // Taken after conversion, so a file that differs from the index only in line endings git
    // converts gets the index's id.
    folder_id = TRY(blob_id(disk_side.bytes()).context("name the file on disk"));
  }
  if (head.kind != Kind::absent) out.head_id = repository::hex(head.id);
  if (index_id) out.index_id = repository::hex(*index_id);
  if (folder_id) out.folder_id = repository::hex(*folder_id);
  // Equal ids stand for equal bytes. The two flags are never both set: with all three sides alike
  // only `index_is_head` is, and with HEAD at A and both others at B only `index_is_folder` is.
  out.index_is_head = head.kind != Kind::absent && index_id && git_oid_equal(&head.id, &*index_id);
  out.index_is_folder = !out.index_is_head && index_id && folder_id && git_oid_equal(&*index_id, &*folder_id);
  if (head_side.present()) out.head = text_of(head_side.bytes(), out.lossy);
  if (disk_side.present()) out.folder = text_of(disk_side.bytes(), out.lossy);
  // The index's text is sent only when it differs from both others; otherwise the flags tell which
  // text to use for it.
  if (index_side.present() && !out.index_is_head && !out.index_is_folder) {
    out.index = text_of(index_side.bytes(), out.lossy);
  }
  // 17. The JSON size of the texts together.
  if (texts_size(out) > kTextsJsonLimit) return too_large_mark();
  return out;
}

// Answers in the same form as a worktree's read: the parent's file stands as `head`, the commit's
// as `folder`, and the index is declared equal to the folder. Only a NUL byte makes a file binary
// here; the repository's attributes are not asked.
core::Result<FileTexts> commit::texts(git_repository *repo, const Trees &trees, std::string_view path) {
  const Entry compared = TRY(entry(repo, path, trees.parent_tree));
  const Entry shown = TRY(entry(repo, path, trees.tree));
  // Only a path in neither tree is refused; one that is the same in both is still read.
  if (compared.kind == Kind::absent && shown.kind == Kind::absent) {
    return core::Error("The commit did not change that file.");
  }
  if (compared.kind == Kind::commit || shown.kind == Kind::commit) {
    return core::Error("A submodule's own files are not shown here.");
  }
  const repository::Odb odb = TRY(odb_of(repo).context("read a file's size"));
  std::size_t largest = 0;
  for (const Entry *side : {&compared, &shown}) {
    if (side->kind == Kind::absent) continue;
    const std::size_t size = TRY(object_size(odb.get(), side->id).context("read a file's size"));
    // The larger side decides, not the sum of the two.
    largest = std::max(largest, size);
  }
  if (largest > kSideLimit) return too_large_mark();
  Side old_side, new_side;
  if (compared.kind != Kind::absent) {
    TRY(old_side.load_object(repo, compared.id).context("read a file of the commit"));
  }
  if (shown.kind != Kind::absent) {
    TRY(new_side.load_object(repo, shown.id).context("read a file of the commit"));
  }
  if ((old_side.present() && diff::is_binary(old_side.bytes())) ||
      (new_side.present() && diff::is_binary(new_side.bytes()))) {
    return binary_mark();
  }
  FileTexts out;
  if (old_side.present()) out.head = text_of(old_side.bytes(), out.lossy);
  if (new_side.present()) out.folder = text_of(new_side.bytes(), out.lossy);
  if (texts_size(out) > kTextsJsonLimit) return too_large_mark();
  if (compared.kind != Kind::absent) out.head_id = repository::hex(compared.id);
  if (shown.kind != Kind::absent) out.index_id = out.folder_id = repository::hex(shown.id);
  out.index_is_folder = true;
  return out;
}

namespace {

// A worktree's or a commit's texts as a worker is asked for them: `commit` reads the two trees
// (ids in hex; no parent tree compares with the empty tree), else the worktree's three sides.
struct TextsRequest {
  worker::Bytes worktree;
  // Answers come in this order and do not repeat the path.
  std::vector<std::string> paths;
  bool commit = false;
  std::optional<std::string> tree;
  std::optional<std::string> parent_tree;
};

// `commit` may be missing because the writer leaves it out when false; the two must change
// together.
bool read_json(core::json::Reader &r, TextsRequest &out) {
  return r.read_struct("TextsRequest", {core::json::field("worktree", out.worktree),
                                        core::json::field("paths", out.paths),
                                        core::json::field("commit", out.commit).defaulted(),
                                        core::json::field("tree", out.tree),
                                        core::json::field("parent_tree", out.parent_tree)});
}

void write_json(core::json::Writer &w, const TextsRequest &v) {
  w.begin_object();
  w.field("worktree", v.worktree);
  w.field("paths", v.paths);
  w.field_if_true("commit", v.commit);
  w.field_if_some("tree", v.tree);
  w.field_if_some("parent_tree", v.parent_tree);
  w.end_object();
}

// One path's texts, or why they could not be read: a worker's line for each path in turn.
struct TextsRead {
  // `texts_job` sets one of the two and leaves the other out.
  std::optional<FileTexts> texts;
  std::optional<std::string> error;
};

bool read_json(core::json::Reader &r, TextsRead &out) {
  return r.read_struct(
      "TextsRead", {core::json::field("texts", out.texts), core::json::field("error", out.error)});
}

void write_json(core::json::Writer &w, const TextsRead &v) {
  w.begin_object();
  w.field_if_some("texts", v.texts);
  w.field_if_some("error", v.error);
  w.end_object();
}

core::Result<commit::Trees> trees_of(const TextsRequest &asked) {
  // Only the parent may be left out. An error from here is sent as the answer to each path, not as
  // the job's own failure.
  if (!asked.tree) return core::Error("a repository job named no tree");
  commit::Trees trees{TRY(commit::tree_id(*asked.tree)), std::nullopt};
  if (asked.parent_tree) trees.parent_tree = TRY(commit::tree_id(*asked.parent_tree));
  return trees;
}

// Sends each path's read in turn until the stop flag is seen; a worktree that cannot be read
// answers every path with its error.
void texts_job(std::string_view request, const std::atomic<bool> &stop, const worker::Send &send) {
  const auto asked = worker::request_of<TextsRequest>(request, send);
  if (!asked) return;
  // A false result makes both loops leave the job at once, without the closing `send_done`.
  const auto answer = [&](const core::Result<FileTexts> &read) {
    TextsRead line;
    if (read.ok())
      line.texts = *read;
    else
      line.error = for_a_person(read.error());
    return worker::send_more(send, line);
  };
  const fs::path worktree(asked->worktree.value);
  if (asked->commit) {
    const auto repo = open(worktree);
    const auto trees = trees_of(*asked);
    for (const auto &path : asked->paths) {
      // The flag is seen only between paths: a read already begun is finished and answered.
      if (stop.load()) break;
      if (!answer(!repo.ok()    ? core::Result<FileTexts>(repo.error())
                  : !trees.ok() ? core::Result<FileTexts>(trees.error())
                                : commit::texts(repo->get(), *trees, path)))
        return;
    }
  } else {
    // TRY returns from the function around it, and the job itself returns nothing, so opening runs
    // in a lambda that can return the error.
    auto reader = [&]() -> core::Result<Reader> {
      repository::Repository repo = TRY(open(worktree));
      return Reader::of(std::move(repo));
    }();
    for (const auto &path : asked->paths) {
      // With a failed reader there is no reading to stop, so the loop keeps sending the error even
      // when the flag is set.
      if (reader.ok() && stop.load()) break;
      if (!answer(reader.ok() ? reader->texts(path) : core::Result<FileTexts>(reader.error())))
        return;
    }
  }
  // Reached after a stop as well, so a stopped job still closes in order, only with fewer answers
  // than paths.
  worker::send_done(send, worker::Ended{});
}

// One event per path read by the job, in order; when the job could not be carried through (the
// worker died or was late), the paths it did not answer carry its error, unless the read was
// stopped.
boost::asio::awaitable<std::vector<core::shared::event::WorktreeTexts>>
texts_apart(std::uint32_t diff, TextsRequest asked, worker::Asker asker) {
  // `asked` is taken by value and so lives in the coroutine's frame along with `events`; the
  // references `more` captures to them hold across the co_await.
  std::vector<core::shared::event::WorktreeTexts> events;
  std::function<bool(TextsRead)> more = [&events, &asked, diff](TextsRead read) {
    // Refuses an answer beyond the last path, which also keeps the index into `paths` below in
    // range.
    if (events.size() >= asked.paths.size()) return false;
    core::shared::event::WorktreeTexts event;
    event.diff = diff;
    // The number of events so far is the index of the path now answered: with two events held,
    // this answer belongs to `paths[2]`.
    event.path = asked.paths[events.size()];
    if (read.texts) event.texts = std::move(*read.texts);
    event.error = std::move(read.error);
    events.push_back(std::move(event));
    return true;
  };
  auto reading = worker::call<worker::Ended, TextsRead>(kTextsJob, asked, asker, more);
  auto ended = co_await std::move(reading);
  // After a stop the list may be shorter than the paths, and the missing ones get no event.
  if (ended.ok() || (asker.stop != nullptr && asker.stop->load())) co_return events;
  const std::string why = for_a_person(ended.error());
  // Answers already received are kept: with 5 paths and 2 answers, the paths at 2, 3 and 4 get the
  // error.
  for (std::size_t i = events.size(); i < asked.paths.size(); ++i)
    events.push_back(event_of(diff, asked.paths[i], core::Error(why)));
  co_return events;
}

} // namespace

const worker::Job kTextsJob{"diff-texts", texts_job};

boost::asio::awaitable<std::vector<core::shared::event::WorktreeTexts>>
diff::texts(std::uint32_t diff, fs::path worktree, std::vector<std::string> paths,
            worker::Asker asker) {
  return texts_apart(diff, TextsRequest{{worktree.string()}, std::move(paths), false, {}, {}},
                     asker);
}

boost::asio::awaitable<std::vector<core::shared::event::WorktreeTexts>>
diff::commit_texts(std::uint32_t diff, fs::path worktree, commit::Trees trees,
                   std::vector<std::string> paths, worker::Asker asker) {
  // The ids travel as hex in the JSON request, and `trees_of` turns them back into ids in the job.
  TextsRequest asked{{worktree.string()}, std::move(paths), true, hex(trees.tree), std::nullopt};
  if (trees.parent_tree) asked.parent_tree = hex(*trees.parent_tree);
  return texts_apart(diff, std::move(asked), asker);
}

// All or nothing: one path that is missing from HEAD or is not a regular file there leaves the
// whole call without a result. The pairs keep the order of `paths` and name each path as it was
// given, relative to `folder`.
std::optional<std::vector<std::pair<std::string, std::string>>>
head_bytes(const fs::path &folder, const std::vector<std::string> &paths) {
  const auto root = holding_folder(folder);
  if (!root) return std::nullopt;
  auto repo = open(*root);
  if (!repo.ok()) return std::nullopt;
  const char *workdir = git_repository_workdir(repo->get());
  if (workdir == nullptr) return std::nullopt;
  // `lexically_relative` compares only the text of the paths, so links are resolved on both sides
  // first. For a checkout at "/r", the folder "/r/a" gives "a" and "/r" itself gives ".".
  const fs::path inside =
      repository::canonical(folder).lexically_relative(repository::canonical(workdir));
  // A leading ".." means the folder lies outside the checkout, so HEAD's tree cannot hold its
  // files.
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  git_object *raw = nullptr;
  if (git_revparse_single(&raw, repo->get(), "HEAD^{tree}") < 0) {
    git_error_clear();
    return std::nullopt;
  }
  // The cast holds because "^{tree}" makes the lookup yield a tree or fail.
  const repository::Tree tree(reinterpret_cast<git_tree *>(raw));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto &path : paths) {
    // At the top of the checkout the "." is left out, since a tree has no entry of that name.
    const fs::path full = inside == "." ? fs::path(path) : inside / path;
    git_tree_entry *found = nullptr;
    if (git_tree_entry_bypath(&found, tree.get(), full.generic_string().c_str()) < 0) {
      git_error_clear();
      return std::nullopt;
    }
    const repository::TreeEntry entry(found);
    // Compares the file type bits alone: 0100644 and 0100755 pass, while a link (0120000), a
    // folder (0040000) and a submodule (0160000) do not.
    if ((git_tree_entry_filemode_raw(entry.get()) & 0170000) != 0100000) return std::nullopt;
    Side side;
    if (!side.load_object(repo->get(), *git_tree_entry_id(entry.get())).ok()) {
      git_error_clear();
      return std::nullopt;
    }
    // Copied, because the view into the blob ends with `side` at the close of each round.
    out.emplace_back(path, std::string(side.bytes()));
  }
  return out;
}

} // namespace terminal_host::repository
