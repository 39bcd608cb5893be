/*
 * Compares two stored trees and gives each differing path a row with its status, blob ids and line
 * counts. files runs the library's tree diff, checks each blob's size from its header, then loads
 * both versions and counts lines until the budget is spent; later rows are listed without counts.
 * entry answers what one path is in one tree, with absence as an ordinary result. tree_id and
 * signature parse text: the first fails on bad input, the second leaves out the time.
 */
#include "apps/server/terminal_host/repository/commit.h"

#include <algorithm>
#include <charconv>

#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/repository/line_counts.h"
#include "apps/server/terminal_host/repository/sides.h"
#include "core/history/fit_line.h"
#include "core/text/fit_text.h"

namespace terminal_host::repository::commit {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFileBytes = 1048576;

// The id must be a tree's own; a commit's id fails the lookup instead of being followed to its
// tree.
core::Result<repository::Tree> tree_of(git_repository *repo, const git_oid &id) {
  git_tree *raw = nullptr;
  TRY(repository::check(git_tree_lookup(&raw, repo, &id)));
  return repository::Tree(raw);
}

// The diff gives mode 0 to a side where the path does not exist. kind_of_mode would turn 0 into
// Kind::commit and the row into a submodule, so absence is tested first.
Kind side_kind(const git_diff_file &file) {
  return file.mode == 0 ? Kind::absent : kind_of_mode(file.mode);
}

} // namespace

core::Result<Files> files(git_repository *repo, const Trees &trees, const CountBudget &budget) {
  repository::use_library();
  const auto started = Clock::now();
  const repository::Tree shown = TRY(tree_of(repo, trees.tree).context("read the commit's tree"));
  // Without a parent this stays empty, and the library takes a null tree as one with no entries,
  // so every file of a first commit is added.
  repository::Tree compared;
  if (trees.parent_tree) {
    compared = TRY(tree_of(repo, *trees.parent_tree).context("read the parent's tree"));
  }
  git_diff_options options;
  git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
  options.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_SKIP_BINARY_CHECK;
  git_diff *raw_diff = nullptr;
  TRY(repository::check(
          git_diff_tree_to_tree(&raw_diff, repo, compared.get(), shown.get(), &options))
          .context("compare the commit with its parent"));
  const repository::Diff diff(raw_diff);
  git_odb *raw_odb = nullptr;
  TRY(repository::check(git_repository_odb(&raw_odb, repo)).context("prepare to compare files"));
  const repository::Odb odb(raw_odb);

  Files out;
  Side old_side, new_side;
  std::size_t counted = 0;
  std::uint64_t bytes = 0;
  bool spent = false;
  const std::size_t deltas = git_diff_num_deltas(diff.get());
  for (std::size_t i = 0; i < deltas; ++i) {
    const git_diff_delta *delta = git_diff_get_delta(diff.get(), i);
    const Kind old_kind = side_kind(delta->old_file);
    const Kind new_kind = side_kind(delta->new_file);
    // Folders are passed over before the row limit is tested, so they use up none of it.
    if (old_kind == Kind::tree || new_kind == Kind::tree) continue;
    // The list is cut only when another row would follow, so exactly kMaxRows rows are still
    // complete. This return skips the sort below, leaving a cut list in the diff's order.
    if (out.rows.size() == kMaxRows) {
      out.partial = true;
      return out;
    }
    core::worktrees::WorktreeFile row;
    row.path = core::lossy_utf8(delta->new_file.path);
    row.status = change_status(old_kind, new_kind);
    // Both versions are committed, so nothing can be left unstaged, and the index and folder ids
    // are one and the same.
    row.staged = "all";
    if (old_kind != Kind::absent) row.head_id = repository::hex(delta->old_file.id);
    if (new_kind != Kind::absent)
      row.index_id = row.folder_id = repository::hex(delta->new_file.id);
    if (row.status == "submodule") {
      out.rows.push_back(std::move(row));
      continue;
    }
    // Once spent, it stays spent, so no later file is counted even if it is small. The byte test
    // comes before a file is read: the file that crosses the limit is counted whole and the next
    // one is not.
    spent = spent || counted >= budget.files || bytes > budget.bytes ||
            Clock::now() - started > budget.time;
    if (spent) {
      row.uncounted = true;
      out.rows.push_back(std::move(row));
      continue;
    }
    // An absent side has no object to look up and keeps size 0, so the other side alone decides
    // whether the row is too large.
    std::size_t sizes[2] = {0, 0};
    const git_diff_file *sides[2] = {&delta->old_file, &delta->new_file};
    for (int s = 0; s < 2; ++s) {
      if ((s == 0 ? old_kind : new_kind) == Kind::absent) continue;
      git_object_t type = GIT_OBJECT_INVALID;
      TRY(repository::check(git_odb_read_header(&sizes[s], &type, odb.get(), &sides[s]->id))
              .context("read a file's size"));
    }
    if (std::max(sizes[0], sizes[1]) > kFileBytes) {
      row.too_large = true;
      out.rows.push_back(std::move(row));
      continue;
    }
    // The sides are reused, so an added file's old side must be emptied here, or it would be
    // compared with the previous file's bytes.
    old_side.clear();
    new_side.clear();
    if (old_kind != Kind::absent) {
      TRY(old_side.load_object(repo, delta->old_file.id).context("read a file of the commit"));
    }
    if (new_kind != Kind::absent) {
      TRY(new_side.load_object(repo, delta->new_file.id).context("read a file of the commit"));
    }
    if (diff::is_binary(old_side.bytes()) || diff::is_binary(new_side.bytes()) ||
        marked_binary(repo, delta->new_file.path)) {
      row.binary = true;
    } else {
      const LineCounts counts = count_lines(old_side.bytes(), new_side.bytes());
      row.added = counts.added;
      row.removed = counts.removed;
    }
    out.rows.push_back(std::move(row));
    // Binary files count too, since their bytes were loaded; submodules, too large files and
    // uncounted rows do not get here.
    ++counted;
    bytes += sizes[0] + sizes[1];
  }
  // The order is that of the converted text. A stable sort keeps the diff's order for two paths
  // whose text came out equal.
  std::stable_sort(out.rows.begin(), out.rows.end(),
                   [](const auto &a, const auto &b) { return a.path < b.path; });
  return out;
}

core::Result<Entry> entry(git_repository *repo, std::string_view path,
                          const std::optional<git_oid> &tree_id) {
  if (!tree_id) return Entry{};
  // TRY returns from the lambda, not from entry, so whichever step fails gets the same context.
  auto lookup = [&]() -> core::Result<Entry> {
    const repository::Tree tree = TRY(tree_of(repo, *tree_id));
    git_tree_entry *raw = nullptr;
    // The library needs a terminated string, which a string_view does not promise.
    const std::string name(path);
    const int rc = git_tree_entry_bypath(&raw, tree.get(), name.c_str());
    if (rc == GIT_ENOTFOUND) {
      git_error_clear();
      return Entry{};
    }
    TRY(repository::check(rc));
    const repository::TreeEntry found(raw);
    return Entry{kind_of_mode(git_tree_entry_filemode_raw(found.get())), *git_tree_entry_id(found.get())};
  };
  return lookup().context("read a tree of the commit");
}

core::history::Signature signature(std::string_view name, std::string_view email,
                                   std::string_view time_field) {
  core::history::Signature out;
  out.name = core::history::fit_line(name, 128);
  out.email = core::history::fit_line(email, 256);
  const std::size_t space = time_field.find(' ');
  // Name and e-mail are already set, so a malformed time costs only the time and offset, which are
  // set together or not at all.
  if (space == std::string_view::npos) return out;
  const std::string_view seconds = time_field.substr(0, space);
  const std::string_view zone = time_field.substr(space + 1);
  std::int64_t when = 0;
  const auto parsed = std::from_chars(seconds.data(), seconds.data() + seconds.size(), when);
  const bool digits = zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
                      std::all_of(zone.begin() + 1, zone.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The number must reach the space: "12x" parses as 12 but stops early and is refused, as is a
  // value too large for 64 bits.
  if (parsed.ec != std::errc() || parsed.ptr != seconds.data() + seconds.size() || !digits) return out;
  const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  const int minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
  out.time = when;
  // For "100 -0330" the hours are 3 and the minutes 30, giving -(10800 + 1800) = -12600 seconds.
  out.offset = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return out;
}

core::Result<git_oid> tree_id(const std::string &hex) {
  git_oid id{};
  // The length is checked first because the library's parser also accepts a shorter prefix, which
  // would pass as a full id.
  if (hex.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, hex.data(), hex.size()) < 0) {
    git_error_clear();
    return core::Error("a repository job named a tree wrongly");
  }
  return id;
}

} // namespace terminal_host::repository::commit
