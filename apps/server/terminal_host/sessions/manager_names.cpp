// Names of sessions and terminals, start folders and a new terminal's startup gate.

#include <sys/stat.h>

#include <set>

#include "apps/server/terminal_host/sessions/manager_inner.h"
#include "core/host/unicode_space.h"
#include "core/text/controls.h"
#include "core/text/fit_text.h"

namespace terminal_host::sessions {

namespace {

// Checks names, commands and view keys, draws unused session names, and works out where a terminal
// starts. The start folder is the saved default while that is still a directory, otherwise the
// configured one, and default_cwd falls back to HOME before resolving the result to a real path.
// start_command opens the gate that holds a startup command back. The store and the table of live
// terminals are reached through the shared inner_ state.
constexpr std::size_t kMaxNameBytes = 128;
constexpr int kNameDraws = 128;

// Follows symbolic links, so a link to a folder counts, and any stat failure, a denied one
// included, reads as no folder.
bool is_dir(const std::filesystem::path &path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

core::Result<std::string> validate_name(std::string name) {
  const std::string_view kept = core::host::trim_unicode_space(name);
  // Measured in bytes after trimming: 64 two-byte letters fit, 65 make 130 bytes and are refused.
  if (kept.empty() || kept.size() > kMaxNameBytes || core::has_control(kept)) {
    return core::Error("session name must be 1–128 bytes without control characters");
  }
  return std::string(kept);
}

core::Status validate_execution(const std::vector<std::string> &argv) {
  return core::terminal::TerminalCommand{argv, false}.check();
}

core::Status validate_view_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxNameBytes || core::has_control(key)) {
    return core::Error("invalid view key");
  }
  return core::ok();
}

core::Result<std::string> SessionManager::random_session_name() const {
  const std::set<std::string> taken = inner_->store->read([](const auto &state) {
    std::set<std::string> names;
    for (const auto &[id, layout] : state.sessions) names.insert(layout.group.name);
    return names;
  });
  // Bounded, so a nearly used-up supply of names ends in an error instead of an endless loop.
  for (int draw = 0; draw < kNameDraws; ++draw) {
    std::string name = TRY(core::shared::random_session_name());
    if (!taken.contains(name)) return name;
  }
  return core::Error("could not choose an unused session name; try again");
}

std::optional<std::filesystem::path> SessionManager::start_folder() const {
  auto saved = inner_->store->read([](const auto &state) { return state.default_folder; });
  if (saved && is_dir(*saved)) return std::filesystem::path(*saved);
  return inner_->config.terminal.cwd;
}

std::optional<std::string> SessionManager::default_cwd() const {
  std::optional<std::filesystem::path> folder = start_folder();
  if (!folder) {
    const char *home = std::getenv("HOME");
    if (!home || !core::is_valid_utf8(home)) return std::nullopt;
    folder = std::filesystem::path(home);
  }
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(*folder, ec);
  // The configured folder is not checked before this point, so one that is gone ends here with no
  // folder.
  if (ec) return std::nullopt;
  return core::lossy_utf8(canonical.native());
}

void SessionManager::start_command(std::uint64_t id) const {
  std::lock_guard lock(inner_->terminals_mutex);
  if (auto it = inner_->terminals.find(id); it != inner_->terminals.end()) {
    // Set before the wake, so the woken owner finds the gate open. An unknown id is ignored.
    it->second->shared().release_startup.store(true);
    it->second->task->commands().wake();
  }
}

core::Result<std::string> SessionManager::folder(std::string path) {
  if (path.empty() || path.front() != '/') {
    return core::Error(fmt::format("{} is not a full path to a folder", path));
  }
  if (!is_dir(path)) return core::Error(fmt::format("There is no folder at {} on this host.", path));
  return path;
}

} // namespace terminal_host::sessions
