/*
 * Reads every process's group and session from /proc into one sorted list, and shares the latest
 * list between callers. scan_sessions decides under a lock whether the last scan is recent enough
 * or a new one is needed; members then searches the returned scan without a lock, since it is
 * never changed once shared.
 */
#include "apps/server/terminal_host/sessions/session_scan.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>

#include "apps/server/terminal_host/process/proc.h"

namespace terminal_host::sessions {

namespace {

// The whole text must be a number that fits: "self", "12a" and, for an unsigned type, "-1" give
// none.
template <class T> std::optional<T> scanned_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool in_scan_order(const SessionMember &a, const SessionMember &b) {
  return a.session != b.session ? a.session < b.session : a.pid < b.pid;
}

struct LatestScan {
  std::mutex scanning; // held while a scan is made, and to read or replace `scan`
  std::shared_ptr<const SessionScan> scan;
};

// Never destroyed: terminal threads use it up to the process's end.
LatestScan &latest_scan() {
  static LatestScan *const shared = new LatestScan;
  return *shared;
}

} // namespace

SessionScan SessionScan::read() {
  SessionScan scan;
  // Taken before the directory is opened, so the scan never claims to be newer than what it read.
  scan.started_ = std::chrono::steady_clock::now();
  DIR *dir = ::opendir("/proc");
  if (dir == nullptr) return scan;
  while (const struct dirent *entry = ::readdir(dir)) {
    auto pid = scanned_number<std::uint32_t>(entry->d_name);
    if (!pid) continue;
    auto tail = process::proc_stat_tail(static_cast<pid_t>(*pid));
    // A process can end between the listing and this read; it is skipped and the scan goes on.
    if (!tail) continue;
    auto f = process::fields(*tail);
    if (f.size() < 4) continue;
    // A tail starting "S 1 500 400" gives group 500 and session 400.
    auto group = scanned_number<std::int32_t>(f[2]);
    auto session = scanned_number<std::int32_t>(f[3]);
    if (!group || !session) continue;
    scan.by_session_.push_back(
        {static_cast<pid_t>(*pid), *group, *session, f[0] == "Z" || f[0] == "X"});
  }
  ::closedir(dir);
  std::sort(scan.by_session_.begin(), scan.by_session_.end(), in_scan_order);
  return scan;
}

std::vector<SessionMember> SessionScan::members(pid_t sid, pid_t except) const {
  // Pid 0 sorts before any real member, so the search lands on the session's first entry. With
  // (session, pid) pairs (40,41), (50,50), (50,52), asking for 50 except 50 returns just 52.
  const auto first = std::lower_bound(by_session_.begin(), by_session_.end(),
                                      SessionMember{0, 0, sid, false}, in_scan_order);
  std::vector<SessionMember> found;
  for (auto it = first; it != by_session_.end() && it->session == sid; ++it) {
    if (it->pid != except) found.push_back(*it);
  }
  return found;
}

std::shared_ptr<const SessionScan> scan_sessions(SessionScan::Instant not_before) {
  LatestScan &shared = latest_scan();
  std::lock_guard lock(shared.scanning);
  // A scan started at 10 serves a caller asking for 8, but one asking for 12 causes a new read.
  // Replacing it leaves earlier callers' scans alive through their own pointers.
  if (!shared.scan || shared.scan->started() < not_before) {
    shared.scan = std::make_shared<const SessionScan>(SessionScan::read());
  }
  return shared.scan;
}

} // namespace terminal_host::sessions
