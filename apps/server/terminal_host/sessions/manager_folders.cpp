// Terminals' folders: the folder a window gives a terminal's running program, the workspace's
// default folder for new sessions, and the folders other services start from.

#include <sys/stat.h>

#include "apps/server/terminal_host/sessions/manager_inner.h"
#include "core/text/fit_text.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::workspace::WorkspaceState;

namespace {

bool is_folder(const fs::path &path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The terminal's folder now: while a program runs in the foreground, the folder a window gave it
// (as long as it is the same program in the same folder and the folder is still there) or the
// program's own; at the prompt the shell's.
std::optional<fs::path> live_folder(Terminal &terminal) {
  auto [program, shell] = terminal.task->places();
  return program ? std::move(program) : std::move(shell);
}

// The path with a leading "~" or "~/" taken from the home folder.
core::Result<std::string> expand_home(const std::string &path,
                                      const std::optional<fs::path> &home) {
  if (path != "~" && !path.starts_with("~/")) return path;
  if (!home) return core::Error("this host has no home folder for ~");
  std::string_view rest = std::string_view(path).substr(1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return (rest.empty() ? *home : *home / rest).string();
}

core::Result<std::string> set_default_folder_now(ManagerInner &inner, const std::string &given) {
  const std::string path = TRY(expand_home(given, inner.config.terminal.home));
  if (path.empty() || path.front() != '/') {
    return core::Error("The default folder must be a full path, such as /home/you/projects.");
  }
  const std::string not_folder = fmt::format("{} is not a folder on this host", given);
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return core::Error::from_error_code(ec).context(not_folder);
  if (!is_folder(canonical)) return core::Error(not_folder);
  if (!core::is_valid_utf8(canonical.native())) {
    return core::Error("the default folder's path is not valid UTF-8");
  }
  auto updated = inner.store->update([&](WorkspaceState &state) {
    state.default_folder = canonical.native();
    return core::ok();
  });
  if (!updated.ok()) return std::move(updated).error();
  return canonical.native();
}

} // namespace

core::Result<fs::path> SessionManager::set_folder(std::uint64_t id, const std::string &path) const {
  TerminalRef terminal = TRY(inner_->find(id));
  if (path.empty() || path.front() != '/') {
    return core::Error("name the folder in full, from the host's root");
  }
  const std::string missing = fmt::format("there is no folder {} on this host", path);
  if (path.find('\0') != std::string::npos) return core::Error::from_errno(EINVAL).context(missing);
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return core::Error::from_error_code(ec).context(missing);
  if (!is_folder(canonical)) return core::Error(fmt::format("{} is not a folder", canonical.string()));
  const std::uint32_t pid = terminal->shared().foreground_pid.load();
  if (pid == 0) {
    return core::Error(fmt::format(
        "block {} is at its shell's prompt, where it follows the shell: type `cd` there", id));
  }
  SessionTask &task = *terminal->task;
  std::optional<fs::path> program = task.program_folder(pid);
  {
    std::lock_guard lock(task.chosen_folder.mutex);
    task.chosen_folder.value = ChosenFolder{canonical, std::move(program), pid};
  }
  // The catalog shows the chosen folder at the sampler's next look, not a second later.
  if (inner_->place_requests) inner_->place_requests->try_send(id);
  return canonical;
}

asio::awaitable<core::Result<std::string>> SessionManager::set_default_folder(std::string path) {
  auto inner = inner_;
  auto setting = on_blocking(inner, [inner, path = std::move(path)] {
    return set_default_folder_now(*inner, path);
  });
  co_return co_await std::move(setting);
}

std::optional<fs::path> SessionManager::terminal_folder(std::uint64_t id) const {
  std::optional<fs::path> folder;
  if (auto terminal = inner_->find(id); terminal.ok()) folder = live_folder(**terminal);
  if (!folder) {
    folder = inner_->store->read([id](const WorkspaceState &state) -> std::optional<fs::path> {
      auto it = state.terminals.find(id);
      if (it == state.terminals.end() || !it->second.cwd) return std::nullopt;
      return fs::path(*it->second.cwd);
    });
  }
  if (folder && is_folder(*folder)) return folder;
  return std::nullopt;
}

std::vector<std::pair<std::uint64_t, fs::path>> SessionManager::terminal_folders() const {
  std::vector<std::pair<std::uint64_t, fs::path>> folders;
  std::lock_guard lock(inner_->terminals_mutex);
  // Where the sampler last found each terminal: its program's folder, else its shell's.
  for (const auto &[id, terminal] : inner_->terminals) {
    SessionTask &task = *terminal->task;
    {
      std::lock_guard cell(task.folder.mutex);
      if (task.folder.value) {
        folders.emplace_back(id, *task.folder.value);
        continue;
      }
    }
    std::lock_guard cell(task.shell_folder.mutex);
    if (task.shell_folder.value) folders.emplace_back(id, *task.shell_folder.value);
  }
  return folders;
}

std::vector<std::pair<std::uint64_t, fs::path>> SessionManager::live_terminal_folders() const {
  std::vector<std::pair<std::uint64_t, TerminalRef>> terminals;
  {
    std::lock_guard lock(inner_->terminals_mutex);
    terminals.reserve(inner_->terminals.size());
    for (const auto &[id, terminal] : inner_->terminals) terminals.emplace_back(id, terminal);
  }
  // The system is asked outside the table's lock.
  std::vector<std::pair<std::uint64_t, fs::path>> folders;
  for (const auto &[id, terminal] : terminals) {
    if (auto folder = live_folder(*terminal)) folders.emplace_back(id, std::move(*folder));
  }
  return folders;
}

std::optional<std::pair<fs::path, std::optional<fs::path>>>
SessionManager::paths_folder(std::uint64_t id) const {
  auto folder = terminal_folder(id);
  if (!folder) return std::nullopt;
  return std::pair{std::move(*folder), inner_->config.terminal.home};
}

std::pair<std::vector<fs::path>, std::optional<fs::path>> SessionManager::folder_places() const {
  return {inner_->recent_folders->ranked(std::chrono::system_clock::now()),
          inner_->config.terminal.home};
}

} // namespace terminal_host::sessions
