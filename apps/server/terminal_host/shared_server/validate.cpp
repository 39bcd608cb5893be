#include "apps/server/terminal_host/shared_server/validate.h"

#include <algorithm>
#include <functional>
#include <variant>

#include "apps/server/terminal_host/sessions/manager.h"
#include "core/history/checks.h"
#include "core/host/unicode_space.h"
#include "core/kamal/rules.h"
#include "core/terminal/selection.h"
#include "core/text/controls.h"
#include "core/workflow_sources/rules.h"
#include "core/worktrees/checks.h"

namespace terminal_host::shared_server {
namespace {

namespace command = core::shared::command;

constexpr std::size_t kMaxName = 128;
constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMaxChunk = 65536;

template <class... Commands> bool holds_any_of(const core::shared::ClientCommand &c) {
  return (std::holds_alternative<Commands>(c.value) || ...);
}

bool printable(std::string_view text) { return !core::has_control(text); }

bool full_path(std::string_view path) {
  return !path.empty() && path.size() <= kMaxPath && path.front() == '/' && printable(path);
}

bool full_commit(std::string_view id) { return core::worktrees::full_object_id(id); }

bool branch_name(std::string_view name) { return core::worktrees::valid_branch_name(name); }

// A full branch, remote-branch or tag ref name: the one rule every scope of a history obeys.
bool scope_ref(std::string_view ref) { return core::history::valid_scope_ref(ref); }

bool relative_path(std::string_view path) { return core::worktrees::valid_relative_path(path); }

bool bounded_printable(std::string_view text, std::size_t low, std::size_t high) {
  return text.size() >= low && text.size() <= high && printable(text);
}

// A command names its place by a folder text or by a terminal, never both.
core::Status place(const std::optional<std::uint64_t> &terminal, std::string_view folder,
                   std::string_view phrase) {
  if (terminal) {
    if (!folder.empty()) return core::make_error("{} a folder or a terminal, not both", phrase);
    return core::ok();
  }
  return validate_target(folder, phrase);
}

core::Status splice_bounded(const core::worktrees::LineSplice &splice) {
  if (splice.start > splice.end || splice.text.size() > 262144) {
    return core::make_error("a write replaces at most {} bytes of lines", 262144);
  }
  return core::ok();
}

core::Status refuse_unless(bool ok, std::string_view refusal) {
  if (!ok) return core::Error(std::string(refusal));
  return core::ok();
}

core::Status validate_search(const command::PagedSearch &search) {
  if (!bounded_printable(search.query, 0, 1024)) {
    return core::make_error("a folder search must be at most {} printable bytes", 1024);
  }
  if (search.skip > 100000 || search.limit > 5000) {
    return core::make_error("a folder search asks for at most {} rows", 5000);
  }
  return core::ok();
}

core::Status validate_commit(std::string_view worktree, std::string_view commit) {
  TRY(validate_target(worktree, "a commit is read in"));
  return refuse_unless(full_commit(commit), "a commit is named by its id, in full");
}

core::Status validate_inner_folder(std::string_view path) {
  return refuse_unless(path.empty() || relative_path(path),
                       "a folder is named by its path inside the Files block's folder");
}

} // namespace

core::Status validate_name(std::string_view name) {
  if (name.size() > kMaxName || core::host::trim_unicode_space(name).empty() || !printable(name)) {
    return core::Error("session name must contain 1–128 printable bytes");
  }
  return core::ok();
}

core::Status validate_size(const core::terminal::TerminalSize &size) {
  const auto within = [](unsigned v, unsigned low, unsigned high) { return v >= low && v <= high; };
  if (!within(size.cols, 2, 1000) || !within(size.rows, 2, 500) ||
      !within(size.cell_width, 1, 128) || !within(size.cell_height, 1, 128)) {
    return core::make_error("terminal size must be 2–{} columns and 2–{} rows, with cell "
                            "dimensions of 1–128 pixels",
                            1000, 500);
  }
  return core::ok();
}

core::Status validate_input(const core::terminal::InputEvent &event) {
  using namespace core::terminal;
  if (const auto *key = std::get_if<KeyInput>(&event)) {
    if (key->key.size() > kMaxKeyName) return core::Error("key name is too long");
    if (key->text && key->text->size() > kMaxKeyText) return core::Error("key text is too long");
  } else if (const auto *text = std::get_if<TextInput>(&event)) {
    if (text->text.size() > kMaxInputText) return core::Error("input exceeds 64 KiB");
    if (!printable(text->text)) return core::Error("text input contains control characters");
  } else if (const auto *paste = std::get_if<PasteInput>(&event)) {
    if (paste->text.size() > kMaxInputText) return core::Error("input exceeds 64 KiB");
  } else if (const auto *mouse = std::get_if<MouseInput>(&event)) {
    if (mouse->col > kMaxMouseCol || mouse->row > kMaxMouseRow) {
      return core::Error("mouse coordinates out of range");
    }
  } else if (const auto *scroll = std::get_if<ScrollInput>(&event)) {
    if (scroll->rows > kMaxScrollRows || scroll->rows < -kMaxScrollRows) {
      return core::Error("scroll request is too large");
    }
  } else if (std::holds_alternative<FindRequest>(event)) {
    return core::Error("a find is not sent to a host");
  }
  return core::ok();
}

core::Status validate_folder(std::string_view folder) {
  if (folder.empty() || folder.size() > kMaxPath || !printable(folder)) {
    return core::make_error("a folder must be 1–{} printable bytes", kMaxPath);
  }
  return core::ok();
}

core::Status validate_target(std::string_view path, std::string_view phrase) {
  if (!full_path(path)) {
    return core::make_error("{} a full path of at most {} printable bytes", phrase, kMaxPath);
  }
  return core::ok();
}

core::Status validate_command(const core::shared::ClientCommand &c) {
  using namespace command;
  if (const auto *start = std::get_if<StartExecution>(&c.value)) {
    return start->request.validate();
  } else if (const auto *view = std::get_if<IdentifyView>(&c.value)) {
    if (view->key.empty() || view->key.size() > kMaxName || !printable(view->key)) {
      return core::Error("invalid view key");
    }
  } else if (const auto *select = std::get_if<Select>(&c.value)) {
    return core::terminal::check_selection_event(select->event);
  } else if (const auto *resize = std::get_if<Resize>(&c.value)) {
    return validate_size(resize->size);
  } else if (const auto *resize = std::get_if<ResizeView>(&c.value)) {
    return validate_size(resize->size);
  } else if (const auto *create = std::get_if<Create>(&c.value)) {
    TRY(validate_size(create->size));
    if (create->name) TRY(validate_name(*create->name));
    if (create->cwd) TRY(validate_folder(*create->cwd));
    if (create->label) TRY(validate_name(*create->label));
    if (create->execution) TRY(sessions::validate_execution(create->execution->argv));
  } else if (const auto *create = std::get_if<CreateTerminal>(&c.value)) {
    TRY(validate_size(create->size));
    if (create->name) TRY(validate_name(*create->name));
    if (create->cwd) TRY(validate_folder(*create->cwd));
    if (create->command && create->execution) {
      return core::Error("provide either a startup command or command arguments");
    }
    if (create->execution) TRY(sessions::validate_execution(create->execution->argv));
  } else if (const auto *input = std::get_if<Input>(&c.value)) {
    return validate_input(input->event);
  } else if (const auto *rename = std::get_if<Rename>(&c.value)) {
    return validate_name(rename->name);
  } else if (const auto *rename = std::get_if<RenameSession>(&c.value)) {
    return validate_name(rename->name);
  } else if (const auto *folder = std::get_if<SetDefaultFolder>(&c.value)) {
    return validate_folder(folder->folder);
  } else if (holds_any_of<OpenTunnel>(c)) {
    return core::Error("a tunnel opens on a stream of its own");
  } else if (const auto *search = std::get_if<FindFolders>(&c.value)) {
    return validate_search(*search);
  } else if (const auto *search = std::get_if<FindPaths>(&c.value)) {
    return validate_search(*search);
  } else if (const auto *open = std::get_if<OpenPaths>(&c.value)) {
    return place(open->terminal, open->folder, "a list of paths is opened on");
  } else if (const auto *open = std::get_if<OpenWorkflowSources>(&c.value)) {
    if (open->terminal && !open->root.empty()) {
      return core::make_error("{} a folder or a terminal, not both",
                              "workflow sources are read from");
    }
    if (!open->terminal) return refuse_unless(full_path(open->root), "Invalid workflow source root.");
  } else if (const auto *read = std::get_if<ReadWorkflowSources>(&c.value)) {
    return refuse_unless(core::workflow_sources::valid_read(read->paths, read->revision),
                         "Invalid workflow source read.");
  } else if (const auto *watch = std::get_if<WatchWorkflowSources>(&c.value)) {
    std::vector<std::string_view> seen(watch->paths.begin(), watch->paths.end());
    std::sort(seen.begin(), seen.end());
    const bool once = std::adjacent_find(seen.begin(), seen.end()) == seen.end();
    const bool named = std::all_of(watch->paths.begin(), watch->paths.end(),
                                   [](const std::string &p) { return relative_path(p); });
    return refuse_unless(watch->paths.size() <= 256 && once && named,
                         "a workflow source watch names at most 256 sources, each once");
  } else if (const auto *open = std::get_if<OpenKamal>(&c.value)) {
    return place(open->terminal, open->root, "a Kamal project is found from");
  } else if (const auto *watch = std::get_if<WatchKamal>(&c.value)) {
    // Hosts, users, ports, keys and proxies reach ssh as its options: each is checked here.
    const bool servers = std::all_of(watch->servers.begin(), watch->servers.end(),
                                     [](const auto &s) { return core::kamal::is_valid(s); });
    return refuse_unless(watch->servers.size() <= 16 && servers,
                         "a Kamal block watches at most 16 servers, each a host ssh reads as one");
  } else if (const auto *logs = std::get_if<OpenKamalLogs>(&c.value)) {
    // Container names go unquoted into the remote shell's command line.
    const bool names = std::all_of(logs->containers.begin(), logs->containers.end(),
                                   [](const std::string &n) { return core::kamal::valid_name(n); });
    return refuse_unless(core::kamal::is_valid(logs->server) && !logs->containers.empty() &&
                             logs->containers.size() <= 16 && names && logs->tail <= 1000,
                         "a log stream follows 1–16 containers by name, at most 1000 lines back");
  } else if (const auto *run = std::get_if<RunKamal>(&c.value)) {
    return refuse_unless(full_path(run->root), "kamal runs in a project named by its full path");
  } else if (const auto *list = std::get_if<ListWorktrees>(&c.value)) {
    return place(list->terminal, list->folder, "a list is asked about");
  } else if (const auto *create = std::get_if<CreateWorktree>(&c.value)) {
    TRY(validate_folder(create->from));
    TRY(validate_folder(create->path));
    TRY(refuse_unless(branch_name(create->branch), "a new worktree's branch must be a name git takes"));
    if (create->start) {
      return refuse_unless(!create->existing && full_commit(*create->start),
                           "a new worktree starts at a full commit id, and only on a new branch");
    }
  } else if (const auto *change = std::get_if<SwitchWorktree>(&c.value)) {
    TRY(validate_folder(change->path));
    return refuse_unless(branch_name(change->branch), "a branch to switch to must be a name git takes");
  } else if (const auto *check = std::get_if<CheckRemoval>(&c.value)) {
    TRY(validate_target(check->from, "a delete is weighed in"));
    if (!check->path.empty()) return validate_target(check->path, "a delete is weighed for");
    return refuse_unless(check->branch && branch_name(*check->branch),
                         "a delete is weighed for a worktree, or a branch git takes");
  } else if (const auto *remove = std::get_if<RemoveWorktree>(&c.value)) {
    TRY(validate_target(remove->from, "a worktree is deleted from"));
    TRY(validate_target(remove->path, "a worktree to delete is"));
    if (remove->branch) {
      return refuse_unless(remove->branch->is_valid(),
                           "a branch deleted with its worktree is named with its full commit");
    }
  } else if (const auto *remove = std::get_if<DeleteBranch>(&c.value)) {
    TRY(validate_target(remove->from, "a branch is deleted from"));
    return refuse_unless(remove->branch.is_valid(),
                         "a branch to delete is named with its full commit");
  } else if (const auto *tag = std::get_if<CreateTag>(&c.value)) {
    TRY(validate_target(tag->from, "a tag is made from"));
    TRY(refuse_unless(bounded_printable(tag->name, 1, 256), "a tag is named"));
    return refuse_unless(full_commit(tag->commit), "a commit is tagged by its full id");
  } else if (const auto *open = std::get_if<OpenWorktreeDiff>(&c.value)) {
    return place(open->terminal, open->worktree, "a diff is opened on");
  } else if (const auto *read = std::get_if<ReadWorktreeTexts>(&c.value)) {
    TRY(refuse_unless(read->paths.size() <= 16, "texts are asked for at most 16 files at once"));
    return refuse_unless(std::all_of(read->paths.begin(), read->paths.end(), relative_path),
                         "a file is named by its path inside the worktree");
  } else if (const auto *set = std::get_if<SetWorktreeIndexText>(&c.value)) {
    TRY(refuse_unless(relative_path(set->path), "a file is named by its path inside the worktree"));
    if (set->expected) {
      TRY(refuse_unless(full_commit(*set->expected), "an index entry is named by its object id"));
    }
    if (set->splice) return splice_bounded(*set->splice);
  } else if (const auto *stage = std::get_if<StageWorktreeFiles>(&c.value)) {
    TRY(refuse_unless(!stage->paths.empty() && stage->paths.size() <= 5000,
                      "files are staged at most 5000 at once"));
    return refuse_unless(std::all_of(stage->paths.begin(), stage->paths.end(), relative_path),
                         "a file is named by its path inside the worktree");
  } else if (const auto *restore = std::get_if<RestoreWorktreeFile>(&c.value)) {
    TRY(refuse_unless(relative_path(restore->path),
                      "a file is named by its path inside the worktree"));
    TRY(refuse_unless(full_commit(restore->expected), "a file on disk is named by its object id"));
    return splice_bounded(restore->splice);
  } else if (const auto *open = std::get_if<OpenHistory>(&c.value)) {
    TRY(place(open->terminal, open->worktree, "a history is opened on"));
    const bool sorted = std::adjacent_find(open->scope.begin(), open->scope.end(),
                                           std::greater_equal<>()) == open->scope.end();
    return refuse_unless(open->scope.size() <= 64 && sorted &&
                             std::all_of(open->scope.begin(), open->scope.end(), scope_ref),
                         "a history is opened on branches, remote branches and tags, by full "
                         "name, sorted");
  } else if (const auto *find = std::get_if<FindHistory>(&c.value)) {
    return refuse_unless(bounded_printable(find->query, 0, 256),
                         "a find names part of a commit's id or a ref's name");
  } else if (const auto *read = std::get_if<ReadHistory>(&c.value)) {
    TRY(refuse_unless(read->count <= 200, "a history is read at most 200 rows at once"));
    return refuse_unless(read->anchor.size() <= 8 &&
                             std::all_of(read->anchor.begin(), read->anchor.end(), full_commit),
                         "a history's place is found by at most 8 commits, in full");
  } else if (const auto *read = std::get_if<ReadCommit>(&c.value)) {
    return validate_commit(read->worktree, read->commit);
  } else if (const auto *open = std::get_if<OpenCommitDiff>(&c.value)) {
    return validate_commit(open->worktree, open->commit);
  } else if (const auto *open = std::get_if<OpenBranchDiff>(&c.value)) {
    TRY(validate_target(open->worktree, "a branch is read in"));
    return refuse_unless(bounded_printable(open->branch, 1, 256), "a branch is named as git names it");
  } else if (const auto *open = std::get_if<OpenFiles>(&c.value)) {
    return place(open->terminal, open->folder, "a Files block is opened on");
  } else if (const auto *list = std::get_if<ListFolder>(&c.value)) {
    return validate_inner_folder(list->path);
  } else if (const auto *forget = std::get_if<ForgetFolder>(&c.value)) {
    return validate_inner_folder(forget->path);
  } else if (const auto *read = std::get_if<ReadFile>(&c.value)) {
    const bool ok = read->path.empty()
                        ? read->beside.empty() && read->assets.empty()
                        : read->beside.size() <= 7 && read->assets.size() <= 16 &&
                              relative_path(read->path) &&
                              std::all_of(read->beside.begin(), read->beside.end(), relative_path) &&
                              std::all_of(read->assets.begin(), read->assets.end(), relative_path);
    return refuse_unless(
        ok, "files and assets are named by bounded paths inside the Files block's folder");
  } else if (const auto *begin = std::get_if<BeginFileWrite>(&c.value)) {
    const bool revision =
        !begin->expected.empty() && begin->expected.size() <= 128 &&
        std::all_of(begin->expected.begin(), begin->expected.end(),
                    [](char ch) { return ch >= '!' && ch <= '~'; });
    return refuse_unless(relative_path(begin->path) && revision && begin->length <= 1048576,
                         "a save names a file inside the Files block's folder, its revision, and "
                         "a bounded length");
  } else if (const auto *chunk = std::get_if<FileWriteChunk>(&c.value)) {
    return refuse_unless(chunk->text.size() <= kMaxChunk && chunk->offset <= 1048576,
                         "a save's chunk is bounded");
  }
  return core::ok();
}

} // namespace terminal_host::shared_server
