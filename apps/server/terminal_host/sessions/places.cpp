/*
 * Samples where terminals stand and which agent runs in them, and reports changes to the host. The
 * loop wakes for asked ids or a periodic tick, picks terminals through the host, samples them one
 * after another and then notifies the host at most once per kind of change. A sample reads the
 * folders first, since the saved folder, the git place and the suggestions all derive from the
 * shell's folder. Results are compared with the terminal's handle under a slot's own lock, so an
 * unchanged value reports nothing.
 */
#include "apps/server/terminal_host/sessions/places.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "apps/server/terminal_host/repository/place.h"
#include "apps/server/terminal_host/sessions/log.h"
#include "apps/server/terminal_host/sessions/process_table.h"
#include "test_switches.h"

namespace terminal_host::sessions {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Two absent folders count as the same place; one absent and one present do not, so losing or
// gaining a folder is a change.
bool same_place(const std::optional<fs::path> &a, const std::optional<fs::path> &b) {
  return a && b ? same_folder(*a, *b) : !a && !b;
}

// Compares and writes under one lock, and returns true only when the value was replaced. An equal
// value leaves the slot untouched.
template <class T, class Equal> bool store(Locked<T> &slot, T value, Equal equal) {
  std::lock_guard lock(slot.mutex);
  if (equal(slot.value, value)) return false;
  slot.value = std::move(value);
  return true;
}

// A lookup that was not supplied answers no, so callers need not check for it.
bool test(const std::function<bool(const fs::path &)> &lookup, const fs::path &folder) {
  return lookup && lookup(folder);
}

// A real folder not hidden: links are not followed, an unknown entry type is looked up.
bool plain_subfolder(const fs::directory_entry &entry) {
  if (entry.path().filename().native().starts_with('.')) return false;
  std::error_code ec;
  const fs::file_status status = entry.symlink_status(ec);
  return !ec && fs::is_directory(status);
}

// Without a repository root only the folder itself is tested. Otherwise the search climbs from the
// folder to the root, then tries the root's direct subfolders: for /r/a/b under root /r it tests
// /r/a/b, /r/a, /r and then the likes of /r/x.
bool workflow_code(const fs::path &folder, const PlaceLookups &lookups) {
  const std::optional<fs::path> root = repository::holding_folder(
      folder, {}, [&](const fs::path &at) { return test(lookups.holds_repository, at); });
  if (!root) return test(lookups.names_sdk, folder);
  for (fs::path at = folder;; at = at.parent_path()) {
    if (test(lookups.names_sdk, at)) return true;
    // The second test ends the climb at the top of the file system, where a path is its own
    // parent, should the root never compare equal on the way up.
    if (at == *root || at == at.parent_path()) break;
  }
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  std::size_t seen = 0;
  // The limit counts each entry read, files and hidden folders included, which bounds the work in
  // a huge folder. A read error ends the search as not found.
  for (; !ec && it != fs::directory_iterator() && seen < kWorkflowEntries; it.increment(ec)) {
    ++seen;
    if (plain_subfolder(*it) && test(lookups.names_sdk, it->path())) return true;
  }
  return false;
}

using SampleHook =
    std::function<void(PlaceSampleStage, const std::optional<std::filesystem::path> &)>;

#if CALLOVERDINE_TEST_SWITCHES
std::mutex sample_hook_mutex;
SampleHook sample_hook;

// The hook is copied under the lock and called outside it, so a hook that blocks the sampler does
// not also block whoever sets another hook.
void run_sample_hook(PlaceSampleStage stage, const std::optional<fs::path> &shell) {
  SampleHook hook;
  {
    std::lock_guard lock(sample_hook_mutex);
    hook = sample_hook;
  }
  if (hook) hook(stage, shell);
}
#endif

} // namespace

void set_place_sample_hook(SampleHook hook) {
#if CALLOVERDINE_TEST_SWITCHES
  std::lock_guard lock(sample_hook_mutex);
  sample_hook = std::move(hook);
#else
  (void)hook;
#endif
}

bool place_sample_hook_honoured() { return CALLOVERDINE_TEST_SWITCHES != 0; }

std::vector<std::string> suggestion_names(const fs::path &folder, const PlaceLookups &lookups) {
  std::vector<std::string> names;
  if (test(lookups.terraform_project, folder)) names.emplace_back("terraform");
  if (test(lookups.kamal_project, folder)) names.emplace_back("kamal");
  if (workflow_code(folder, lookups)) names.emplace_back("workflows");
  return names;
}

PlaceChanges sample_places(SessionTask &task, const PlaceLookups &lookups, PlaceHost &host) {
  PlaceChanges changes;
  auto [program, shell] = task.places();
#if CALLOVERDINE_TEST_SWITCHES
  run_sample_hook(PlaceSampleStage::Read, shell);
  struct Done {
    // Runs when sample_places returns, after the last store, whichever branches were taken.
    ~Done() { run_sample_hook(PlaceSampleStage::Done, std::nullopt); }
  } done;
#endif

  // The program's folder is shown only where it differs from the shell's.
  if (program && shell && same_folder(*program, *shell)) program.reset();
  changes.summary |= store(task.folder, std::move(program), same_place);

  std::optional<core::shared::AgentTurn> agent;
  std::optional<std::string> session;
  // With no foreground process, or a cached agent that belongs to another pid, both values stay
  // empty, and the store below clears an agent shown earlier.
  if (const std::uint32_t pid = task.shared()->foreground_pid.load(); pid != 0) {
    std::lock_guard lock(task.claude.mutex);
    if (const auto &cached = task.claude.value.cached(); cached && cached->pid == pid) {
      agent = cached->turn;
      // The turn is shown in any case, but the conversation is saved only when its working folder
      // is known too.
      if (cached->session_id && cached->cwd) session = cached->session_id;
    }
  }
  if (session) {
    if (auto saved = host.record_agent_session(task.id(), *session); !saved.ok()) {
      kLog.error("save terminal agent's conversation session_id={} error={}", task.id(),
                 saved.error().report());
    }
  }
  changes.summary |= store(task.agent, std::move(agent), std::equal_to<>());
  changes.folder = store(task.shell_folder, shell, same_place);
  // A shell folder that became unreadable still counts as a change, but the saved record keeps the
  // last known one.
  if (changes.folder && shell) {
    if (auto saved = host.record_shell_folder(task.id(), *shell); !saved.ok()) {
      kLog.error("save terminal's folder session_id={} error={}", task.id(),
                 saved.error().report());
    }
  }

  std::optional<core::shared::GitPlace> git;
  if (shell && lookups.git_place) git = lookups.git_place(*shell);
  changes.summary |= store(task.git, std::move(git), std::equal_to<>());

  // Worked out without the lock, which readers of the catalog take: only storing takes it.
  bool fresh = false;
  {
    std::lock_guard lock(task.suggestions.mutex);
    // Suggestions are worked out again only when the shell's folder differs from the one they were
    // made for; until then the stored names stand.
    fresh = !same_place(task.suggestions.value.folder, shell);
  }
  if (fresh) {
    Suggestions next{shell ? suggestion_names(*shell, lookups) : std::vector<std::string>{}, shell};
    std::lock_guard lock(task.suggestions.mutex);
    changes.summary |= task.suggestions.value.names != next.names;
    task.suggestions.value = std::move(next);
  }
  return changes;
}

void sample_git_places(std::weak_ptr<PlaceHost> host,
                       core::async::QueueReceiver<std::uint64_t> asks,
                       std::chrono::milliseconds period, PlaceLookups lookups) {
  auto deadline = Clock::now() + period;
  std::uint64_t tick = 0;
  for (;;) {
    const auto now = Clock::now();
    // Waits no longer than the next tick; a deadline already passed gives a zero wait, so only an
    // ask that is already queued is taken.
    std::optional<std::uint64_t> asked =
        asks.blocking_recv_for(deadline > now ? deadline - now : Clock::duration::zero());
    std::vector<std::uint64_t> ids;
    if (asked) {
      ids.push_back(*asked);
      while (auto more = asks.try_recv()) ids.push_back(*more);
      // The binary search below needs sorted ids; dropping duplicates makes several asks for one
      // terminal cost one sample.
      std::sort(ids.begin(), ids.end());
      // An empty result before the deadline cannot be a timeout, so it means the channel is
      // closed. If it closes just as the deadline passes, one more tick runs and the next wait
      // finds out.
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    } else if (Clock::now() < deadline) {
      return; // every sender is gone
    } else {
      deadline = Clock::now() + period;
      ++tick;
    }

    std::vector<std::weak_ptr<SessionTask>> picked;
    {
      auto manager = host.lock();
      if (!manager || manager->closing()) return;
      // An asked pass neither moves the deadline nor counts as a tick. With 30 parked ticks and a
      // period of one second, parked terminals are read at ticks 30, 60 and so on, while an ask
      // reaches a parked terminal at once.
      const bool every = !asked && tick % kParkedTicks == 0;
      picked = manager->pick([&](const SessionTask &task) {
        if (asked) return std::binary_search(ids.begin(), ids.end(), task.id());
        return every || !task.shared()->parked.load();
      });
    }
    PlaceChanges pass;
    for (auto &weak : picked) {
      // Strong references are taken per terminal and dropped after its sample, so a long pass does
      // not keep closed terminals or the host alive.
      auto task = weak.lock();
      auto manager = host.lock();
      if (!task || !manager) continue;
      const PlaceChanges changes = sample_places(*task, lookups, *manager);
      pass.summary |= changes.summary;
      pass.folder |= changes.folder;
    }
    if (pass.summary || pass.folder) {
      if (auto manager = host.lock()) {
        if (pass.folder) manager->folders_changed();
        if (pass.summary) manager->refresh_catalog();
      }
    }
  }
}

void start_place_sampling(std::weak_ptr<PlaceHost> host,
                          core::async::QueueReceiver<std::uint64_t> asks, PlaceLookups lookups,
                          std::chrono::milliseconds period) {
  try {
    // The thread owns its channel end and lookups but holds the host weakly, so being detached
    // does not prolong the host's life.
    std::thread([host = std::move(host), asks = std::move(asks), lookups = std::move(lookups),
                 period]() mutable {
      ::pthread_setname_np(::pthread_self(), "git-places");
      sample_git_places(std::move(host), std::move(asks), period, std::move(lookups));
    }).detach();
  } catch (const std::system_error &e) {
    kLog.warn("start reading terminals' places in git error={}", e.what());
  }
}

} // namespace terminal_host::sessions
