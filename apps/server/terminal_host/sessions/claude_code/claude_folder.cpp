#include "apps/server/terminal_host/sessions/claude_code/claude_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "apps/server/terminal_host/process/proc.h"
#include "apps/server/terminal_host/sessions/process_table.h"
#include "client/shell_identity/shell_identity.h"
#include "core/json/json.h"
#include "core/storage/file_io.h"
#include "core/storage/unique_fd.h"
#include "core/text/controls.h"
#include "core/text/fit_text.h"

namespace terminal_host::sessions {

namespace fs = std::filesystem;
using core::shared::AgentState;
using core::shared::AgentTurn;

namespace {

constexpr std::size_t kSessionFileLimit = 65536;
constexpr std::size_t kTailChunk = 65536;
constexpr std::size_t kTailLimit = 1048576;
constexpr std::size_t kWaitingForBytes = 200;

// The session file an agent keeps for its process.
struct SessionFile {
  std::uint32_t pid = 0;
  std::string session_id;
  std::optional<std::string> proc_start;
  std::optional<std::string> status;
  std::optional<std::uint64_t> status_updated_at;
  std::optional<std::string> waiting_for;
};

bool read_json(core::json::Reader &r, SessionFile &v) {
  return r.read_struct("SessionFile", {
                                          core::json::field("pid", v.pid),
                                          core::json::field("sessionId", v.session_id),
                                          core::json::field("procStart", v.proc_start),
                                          core::json::field("status", v.status),
                                          core::json::field("statusUpdatedAt", v.status_updated_at),
                                          core::json::field("waitingFor", v.waiting_for),
                                      });
}

// One line of a conversation log; only its working folder matters here.
struct LogLine {
  std::optional<std::string> cwd;
};

bool read_json(core::json::Reader &r, LogLine &v) {
  return r.read_struct("LogLine", {core::json::field("cwd", v.cwd)});
}

// A program names these files through its environment: whatever is there is opened without
// blocking (a FIFO must not stall sampling for every terminal) and without following a link,
// and used only when it is a regular file.
storage::UniqueFd open_regular(const fs::path &path) {
  storage::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return storage::UniqueFd();
  return fd;
}

std::optional<std::string> read_at_most(const fs::path &path, std::size_t limit) {
  const storage::UniqueFd fd = open_regular(path);
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || static_cast<std::uintmax_t>(info.st_size) > limit) {
    return std::nullopt;
  }
  auto text = storage::read_all(fd.get(), limit);
  if (!text) return std::nullopt;
  return std::move(*text); // one byte past the limit makes the parse fail, as a longer file must
}

bool valid_session_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

// The agent's process is the one that wrote the file, unless its start time says otherwise (a
// reused pid). Whatever cannot be checked does not reject.
bool started_as_recorded(std::uint32_t pid, const std::optional<std::string> &proc_start) {
  if (!proc_start) return true;
  auto tail = process::proc_stat_tail(static_cast<pid_t>(pid));
  if (!tail) return true;
  std::size_t field = 0;
  std::size_t at = 0;
  const std::string_view text = *tail;
  for (;;) {
    at = text.find_first_not_of(" \t\n\r\f\v", at);
    if (at == std::string_view::npos) return true; // fewer than 20 fields
    const std::size_t end = std::min(text.find_first_of(" \t\n\r\f\v", at), text.size());
    if (++field == 20) return text.substr(at, end - at) == *proc_start;
    at = end;
  }
}

// Control characters removed, then cut to at most 200 bytes on a character boundary. The text
// is valid UTF-8 (the JSON reader checked it).
std::string waiting_text(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = std::max<std::size_t>(core::decode_utf8(text, at, c), 1);
    if (!core::is_control(c)) {
      if (out.size() + length > kWaitingForBytes) break;
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::optional<AgentTurn> turn_of(const SessionFile &file) {
  if (!file.status) return std::nullopt;
  AgentTurn turn;
  const std::string &status = *file.status;
  turn.state = status == "idle"      ? AgentState::Idle
               : status == "busy"    ? AgentState::Busy
               : status == "waiting" ? AgentState::Waiting
               : status == "shell"   ? AgentState::Shell
                                     : AgentState::Unknown;
  turn.since = file.status_updated_at.value_or(0);
  if (turn.state == AgentState::Waiting && file.waiting_for) {
    turn.waiting_for = waiting_text(*file.waiting_for);
  }
  return turn;
}

// The working folder named by one log line, when the line is one LogLine value.
std::optional<std::string> line_cwd(std::string_view line) {
  auto parsed = core::json::parse<LogLine>(line);
  if (!parsed.ok() || !parsed->cwd || !parsed->cwd->starts_with('/')) return std::nullopt;
  return std::move(parsed->cwd);
}

bool is_folder(const fs::path &path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

} // namespace

std::optional<fs::path> ClaudeFolder::config_dir(std::uint32_t pid) const {
  std::optional<std::string> value;
  if (auto environ = process::read_proc_file("/proc/" + std::to_string(pid) + "/environ")) {
    value = environment_value(*environ, "CLAUDE_CONFIG_DIR");
    if (!value) {
      if (auto home = environment_value(*environ, "HOME")) value = (fs::path(*home) / ".claude").string();
    }
  }
  if (!value && state_dir_) {
    auto identity = shell_identity::ShellIdentity::load(*state_dir_);
    if (identity.ok() && identity->own_claude_code_login) value = (*state_dir_ / "claude").string();
  }
  if (!value) {
    if (const char *own = std::getenv("CLAUDE_CONFIG_DIR")) value = own;
  }
  if (!value) {
    if (const char *home = std::getenv("HOME")) value = (fs::path(home) / ".claude").string();
  }
  if (!value || !value->starts_with('/')) return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> ClaudeFolder::folder(std::uint32_t pid) {
  if (!cached_ || cached_->pid != pid) {
    auto dir = config_dir(pid);
    if (!dir) return std::nullopt;
    cached_ = Cached{};
    cached_->config_dir = std::move(*dir);
    cached_->pid = pid;
  }
  Cached &cache = *cached_;

  std::optional<SessionFile> file;
  if (auto text = read_at_most(cache.config_dir / "sessions" / (std::to_string(pid) + ".json"),
                               kSessionFileLimit)) {
    if (auto parsed = core::json::parse<SessionFile>(*text); parsed.ok()) file = std::move(*parsed);
  }
  if (!file || !valid_session_id(file->session_id) || file->pid != pid ||
      !started_as_recorded(pid, file->proc_start)) {
    cache.turn.reset();
    return std::nullopt;
  }
  cache.turn = turn_of(*file);
  if (cache.session_id != file->session_id) {
    cache.session_id = file->session_id;
    cache.log.reset();
    cache.cwd.reset();
    cache.log_stamp.reset();
  }

  if (!cache.log) {
    std::error_code ec;
    fs::directory_iterator it(cache.config_dir / "projects", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      fs::path candidate = it->path() / (*cache.session_id + ".jsonl");
      std::error_code kind;
      if (fs::is_regular_file(candidate, kind)) {
        cache.log = std::move(candidate);
        break;
      }
    }
    if (!cache.log) return std::nullopt;
  }

  struct stat info {};
  if (::stat(cache.log->c_str(), &info) != 0 || info.st_mtim.tv_nsec > 999999999) {
    return std::nullopt;
  }
  const Cached::Stamp stamp{static_cast<std::uintmax_t>(info.st_size),
                            static_cast<std::int64_t>(info.st_mtim.tv_sec),
                            static_cast<std::uint32_t>(info.st_mtim.tv_nsec)};
  if (cache.log_stamp != stamp) {
    read_tail(cache);
    cache.log_stamp = stamp;
  }
  if (cache.cwd && is_folder(*cache.cwd)) return fs::path(*cache.cwd);
  return std::nullopt;
}

// The last line of the log that names a cwd, read backwards in chunks over at most its last
// MiB; the cached cwd stays when none is found or the log cannot be read.
void ClaudeFolder::read_tail(Cached &cache) const {
  const storage::UniqueFd fd = open_regular(*cache.log);
  if (!fd) return;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || info.st_size <= 0) return;
  const auto total = static_cast<std::size_t>(info.st_size);
  std::size_t start = total;
  std::string window;
  // Lines wholly after this point of the window were examined by an earlier pass.
  std::size_t unexamined = 0;
  for (;;) {
    const std::size_t length = std::min(start, kTailChunk);
    start -= length;
    std::string chunk(length, '\0');
    for (std::size_t got = 0; got < length;) {
      const ssize_t n = ::pread(fd.get(), chunk.data() + got, length - got,
                                static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return; // an error or an early end: the whole read is abandoned
      got += static_cast<std::size_t>(n);
    }
    window.insert(0, chunk);
    unexamined += length;

    // Candidates from the last to the first; while the window does not reach the file's start,
    // its first piece may continue before it.
    const std::string_view region = std::string_view(window).substr(0, unexamined);
    std::size_t end = region.size();
    for (;;) {
      const std::size_t newline = end == 0 ? std::string_view::npos : region.rfind('\n', end - 1);
      if (newline == std::string_view::npos && start > 0) {
        unexamined = end;
        break;
      }
      const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
      if (auto cwd = line_cwd(region.substr(begin, end - begin))) {
        cache.cwd = std::move(cwd);
        return;
      }
      if (newline == std::string_view::npos) break;
      end = newline;
    }
    if (start == 0 || total - start >= kTailLimit) break;
  }
}

} // namespace terminal_host::sessions
