/*
 * Loads the stored visits through a bounded read, a parse and a filter, then counts and ranks
 * visits from memory. A counted visit changes the list and makes the text to save under `mutex_`,
 * then writes the file under `write_mutex_`, with a generation number tying the two steps
 * together. Ranking sorts a copy, so it holds the list's lock just while copying. A failed load or
 * save ends as a logged warning, and the list in memory stays in use.
 */
#include "apps/server/terminal_host/folders/recent_folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numeric>

#include "client/storage/atomic_write.h"
#include "core/error/result.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/storage/file_io.h"
#include "core/text/fit_text.h"

namespace terminal_host::folders {

namespace fs = std::filesystem;
namespace json = core::json;

// Members in this order; the reader also takes the array form.
bool read_json(json::Reader &r, Visit &v) {
  return r.read_struct("Visit", {json::field("path", v.path), json::field("rank", v.rank),
                                 json::field("last", v.last)});
}

void write_json(json::Writer &w, const Visit &v) {
  w.begin_object();
  w.field("path", v.path);
  w.field("rank", v.rank);
  w.field("last", v.last);
  w.end_object();
}

namespace {

const core::log::Target kRecentLog("terminal_host::folders");

// The file's outer object. `load` accepts version 1 alone, so a version left at its default of 0
// is refused.
struct RecentFile {
  std::uint16_t version = 0;
  std::vector<Visit> folders;
};

bool read_json(json::Reader &r, RecentFile &v) {
  return r.read_struct("RecentFolders",
                       {json::field("version", v.version), json::field("folders", v.folders)});
}

void write_json(json::Writer &w, const RecentFile &v) {
  w.begin_object();
  w.field("version", v.version);
  w.field("folders", v.folders);
  w.end_object();
}

std::uint64_t epoch_seconds(RecentFolders::Clock::time_point when) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // A time before 1970 gives a negative count, which the cast would turn into a huge number; it
  // becomes 0 instead.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The bounds are an hour, a day and a week in seconds, each exclusive: an age of 3599 weighs 4, an
// age of 3600 weighs 2.
double weight_by_age(std::uint64_t age) {
  if (age < 3600) return 4;
  if (age < 86400) return 2;
  if (age < 604800) return 0.5;
  return 0.25;
}

// Stable: equal scores keep their stored order. Scores compare by the IEEE total order.
void sort_by_frecency(std::vector<Visit> &visits, std::uint64_t now) {
  std::stable_sort(visits.begin(), visits.end(), [now](const Visit &a, const Visit &b) {
    const double sa = frecency(a, now), sb = frecency(b, now);
    // Asking for `greater` puts the highest score first. The total order is a valid sort order for
    // any doubles, which a plain `>` is not once a NaN appears.
    return std::strong_order(sa, sb) == std::strong_ordering::greater;
  });
}

// At most `limit` + 1 bytes of the file, so an oversized file is told apart without reading it.
core::Result<std::string> read_bounded(const fs::path &path, std::size_t limit) {
  storage::UniqueFd fd = TRY(storage::open_read_only(path));
  std::string bytes;
  char chunk[65536];
  // Goes on while the text is no longer than `limit`, so a file of exactly that size is read to
  // its end and accepted, while a longer one leaves more than `limit` bytes for `load` to refuse.
  while (bytes.size() <= limit) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return core::Error::from_errno(errno);
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

core::Result<std::vector<Visit>> load(const fs::path &file) {
  auto bytes = read_bounded(file, kRecentFoldersFileMost);
  if (!bytes.ok()) {
    // A missing file is the normal first start: it counts as success, so `open` logs nothing.
    if (bytes.error().system_error() == std::errc::no_such_file_or_directory) {
      return std::vector<Visit>{};
    }
    return std::move(bytes).error().context("read the recent folders");
  }
  if (bytes->size() > kRecentFoldersFileMost) {
    return core::Error("the recent folders file is too large");
  }
  auto parsed = json::parse<RecentFile>(*bytes);
  if (!parsed.ok()) return std::move(parsed).error().context("parse the recent folders");
  if (parsed->version != 1) {
    return core::Error(fmt::format("unsupported recent folders version {}", parsed->version));
  }
  std::vector<Visit> kept;
  for (auto &visit : parsed->folders) {
    // An infinite or NaN rank would spoil the sum of ranks in `visit_at` for good, since scaling
    // by 0.9 leaves it as it is. Such visits are dropped here, as are those with a rank of zero or
    // less.
    if (std::isfinite(visit.rank) && visit.rank > 0) kept.push_back(std::move(visit));
    if (kept.size() == kRecentFoldersMost) break;
  }
  return kept;
}

// Component by component: repeated and trailing "/" do not count.
bool same_folder(const fs::path &a, const fs::path &b) {
  // "/home/me/" and "/home//me" both give "/", "home", "me". Links and ".." are not resolved.
  std::vector<fs::path> x, y;
  for (const auto &part : a) if (!part.empty()) x.push_back(part);
  for (const auto &part : b) if (!part.empty()) y.push_back(part);
  return x == y;
}

} // namespace

double frecency(const Visit &visit, std::uint64_t now) {
  // After the clock is set back, `last` can lie ahead of `now`; the unsigned difference would wrap
  // to a huge age, so it counts as 0. A rank of 3 visited two hours ago scores 3 * 2 = 6 and beats
  // a rank of 10 from eight days ago, 10 * 0.25 = 2.5.
  const std::uint64_t age = visit.last > now ? 0 : now - visit.last;
  return visit.rank * weight_by_age(age);
}

RecentFolders::RecentFolders(std::optional<fs::path> file, std::optional<fs::path> home,
                             std::vector<Visit> visits)
    : file_(std::move(file)), home_(std::move(home)), visits_(std::move(visits)) {}

std::shared_ptr<RecentFolders> RecentFolders::open(std::optional<fs::path> file,
                                                   std::optional<fs::path> home) {
  std::vector<Visit> visits;
  if (file) {
    auto loaded = load(*file);
    if (loaded.ok()) {
      visits = std::move(*loaded);
    } else {
      kRecentLog.warn("Recent folders start over: {}", loaded.error().joined(": "));
    }
  }
  // Plain `new`, because `make_shared` cannot reach the private constructor.
  return std::shared_ptr<RecentFolders>(
      new RecentFolders(std::move(file), std::move(home), std::move(visits)));
}

void RecentFolders::visit_at(std::string_view folder, Clock::time_point when) {
  if (folder.empty() || folder.front() != '/' || !core::is_valid_utf8(folder)) return;
  if (home_ && same_folder(fs::path(folder), *home_)) return;
  const std::uint64_t now = epoch_seconds(when);
  std::unique_lock lock(mutex_);
  // Compares exact bytes, unlike the home check above: "/srv" and "/srv/" are two entries.
  auto same = [folder](const Visit &v) { return v.path == folder; };
  if (auto it = std::find_if(visits_.begin(), visits_.end(), same); it != visits_.end()) {
    const std::uint64_t age = it->last > now ? 0 : now - it->last;
    // The gap runs from the last counted visit, and a visit turned away here does not extend it:
    // of visits at 0, 30 and 60 seconds, the first and the last count.
    if (age < kRecentVisitGap) return;
  }

  // Aging keeps the sum of ranks bounded, so old favourites fade and rare folders vanish.
  double sum = 0;
  for (const auto &v : visits_) sum += v.rank;
  // The 1 stands for the visit about to be added. Aging turns a rank of 2 into 1.8, which stays,
  // and 1.1 into 0.99, which is erased.
  if (sum + 1 > kRecentRanksMost) {
    for (auto &v : visits_) v.rank *= 0.9;
    std::erase_if(visits_, [](const Visit &v) { return v.rank < 1; });
  }

  // Searched again because aging may have moved or erased the entry; an erased folder comes back
  // with rank 1.
  if (auto it = std::find_if(visits_.begin(), visits_.end(), same); it != visits_.end()) {
    it->rank += 1;
    it->last = now;
  } else {
    visits_.push_back(Visit{std::string(folder), 1, now});
  }
  if (visits_.size() > kRecentFoldersMost) {
    // Sorting puts the lowest score last for `resize` to cut, and leaves the stored order as score
    // order from here on.
    sort_by_frecency(visits_, now);
    visits_.resize(kRecentFoldersMost);
  }
  if (!file_) return;
  // Text and generation are made under the same hold of the lock, so a higher generation means a
  // later state of the list.
  auto text = text_to_save(now);
  const std::uint64_t generation = ++generation_;
  lock.unlock();
  // The write happens outside the list's lock so a ranking never waits for the disk; the
  // generation keeps an older text from landing after a newer one.
  std::lock_guard writing(write_mutex_);
  // If generation 5 is written before 4 gets here, 4 returns: the later text was made from a list
  // that already included its visit.
  if (generation <= written_generation_) return;
  written_generation_ = generation;
  if (!text) return;
  auto written = storage::atomic_write(*file_, *text);
  if (!written.ok()) {
    kRecentLog.warn("Save recent folders: {}", written.error().joined(": "));
  } else if (written->folder_sync_warning) {
    kRecentLog.warn("Save recent folders: {}", written->folder_sync_warning->joined(": "));
  }
}

// Leaves out the lowest-scored visits until the text fits the loader's limit; they leave the
// list in memory too, so memory and file agree.
std::optional<std::string> RecentFolders::text_to_save(std::uint64_t now) {
  RecentFile whole{1, visits_};
  auto text = json::to_string(whole);
  if (text.ok() && text->size() > kRecentFoldersFileMost) {
    std::vector<std::size_t> order(visits_.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return std::strong_order(frecency(visits_[a], now), frecency(visits_[b], now)) ==
             std::strong_ordering::greater;
    });
    // The empty list's text, then each element with its separating comma.
    std::size_t size = json::to_string(RecentFile{1, {}})->size();
    // Flags by stored position let the visits be chosen by score yet kept in stored order.
    std::vector<bool> keep(visits_.size(), false);
    for (std::size_t index : order) {
      const std::size_t element = json::to_string(visits_[index])->size() + 1;
      // Each element is counted with a comma, but n elements need only n - 1, so `size` is one too
      // high and the limit is raised by one. Elements of 100 and 200 bytes add 302 here and 301 in
      // the text.
      if (size + element > kRecentFoldersFileMost + 1) break;
      size += element;
      keep[index] = true;
    }
    std::vector<Visit> kept;
    for (std::size_t i = 0; i < visits_.size(); ++i) {
      if (keep[i]) kept.push_back(std::move(visits_[i]));
    }
    visits_ = std::move(kept);
    whole.folders = visits_;
    text = json::to_string(whole);
  }
  if (!text.ok()) {
    kRecentLog.warn("Save recent folders: {}", text.error().joined(": "));
    // With no text, `visit_at` skips the write and the file keeps its former content.
    return std::nullopt;
  }
  return std::move(*text);
}

std::vector<fs::path> RecentFolders::ranked(Clock::time_point when) const {
  const std::uint64_t now = epoch_seconds(when);
  std::vector<Visit> copy;
  {
    std::lock_guard lock(mutex_);
    copy = visits_;
  }
  sort_by_frecency(copy, now);
  std::vector<fs::path> paths;
  paths.reserve(copy.size());
  for (auto &v : copy) paths.emplace_back(std::move(v.path));
  return paths;
}

std::vector<Visit> RecentFolders::visits() const {
  // The copy is made under the lock, since `visit_at` may change the list at the same time.
  std::lock_guard lock(mutex_);
  return visits_;
}

} // namespace terminal_host::folders
