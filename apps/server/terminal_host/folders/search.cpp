/*
 * Answers one folder request by turning its query into one of three sources of rows: the given
 * places, one directory's entries, or a breadth-first walk. search builds a Rows sink, picks the
 * source from the parsed query and the scope, and closes with finish. The sources ask has_room to
 * end early, which covers both a used-up limit and a closed connection, and they answer whether
 * more rows may remain. A stopped walk is the exception: it ends without finish, so no closing
 * event goes out.
 */
#include "apps/server/terminal_host/folders/search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <tuple>

#include "apps/server/terminal_host/folders/scan.h"
#include "apps/server/terminal_host/repository/place.h"
#include "core/folders/query.h"
#include "core/text/controls.h"
#include "core/text/fit_text.h"
#include "core/text/lowercase.h"

namespace terminal_host::folders {

namespace fs = std::filesystem;
namespace event = core::shared::event;
using core::folders::Closeness;
using core::folders::FolderQuery;
using core::shared::PathRow;
using SearchClock = std::chrono::steady_clock;

namespace {

// Shortest gap before a batch is sent, save for the closing event, which finish sends at once.
constexpr auto kBatchEvery = std::chrono::milliseconds(30);

// The rows of one request, sent in batches.
class Rows {
public:
  // Keeps a reference to emit, which must outlive this object. Whether base is set decides which
  // kind of event flush builds.
  Rows(const SearchRequest &request, std::optional<std::string> base, const Emit &emit)
      : emit_(emit), base_(std::move(base)), skip_(request.skip), limit_(request.limit),
        request_(request.request) {}

  bool has_room() const { return limit_ > 0 && open_; }
  bool open() const { return open_; }
  bool pending() const { return !rows_.empty(); }
  bool batch_due() const { return SearchClock::now() - sent_ >= kBatchEvery; }

  // Skipped rows do not use up the limit: with skip 2 and limit 3, the first two offers are
  // dropped, the next three kept and later ones ignored. Skipping counts offers, so pages line up
  // only if a source offers its rows in the same order each time.
  void offer(PathRow row) {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    if (!has_room()) return;
    --limit_;
    rows_.push_back(std::move(row));
    if (batch_due()) flush(false, false);
  }

  // With `done` set an event goes out even without rows, so that the request's end is marked;
  // otherwise an empty batch is dropped. Once emit_ has answered false, nothing is sent again.
  void flush(bool done, bool more) {
    if (!open_ || (!done && rows_.empty())) return;
    std::vector<PathRow> rows = std::move(rows_);
    rows_.clear();
    if (base_) {
      // Base "/work/" is cut to "/work", so "/work/src/a" becomes "src/a", while "/workshop/a"
      // stays absolute because the byte after the base is not "/". A base of "/" is cut to
      // nothing, and "/etc" becomes "etc".
      std::string_view base = *base_;
      while (base.ends_with('/')) base.remove_suffix(1);
      for (auto &row : rows) {
        if (row.path.size() > base.size() + 1 && row.path.starts_with(base) &&
            row.path[base.size()] == '/') {
          row.path.erase(0, base.size() + 1);
        }
      }
      open_ = emit_(event::Paths{request_, std::move(rows), done, more, false, false});
    } else {
      event::Folders folders;
      folders.request = request_;
      folders.done = done;
      folders.more = more;
      for (auto &row : rows) folders.folders.push_back({std::move(row.path), row.project});
      open_ = emit_(std::move(folders));
    }
    // Taken after emit_ returns, so time spent waiting there does not shorten the next gap.
    sent_ = SearchClock::now();
  }

  void finish(bool more) { flush(true, more); }

private:
  const Emit &emit_;
  std::optional<std::string> base_;
  std::vector<PathRow> rows_;
  SearchClock::time_point sent_ = SearchClock::now();
  std::uint32_t skip_;
  std::uint32_t limit_;
  std::uint32_t request_;
  bool open_ = true;
};

// Compares whole components, so "/home/ab" is not below "/home/a". Only the text is compared;
// links are not resolved.
bool below_or_at(const fs::path &path, const fs::path &top) {
  auto p = path.begin(), t = top.begin();
  for (; t != top.end(); ++t, ++p) {
    if (t->empty()) continue; // a trailing "/" of the top
    if (p == path.end() || *p != *t) return false;
  }
  return true;
}

// A. The places that are still folders, in rank order.
bool list_places(const Places &places, Rows &rows) {
  for (std::size_t i = 0; i < places.places.size(); ++i) {
    // Asked before each place, so true means that a place was left unexamined, not that it is
    // still a folder.
    if (!rows.has_room()) return true;
    const fs::path &place = places.places[i];
    if (!leads_to_folder(place) || !core::is_valid_utf8(place.native())) continue;
    rows.offer({place.native(), false, repository::holds_repository(place)});
  }
  return false;
}

// B. One folder's entries graded against the partial name.
bool list_folder(const FolderQuery::Path &query, const Scope &scope, Rows &rows) {
  const bool within = std::holds_alternative<Within>(scope);
  fs::path folder;
  if (!within) {
    // A folder finder takes absolute folders alone; "~/" and relative ones are resolved only
    // inside a path list.
    if (!query.folder.starts_with('/')) return false;
    folder = query.folder;
  } else {
    const auto &in = std::get<Within>(scope);
    if (query.folder.starts_with("~/")) {
      if (!in.home) return false;
      folder = fs::path(*in.home) / query.folder.substr(2);
    } else if (query.folder.starts_with('/')) {
      folder = query.folder;
    } else {
      folder = fs::path(in.folder) / query.folder;
    }
  }
  std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return false;

  using Graded = std::tuple<Closeness, std::string, std::string, bool>;
  std::vector<Graded> graded;
  while (const dirent *entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !core::is_valid_utf8(name)) continue;
    const auto match = core::folders::match_segment(query.partial, name);
    if (!match) continue;
    const fs::path path = folder / name;
    unsigned char type = entry->d_type;
    // Some file systems do not fill in d_type, so the type is then asked for, without following
    // links.
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    bool file;
    if (type == DT_DIR) {
      file = false;
    } else if (type == DT_LNK) {
      // A link counts as what it leads to; a dangling one is treated as a file.
      file = !leads_to_folder(path);
    } else if (type == DT_REG) {
      file = true;
    } else {
      continue;
    }
    if (file && !within) continue;
    if (within && core::has_control(name)) continue;
    graded.emplace_back(match->closeness, core::text::unicode_lowercase(name), path.native(), file);
  }
  // The tuple ranks by closeness, then by lowercase name; the path settles ties, so repeated
  // requests over an unchanged folder see one order.
  std::sort(graded.begin(), graded.end());
  for (std::size_t i = 0; i < graded.size(); ++i) {
    if (!rows.has_room()) return true;
    auto &[closeness, lower, path, file] = graded[i];
    // Must be worked out before path is moved into the row.
    const bool project = !file && repository::holds_repository(path);
    rows.offer({std::move(path), file, project});
  }
  return false;
}

void consider(const std::vector<std::string> &words, const fs::path &path, Rows &rows) {
  if (!core::is_valid_utf8(path.native())) return;
  if (!core::folders::match_words(words, path.native())) return;
  rows.offer({path.native(), false, repository::holds_repository(path)});
}

// C. The breadth-first walk; none when it was stopped (nothing more may be sent), else `more`.
std::optional<bool> walk(const std::vector<std::string> &words, const Places &places,
                         const std::atomic<bool> &stop, Rows &rows) {
  const bool dots = words.front().starts_with('.');
  const std::string &last = words.back();

  std::vector<fs::path> roots;
  auto take = [&roots](fs::path root) {
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
  };
  for (const auto &place : places.places) {
    // At most eight roots come from the places, and home is added after them whatever their
    // number. Places sharing a repository make a single root; a place outside one counts only when
    // it is under home.
    if (roots.size() >= kWalkRoots) break;
    if (auto repository = repository_of(place, places.home)) {
      take(*repository);
    } else if (places.home && below_or_at(place, *places.home)) {
      take(place);
    }
  }
  if (places.home) take(*places.home);

  std::deque<Pending> queue;
  std::set<fs::path> seen;
  for (const auto &root : roots) {
    struct stat st{};
    if (::lstat(root.c_str(), &st) != 0) continue;
    // Home is walked but is not itself offered as a row.
    if (!places.home || root != *places.home) consider(words, root, rows);
    // Holds the roots only. A root inside another, such as a project below home, is queued on its
    // own, so the walk passes it over on meeting it again. Other folders need no entry: links are
    // not entered, so each is reached through its one parent.
    seen.insert(root);
    queue.push_back(Pending{root, st.st_dev, nullptr, {}});
  }

  std::size_t read = 0;
  while (!queue.empty()) {
    if (stop.load()) return std::nullopt;
    if (!rows.has_room()) return true;
    if (read >= kWalkFoldersMost) return false;
    Pending folder = std::move(queue.front());
    queue.pop_front();
    auto scanned = scan(folder, places.home);
    if (!scanned) continue;
    ++read;
    // Counted before the exclusions below. A folder with more than 256 subfolders still has them
    // checked as matches, but none of them is entered.
    const std::size_t subfolders = std::count_if(
        scanned->entries.begin(), scanned->entries.end(),
        [](const ScanEntry &e) { return e.type == S_IFDIR; });
    for (const auto &entry : scanned->entries) {
      if (entry.type != S_IFDIR) continue;
      if (stop.load(std::memory_order_relaxed)) return std::nullopt;
      const std::string &name = entry.name;
      if (name == "node_modules" || name == "__pycache__") continue;
      if (name.starts_with('.') && !dots) continue;
      fs::path child = folder.path / name;
      if (scanned->rules && scanned->rules->ignores(child, true)) continue;
      if (seen.contains(child)) continue;
      std::string lower = name;
      for (char &c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      // The folder's own name must hold the last word, so a match does not pull in everything
      // below it: for "src app", "/src/app" can pass but "/src/app/lib" cannot. Only ASCII letters
      // are lowered for this test.
      if (lower.find(last) != std::string::npos) consider(words, child, rows);
      if (subfolders <= kWalkEnteredMost && !name.starts_with('.')) {
        queue.push_back(Pending{std::move(child), folder.device, scanned->rules, {}});
      }
    }
    // offer flushes only when a row arrives, so without this, waiting rows would be held back
    // through a long stretch with no match.
    if (rows.pending() && rows.batch_due()) rows.flush(false, false);
  }
  return false;
}

} // namespace

void search(const SearchRequest &request, const Scope &scope, const std::atomic<bool> &stop,
            const Emit &emit) {
  const Within *within = std::get_if<Within>(&scope);
  Rows rows(request, within ? std::optional<std::string>(within->folder) : std::nullopt, emit);
  // Answered with an empty closing event before the query is parsed or a folder read.
  if (request.limit == 0) {
    rows.finish(false);
    return;
  }
  const FolderQuery query =
      within ? FolderQuery::parse_within(request.query) : FolderQuery::parse(request.query);
  bool more = false;
  if (std::holds_alternative<FolderQuery::Empty>(query.value)) {
    // Inside a path list an empty query, like one of plain words, has no source and goes straight
    // to the closing event.
    if (const auto *places = std::get_if<Places>(&scope)) more = list_places(*places, rows);
  } else if (const auto *path = std::get_if<FolderQuery::Path>(&query.value)) {
    more = list_folder(*path, scope, rows);
  } else if (const auto *words = std::get_if<FolderQuery::Words>(&query.value)) {
    if (const auto *places = std::get_if<Places>(&scope)) {
      auto walked = walk(words->words, *places, stop, rows);
      if (!walked) return;
      more = *walked;
    }
  }
  rows.finish(more);
}

} // namespace terminal_host::folders
