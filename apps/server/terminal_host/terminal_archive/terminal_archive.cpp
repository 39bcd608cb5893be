/*
 * Keeps finished terminal snapshots as JSON files and holds their folder to a byte budget. A save
 * encodes the snapshot, reserves its size in an in-memory tally under the mutex, evicting older
 * files if needed, and then writes the file with the mutex released. The tally is built from a
 * folder scan when it is missing, and a failed write throws it away. Reading works straight from
 * the file and checks what it parsed, while removal deletes the file and corrects the tally if
 * there is one.
 */
#include "apps/server/terminal_host/terminal_archive/terminal_archive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>

#include "client/storage/atomic_write.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/terminal/terminal_json.h"

namespace terminal_host::terminal_archive {

namespace fs = std::filesystem;
using core::terminal::TerminalSnapshot;

namespace {

const core::log::Target kLog("terminal_host::terminal_archive");

constexpr std::string_view kBudgetMessage =
    "retained terminal history exceeds its 512 MiB workspace limit";
constexpr std::string_view kTooLarge = "terminal history exceeds its archive limit";

// Stops at UINT64_MAX instead of wrapping, since a sum that wrapped to a small number would pass
// the budget check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The terminal a file name stands for: its stem (up to the last dot) as a decimal number.
std::optional<std::uint64_t> terminal_of(const std::string &name) {
  std::string_view stem = name;
  const auto dot = stem.rfind('.');
  // "7.json" leaves "7". A dot in first place starts no extension, so ".json" stays whole and
  // fails as a number.
  if (dot != std::string_view::npos && dot != 0 && stem != "..") stem = stem.substr(0, dot);
  if (!stem.empty() && stem.front() == '+') stem.remove_prefix(1);
  if (stem.empty()) return std::nullopt;
  std::uint64_t id = 0;
  // The number must use up the whole stem: "7a.json" and "7.json.bak" name no terminal, nor does a
  // value past 64 bits.
  const auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), id);
  if (ec != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
  return id;
}

// A temporary file of this archive's own durable writes (".{id}.json-{pid}.tmp"): its writer's
// process id. Nothing else is one, however it is named: only these are ever removed.
std::optional<pid_t> temporary_writer(const std::string &name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view body(name.data() + 1, name.size() - 1 - kSuffix.size());
  // For ".7.json-1234.tmp" the body is "7.json-1234"; the last dash splits it into the target
  // "7.json" and the writer 1234.
  const auto dash = body.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(body.data() + dash + 1, body.data() + body.size(), pid);
  if (ec != std::errc() || end != body.data() + body.size() || pid <= 0) return std::nullopt;
  const std::string target(body.substr(0, dash));
  if (!target.ends_with(".json") || !terminal_of(target)) return std::nullopt;
  return pid;
}

// Signal 0 sends nothing and just tests for the process; EPERM means that it exists but belongs to
// another user.
bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::int64_t now_stamp() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

} // namespace

TerminalArchive::TerminalArchive(const std::optional<fs::path> &workspace_path,
                                 const std::string &workspace_id, ArchiveLimits limits)
    : limits_(limits) {
  // "workspace.json" has no parent path and "/" has no relative part; both leave root_ unset,
  // which save, read, exists and remove test before they build a path.
  if (!workspace_path || !workspace_path->has_parent_path() ||
      !workspace_path->has_relative_path()) {
    return;
  }
  root_ = workspace_path->parent_path() / "terminal-archives" / workspace_id;
}

fs::path TerminalArchive::file_of(std::uint64_t id) const {
  return *root_ / (std::to_string(id) + ".json");
}

core::Result<TerminalArchive::Retained> TerminalArchive::count() const {
  std::error_code ec;
  fs::create_directories(*root_, ec);
  if (ec) return core::Error::from_error_code(ec).context("create terminal archive directory");
  // Done even for a folder that already existed, whose mode create_directories leaves as it was;
  // 0700 keeps other users out.
  if (::chmod(root_->c_str(), 0700) != 0) return core::Error::from_errno(errno);

  Retained retained;
  fs::directory_iterator it(*root_, ec);
  if (ec) return core::Error::from_error_code(ec).context("count retained terminal history");
  std::int64_t newest = 0;
  // A failed increment turns the iterator into the end one, so the error is looked at after the
  // loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    // Interrupted writes of another process leave their temporary file behind: it is removed
    // and never counted. One of this process may be in flight; it is left alone.
    if (const auto writer = temporary_writer(name)) {
      if (*writer != ::getpid() && !process_alive(*writer)) {
        std::error_code ignored;
        fs::remove(path, ignored);
      }
      continue;
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue; // removed meanwhile
      return core::Error::from_errno(errno).context("count retained terminal history");
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Stray files weigh on the total but get no entry below, so make_room cannot evict them.
    retained.total = saturating_add(retained.total, size);
    if (const auto id = terminal_of(name)) {
      const std::int64_t stamp =
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      retained.entries[*id] = Entry{size, stamp};
      newest = std::max(newest, stamp);
    }
  }
  if (ec) return core::Error::from_error_code(ec).context("count retained terminal history");
  // The counter starts above the newest file time even if that lies in the future, so the next
  // save ranks as the newest.
  retained.next_stamp = std::max(newest + 1, now_stamp());
  return retained;
}

// Changes the tally and the folder together, so the mutex must be held. The old copy of keep is
// about to be replaced and does not count. In MiB, with a limit of 512, a total of 500, an old
// copy of 30 and 60 needed, the base is 470 and 530 does not fit; evicting a history of 20 lowers
// the base to 450, and 510 fits.
core::Status TerminalArchive::make_room(Retained &retained, std::uint64_t keep,
                                        std::uint64_t needed) {
  for (;;) {
    const auto old = retained.entries.find(keep);
    const std::uint64_t base =
        retained.total - std::min(retained.total, old == retained.entries.end() ? 0 : old->second.size);
    if (saturating_add(base, needed) <= limits_.total) return core::ok();

    auto oldest = retained.entries.end();
    for (auto it = retained.entries.begin(); it != retained.entries.end(); ++it) {
      if (it->first == keep) continue;
      // Strictly smaller, so of equal stamps the lower terminal number goes first.
      if (oldest == retained.entries.end() || it->second.stamp < oldest->second.stamp) oldest = it;
    }
    if (oldest == retained.entries.end()) return core::Error(std::string(kBudgetMessage));

    std::error_code ec;
    fs::remove(file_of(oldest->first), ec);
    if (ec) {
      return core::Error::from_error_code(ec).context(
          fmt::format("evict the history of terminal {}", oldest->first));
    }
    kLog.info("terminal history evicted to keep the archive within its budget session_id={} "
              "bytes={}",
              oldest->first, oldest->second.size);
    retained.total -= std::min(retained.total, oldest->second.size);
    retained.entries.erase(oldest);
  }
}

core::Status TerminalArchive::save(const TerminalSnapshot &snapshot) {
  if (!root_) return core::ok();
  if (!snapshot.exited) return core::Error("only finished terminal history can be archived");
  auto encoded = core::json::to_string(snapshot);
  if (!encoded.ok()) {
    return std::move(encoded).error().context("serialize finished terminal history");
  }
  const std::uint64_t length = encoded->size();
  if (length > limits_.file) return core::Error(std::string(kTooLarge));
  const std::uint64_t id = snapshot.session_id;

  {
    std::lock_guard lock(mutex_);
    if (!retained_) retained_ = TRY(count());
    TRY(make_room(*retained_, id, length));
    // A first save creates an entry of size 0, so the same subtraction serves new and replaced
    // histories.
    Entry &entry = retained_->entries[id];
    retained_->total = saturating_add(retained_->total - std::min(retained_->total, entry.size), length);
    entry.size = length;
    // A counter rather than the clock, so a later save ranks newer even when the clock is set
    // back.
    entry.stamp = retained_->next_stamp++;
  }

  // The mutex is free during the slow write; the space is already reserved, so other saves see it
  // as taken.
  auto written = storage::atomic_write(file_of(id), *encoded);
  if (!written.ok()) {
    // The tally already holds the new length, which the disk may not, so it can no longer be
    // relied on.
    std::lock_guard lock(mutex_);
    retained_.reset(); // counted again at the next save
    return std::move(written).error().context("save finished terminal history");
  }
  if (written->folder_sync_warning) {
    kLog.warn("terminal history saved but its folder was not flushed session_id={} error={}", id,
              written->folder_sync_warning->joined());
  }
  return core::ok();
}

// Takes no lock: it uses root_ and limits_, which do not change after construction, and leaves the
// tally alone.
core::Result<TerminalSnapshot> TerminalArchive::read(std::uint64_t id) const {
  if (!root_) return core::Error("terminal history was not saved");
  const fs::path path = file_of(id);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error::from_errno(errno).context("terminal history is unavailable");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    return core::Error::from_errno(errno).context("terminal history is unavailable");
  }
  if (static_cast<std::uint64_t>(st.st_size) > limits_.file) {
    return core::Error(std::string(kTooLarge));
  }
  std::string text;
  // The spare byte lets the end show without growing: a 100-byte file gets 101 bytes, one read
  // fills 100 and the next returns 0. If the file grew meanwhile, the full 101 becomes 203, and so
  // on up to the bound below.
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  // One byte past the limit tells a file that grew since it was measured.
  const std::size_t most = static_cast<std::size_t>(limits_.file) + 1;
  for (;;) {
    if (filled == text.size()) {
      if (text.size() >= most) break;
      text.resize(std::min(most, text.size() * 2 + 1));
    }
    const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::from_errno(errno).context("terminal history is unavailable");
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  if (filled > limits_.file) return core::Error(std::string(kTooLarge));

  auto snapshot = core::json::parse<TerminalSnapshot>(text);
  if (!snapshot.ok()) return std::move(snapshot).error().context("terminal history is corrupt");
  // A file 7.json that holds session 9 is refused, as is a snapshot of a terminal that had not
  // exited.
  if (snapshot->session_id != id || !snapshot->exited) {
    return core::Error("terminal history has the wrong identity or state");
  }
  // The cut's offsets index the checkpoint text when the history is shown again: they must be
  // in order, inside the text and on character boundaries.
  if (snapshot->history_cut &&
      (!snapshot->checkpoint || !snapshot->history_cut->fits(*snapshot->checkpoint))) {
    return core::Error("terminal history has an invalid history cut")
        .context("terminal history is corrupt");
  }
  return std::move(*snapshot);
}

bool TerminalArchive::exists(std::uint64_t id) const {
  if (!root_) return false;
  struct stat st{};
  return ::stat(file_of(id).c_str(), &st) == 0;
}

core::Status TerminalArchive::remove(std::uint64_t id) {
  if (!root_) return core::ok();
  std::optional<core::Error> failed;
  // A file that is already gone counts as removed, so repeating the call succeeds.
  if (::unlink(file_of(id).c_str()) != 0 && errno != ENOENT) {
    failed = core::Error::from_errno(errno).context("remove closed terminal history");
  }
  {
    std::lock_guard lock(mutex_);
    // Without a tally there is nothing to correct, as the next save counts the folder afresh.
    if (retained_) {
      if (auto it = retained_->entries.find(id); it != retained_->entries.end()) {
        retained_->total -= std::min(retained_->total, it->second.size);
        retained_->entries.erase(it);
      }
    }
  }
  if (failed) return std::move(*failed);
  return core::ok();
}

} // namespace terminal_host::terminal_archive
