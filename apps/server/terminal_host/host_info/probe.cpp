#include "apps/server/terminal_host/host_info/probe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <variant>

#include "core/host/unicode_space.h"
#include "core/text/fit_text.h"

namespace terminal_host::host_info {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::filesystem::path temporary_folder() {
  const char *tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The started probe: its process group is killed and its leader reaped when the probe ends,
// however it ends (also when the awaiting task is abandoned).
class Child {
public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child &) = delete;
  ~Child() { reap(); }

  // Kills what is left of the group while the leader, reaped last, still holds the group's id,
  // then gives the leader's wait status.
  int reap() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return status_;
  }
  pid_t pid() const { return pid_; }

private:
  pid_t pid_;
  int status_ = -1;
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts the probe with its output on `out_write`; -1 when it cannot start.
pid_t spawn_probe(const std::filesystem::path &program, const std::vector<std::string> &args,
                  int out_write) {
  SpawnSetup s;
  const std::string folder = temporary_folder().string();
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, out_write, 1);
  posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&s.actions, folder.c_str());
  // A group of its own, so a time-out reaches the helpers a probe script starts; default signal
  // dispositions and an empty mask, whatever the daemon set for itself.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char *> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> owned = args;
  for (auto &a : owned)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string lc_all = "LC_ALL=C";
  std::string path = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  char *envp[] = {lc_all.data(), path.data(), nullptr};

  pid_t pid = -1;
  if (posix_spawn(&pid, program_text.c_str(), &s.actions, &s.attr, argv.data(), envp) != 0)
    return -1;
  return pid;
}

// The words of a valid UTF-8 text (split at runs of Unicode white space) joined by one space.
std::string join_words(std::string_view in) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < in.size();) {
    char32_t c;
    const std::size_t len = core::decode_utf8(in, i, c);
    if (core::host::is_unicode_space(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(in, i, len);
    }
    i += len;
  }
  return out;
}

} // namespace

std::optional<std::filesystem::path> executable(std::string_view name,
                                                std::string_view search_path) {
  while (true) {
    const std::size_t colon = search_path.find(':');
    const std::string_view entry = search_path.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(entry) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> executable(std::string_view name) {
  const char *path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return executable(name, path);
}

asio::awaitable<std::optional<std::string>> output(std::filesystem::path program,
                                                   std::vector<std::string> args) {
  auto executor = co_await asio::this_coro::executor;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) co_return std::nullopt;
  asio::posix::stream_descriptor out(executor, pipe_fds[0]);
  const pid_t pid = spawn_probe(program, args, pipe_fds[1]);
  ::close(pipe_fds[1]);
  if (pid < 0) co_return std::nullopt;
  Child child(pid);

  asio::steady_timer deadline(executor, kProbeTimeLimit);
  std::string text(kProbeOutputLimit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    auto step =
        co_await (out.async_read_some(asio::buffer(text.data() + got, text.size() - got), kTuple) ||
                  deadline.async_wait(kTuple));
    if (step.index() == 1) co_return std::nullopt; // time limit
    auto [ec, n] = std::get<0>(step);
    got += n;
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
  }
  if (got > kProbeOutputLimit) co_return std::nullopt;
  text.resize(got);

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) co_return std::nullopt;
  asio::posix::stream_descriptor exited(executor, pidfd);
  auto wait = co_await (exited.async_wait(asio::posix::descriptor_base::wait_read, kTuple) ||
                        deadline.async_wait(kTuple));
  if (wait.index() == 1 || std::get<0>(std::get<0>(wait))) co_return std::nullopt;
  const int status = child.reap();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) co_return std::nullopt;
  if (!core::is_valid_utf8(text)) co_return std::nullopt;
  co_return text;
}

std::optional<std::string> system_file(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(kSystemFileLimit, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string system_file_or_empty(const std::filesystem::path &path) {
  return system_file(path).value_or(std::string());
}

std::optional<std::string> text(std::string_view raw) {
  const std::string once = join_words(core::lossy_utf8(raw));
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < once.size() && count < kTextLimit;) {
    char32_t c;
    const std::size_t len = core::decode_utf8(once, i, c);
    if (!(c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
      kept.append(once, i, len);
      ++count;
    }
    i += len;
  }
  // A dropped control character or the cut can leave doubled or trailing spaces.
  std::string cleaned = join_words(kept);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

} // namespace terminal_host::host_info
