#include "apps/server/terminal_host/sessions/login_path/login_path.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "apps/server/terminal_host/process/child.h"
#include "core/storage/unique_fd.h"
#include "core/text/fit_text.h"

namespace terminal_host::sessions {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStart = "__calloverdine_path_start__";
constexpr std::string_view kEnd = "__calloverdine_path_end__";
constexpr std::string_view kCommand =
    R"(printf '\n__calloverdine_path_start__%s__calloverdine_path_end__\n' "$PATH")";
// The output kept: the markers come last, so the newest 64 KiB always hold them.
constexpr std::size_t kKeptOutput = 65536;
// The longest wait between checks whether the shell has ended.
constexpr std::chrono::milliseconds kCheckStep{50};

// Appends what the pipe holds now to `output`, keeping its newest bytes; false at end of file.
bool drain(int fd, std::string &output) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    output.append(buffer, static_cast<std::size_t>(n));
    if (output.size() > 2 * kKeptOutput) output.erase(0, output.size() - kKeptOutput);
  }
}

// The shell, and with it what its start files started: it leads a session of its own, so its
// process group holds their jobs (no job control without a terminal). Until it is reaped below,
// its pid names only that group. The shell itself is signalled too: a child killed before its
// setsid() is not in that group yet.
void kill_and_reap(pid_t pid, int pidfd) {
  ::kill(-pid, SIGKILL);
  if (pidfd >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  } else {
    ::kill(pid, SIGKILL);
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// What the login shell's child needs, worked out before it is made.
struct ShellStart {
  const char *program;
  char *const *argv;
  char *const *envp;
  int null_fd;
  int out;
  pid_t daemon;
};

constexpr std::size_t kChildStack = 64 * 1024;

// Runs on a borrowed stack between clone and execve: no allocation, no shared state.
__attribute__((no_sanitize("address", "undefined"))) int login_shell_main(void *raw) {
  const auto *start = static_cast<const ShellStart *>(raw);
  // Killed when the daemon ends, however it ends: a query never outlives it. The asking
  // thread waits for the shell (or kills it), so it is gone only with the daemon.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != start->daemon) ::_exit(127);
  // Default dispositions and no blocked signal: a daemon handler must never run here.
  for (int sig = 1; sig <= 64; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL) {
      ::signal(sig, SIG_DFL);
    }
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Its own session, away from any terminal of the daemon's.
  if (::setsid() < 0) ::_exit(127);
  if (::dup2(start->null_fd, 0) < 0 || ::dup2(start->out, 1) < 0 || ::dup2(start->null_fd, 2) < 0)
    ::_exit(127);
  // Nothing of the daemon's (sockets, the lock, other terminals' PTYs) reaches the shell.
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  ::execve(start->program, start->argv, start->envp);
  ::_exit(127);
}

// Started here rather than as a helper program (process::start), which gets neither of what an
// interactive login shell needs: a session of its own, or it would take the foreground of a
// terminal the daemon runs in, and death with the daemon.
//
// The shell's pid, or -1 when it could not be started. The child has a copy of the descriptor
// table and shares the memory only until it runs the shell.
pid_t spawn_login_shell(ShellStart &start) {
  void *stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // Every signal stays blocked here until clone returns: the child shares this memory and must
  // not run a daemon handler before it has reset its dispositions.
  sigset_t all;
  sigset_t old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const auto top = (reinterpret_cast<std::uintptr_t>(stack) & ~std::uintptr_t{15}) + kChildStack;
  const pid_t pid = ::clone(login_shell_main, reinterpret_cast<void *>(top),
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStack);
  return pid;
}

} // namespace

LoginPath::LoginPath() : cell_(std::make_shared<Cell>()) {}

bool LoginPath::set(std::optional<std::string> value) const {
  std::lock_guard lock(cell_->mutex);
  if (cell_->value) return false;
  cell_->value.emplace(std::move(value));
  return true;
}

std::optional<std::string> LoginPath::get() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->value ? *cell_->value : std::nullopt;
}

bool LoginPath::is_set() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->value.has_value();
}

core::Status LoginPath::start(LoginPath cell, std::optional<std::filesystem::path> shell) {
  if (!shell) {
    if (const char *from_env = std::getenv("SHELL"); from_env && *from_env) shell = from_env;
  }
  if (!shell) {
    cell.set(std::nullopt);
    return core::ok();
  }
  // A relative name would be looked up from wherever the daemon runs, as a terminal's shell
  // never is.
  if (!shell->is_absolute()) {
    cell.set(std::nullopt);
    return core::make_error("the login shell must be an absolute path, not \"{}\"",
                            core::lossy_utf8(shell->string()));
  }
  try {
    std::thread([cell, shell = std::move(*shell)] {
      ::pthread_setname_np(::pthread_self(), "login-path");
      cell.set(query_login_path(shell));
    }).detach();
  } catch (const std::system_error &) {
    cell.set(std::nullopt);
  }
  return core::ok();
}

std::optional<std::string> query_login_path(const std::filesystem::path &shell,
                                            std::chrono::milliseconds timeout) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  storage::UniqueFd out(pipe_fds[0]);
  storage::UniqueFd in(pipe_fds[1]);
  ::fcntl(out.get(), F_SETFL, O_NONBLOCK);

  const storage::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return std::nullopt;
  const std::string program = shell.string();
  const std::string command(kCommand);
  char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>("-i"),
                  const_cast<char *>("-l"), const_cast<char *>("-c"),
                  const_cast<char *>(command.c_str()), nullptr};
  // Without NOTIFY_SOCKET: the shell must not speak for the daemon to the service manager.
  std::vector<std::string> environment = process::environment_without({"NOTIFY_SOCKET"});
  std::vector<char *> env;
  for (std::string &entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);
  ShellStart start{program.c_str(), argv, env.data(), null_fd.get(), in.get(), ::getpid()};
  const pid_t pid = spawn_login_shell(start);
  if (pid < 0) return std::nullopt;
  in.reset(); // only the shell (and what it starts) writes now
  const storage::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // Read while waiting: a start file that prints more than the pipe holds must not stall.
  const auto deadline = Clock::now() + timeout;
  std::string output;
  bool open = true;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) {
      kill_and_reap(pid, pidfd.get());
      return std::nullopt;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      kill_and_reap(pid, pidfd.get());
      return std::nullopt;
    }
    const auto step = std::min<Clock::duration>(deadline - now, kCheckStep);
    const int wait_ms =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count());
    pollfd fds[2] = {{out.get(), static_cast<short>(open ? POLLIN : 0), 0},
                     {pidfd.get(), POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) {
      kill_and_reap(pid, pidfd.get());
      return std::nullopt;
    }
    if (open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) open = drain(out.get(), output);
  }
  // The shell has ended: what its output holds now is all it wrote. A background job that
  // keeps the pipe open is not waited for.
  if (open) drain(out.get(), output);
  return parse_login_path(core::lossy_utf8(output));
}

std::optional<std::string> parse_login_path(std::string_view output) {
  const std::size_t start = output.rfind(kStart);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view rest = output.substr(start + kStart.size());
  const std::size_t end = rest.find(kEnd);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view path = rest.substr(0, end);
  if (path.empty() || path.find_first_of(std::string_view("\0\n", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  for (std::size_t from = 0; from <= path.size();) {
    const std::size_t colon = std::min(path.find(':', from), path.size());
    const std::string_view element = path.substr(from, colon - from);
    if (!element.empty() && element.front() != '/') return std::nullopt;
    from = colon + 1;
  }
  return std::string(path);
}

} // namespace terminal_host::sessions
