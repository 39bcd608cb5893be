#include "apps/server/terminal_host/process/tree.h"

#include <dirent.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/server/terminal_host/process/proc.h"

namespace terminal_host::process {

namespace {

// However large a tree, the search ends: each round stops every process it found.
constexpr int kMaxRounds = 64;
constexpr auto kStopWait = std::chrono::milliseconds(100);

// The state letter and parent of a process, from its stat line.
struct Stat {
  char state = '?';
  pid_t parent = 0;
};
std::optional<Stat> stat_of(pid_t pid) {
  const auto tail = proc_stat_tail(pid);
  if (!tail) return std::nullopt;
  const auto parts = fields(*tail);
  if (parts.size() < 2 || parts[0].empty()) return std::nullopt;
  Stat stat;
  stat.state = parts[0].front();
  const auto [end, ec] =
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), stat.parent);
  if (ec != std::errc()) return std::nullopt;
  return stat;
}

// Every process now in /proc whose parent is in `parents` and that is not in it itself.
std::vector<pid_t> children_of(const std::set<pid_t> &parents) {
  std::vector<pid_t> children;
  DIR *proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent *entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || parents.contains(pid)) continue;
    const auto stat = stat_of(pid);
    if (stat && parents.contains(stat->parent)) children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

// Until the process is stopped, has ended or is gone; a moment at most.
void wait_until_stopped(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kStopWait;
  for (;;) {
    const auto stat = stat_of(pid);
    if (!stat || stat->state == 'T' || stat->state == 't' || stat->state == 'Z' ||
        stat->state == 'X') {
      return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

} // namespace

void kill_process_tree(pid_t root) {
  if (root <= 0) return;
  std::set<pid_t> tree{root};
  std::vector<pid_t> found{root};
  for (int round = 0; round < kMaxRounds && !found.empty(); ++round) {
    for (pid_t pid : found) ::kill(pid, SIGSTOP);
    for (pid_t pid : found) wait_until_stopped(pid);
    found = children_of(tree);
    tree.insert(found.begin(), found.end());
  }
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
}

} // namespace terminal_host::process
