// PtyProcess::spawn: a new PTY and the terminal's program on it.
//
// Everything the child needs (program, arguments, environment, folder, terminal path) is worked
// out and turned into C strings first. The child is made with clone(CLONE_VM | CLONE_VFORK) on a
// private 64 KiB stack: it borrows the daemon's memory until execve, so starting a shell costs
// the same however large the daemon is, and it must not allocate or touch shared state. A failing
// step leaves its number and errno in the argument block and exits; the parent reports it.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "apps/server/terminal_host/sessions/log.h"
#include "apps/server/terminal_host/sessions/pty_process.h"
#include "core/text/fit_text.h"

extern char **environ;

namespace terminal_host::sessions {

namespace fs = std::filesystem;

namespace {

// Waits for one line on standard input, then replaces itself with the startup command ("$0" is
// the fourth argument, the command's words follow).
constexpr const char *kStartupWrapper = R"(IFS= read -r _calloverdine_start && exec "$@")";
constexpr std::size_t kChildStack = 64 * 1024;

// An owned descriptor that closes on every early return.
class UniqueFd {
public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

// The command being assembled for the child. An empty argument list means the default shell,
// started as a login shell.
struct ShellCommand {
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment; // ordered by the bytes of the name
  std::optional<fs::path> folder;

  const std::string *get(const std::string &name) const {
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : &it->second;
  }
  void set(const std::string &name, std::string value) { environment[name] = std::move(value); }
  void remove(const std::string &name) { environment.erase(name); }
};

bool executable(const std::string &path) { return ::access(path.c_str(), X_OK) == 0; }

struct PasswdEntry {
  std::string shell;
  std::string home;
};

std::optional<PasswdEntry> passwd_entry() {
  struct passwd pw {};
  struct passwd *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return PasswdEntry{pw.pw_shell ? pw.pw_shell : "", pw.pw_dir ? pw.pw_dir : ""};
}

// The user's login shell from the password database when it is usable, else /bin/sh.
std::string account_shell() {
  if (auto entry = passwd_entry(); entry && !entry->shell.empty()) {
    if (core::is_valid_utf8(entry->shell) && executable(entry->shell)) return entry->shell;
    kLog.warn("The login shell {} of the password database is not executable; using /bin/sh.",
              core::lossy_utf8(entry->shell));
  }
  return "/bin/sh";
}

struct ShellChoice {
  std::string path;
  bool from_environment = false; // the command's own SHELL was taken
};

// SHELL when it is an absolute path to an executable (a relative one would resolve against
// whatever folder the shell starts in), else the account's shell, else /bin/sh.
ShellChoice choose_shell(const ShellCommand &command) {
  if (const std::string *shell = command.get("SHELL")) {
    if (core::is_valid_utf8(*shell) && shell->starts_with('/') && executable(*shell)) {
      return {*shell, true};
    }
    kLog.warn("SHELL={} is not an absolute path to an executable; using the account's shell.",
              core::lossy_utf8(*shell));
  }
  return {account_shell(), false};
}

std::map<std::string, std::string> base_environment() {
  std::map<std::string, std::string> env;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  if (!env.contains("SHELL")) env.emplace("SHELL", account_shell());
  return env;
}

bool is_folder(const fs::path &path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The strings the child gets, NUL-terminated, and the pointer arrays over them.
struct Launch {
  std::vector<std::string> env;
  std::string program;
  std::vector<std::string> args;
  std::string folder;
  std::vector<char *> argv;
  std::vector<char *> envp;

  static core::Result<Launch> of(std::vector<std::string> env, std::string program,
                                 std::vector<std::string> args, std::string folder) {
    auto no_nul = [](const std::string &s) -> core::Status {
      if (std::size_t at = s.find('\0'); at != std::string::npos) {
        return core::make_error("nul byte found in provided data at position: {}", at)
            .context("a NUL byte in the shell's command");
      }
      return core::ok();
    };
    for (const auto &e : env)
      TRY(no_nul(e));
    TRY(no_nul(program));
    for (const auto &a : args)
      TRY(no_nul(a));
    TRY(no_nul(folder));
    Launch launch{std::move(env), std::move(program), std::move(args), std::move(folder), {}, {}};
    for (auto &a : launch.args)
      launch.argv.push_back(a.data());
    launch.argv.push_back(nullptr);
    for (auto &e : launch.env)
      launch.envp.push_back(e.data());
    launch.envp.push_back(nullptr);
    return launch;
  }
};

// What the child reads; it writes only the last two fields.
struct ChildArgs {
  char *const *argv;
  char *const *envp;
  const char *program;
  const char *terminal;
  const char *folder;
  volatile int failed_step;
  volatile int error;
};

constexpr const char *kStepMessages[] = {
    "start the shell",                                    // 0 and anything unknown
    "give the shell its own fd table",                    // 1
    "start the shell's session",                          // 2
    "open the terminal for the shell",                    // 3
    "make the terminal the shell's controlling terminal", // 4
    "connect the shell to the terminal",                  // 5
    "enter the shell's folder",                           // 6
};

[[noreturn]] void child_fail(ChildArgs *args, int step) {
  args->error = errno;
  args->failed_step = step;
  ::_exit(127);
}

// Runs on the borrowed stack between clone and execve: no allocation, no shared state.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void *raw) {
  auto *args = static_cast<ChildArgs *>(raw);

  // A private descriptor table with nothing from 3 up: the shell inherits no daemon descriptor,
  // and other threads' descriptors are never closed under them.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_UNSHARE) != 0) {
    if (::unshare(CLONE_FILES) != 0) child_fail(args, 1);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= 4) {
      const rlim_t end = limit.rlim_cur < 1048576 ? limit.rlim_cur : 1048576;
      for (rlim_t fd = 3; fd < end; ++fd)
        ::close(static_cast<int>(fd));
    }
  }

  // Default dispositions before anything is unblocked: a daemon handler must never run here.
  for (int sig = 1; sig <= 64; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
        current.sa_handler != SIG_IGN) {
      ::signal(sig, SIG_DFL);
    }
  }
  for (int sig : {SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGPIPE}) {
    ::signal(sig, SIG_DFL);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::setsid() < 0) child_fail(args, 2);
  const int tty = ::open(args->terminal, O_RDWR);
  if (tty < 0) child_fail(args, 3);
  if (::ioctl(tty, TIOCSCTTY, 0) != 0) child_fail(args, 4);
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(tty, target) < 0) child_fail(args, 5);
  }
  if (tty > 2) ::close(tty);
  if (::chdir(args->folder) != 0) child_fail(args, 6);
  ::execve(args->program, args->argv, args->envp);
  child_fail(args, 7);
}

core::Error spawn_error(int err, const char *what) {
  return core::Error::from_errno(err).context(what);
}

// Steps 7 to 13 of a start: the PTY, the program and the child. Returns the master and the pid.
core::Result<std::pair<int, pid_t>> start_child(const ShellCommand &command,
                                                const WindowSize &size) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return spawn_error(errno, "allocate PTY");
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return spawn_error(errno, "unlock PTY");
  }
  struct winsize ws {
    size.rows, size.cols, size.pixel_width, size.pixel_height
  };
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return spawn_error(errno, "size PTY");
  char name[128] = {};
  if (int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) {
    return spawn_error(err, "name the PTY");
  }

  // The child's folder: the command's when it is a folder now, else HOME, else the account's.
  std::string folder;
  if (command.folder && is_folder(*command.folder)) {
    folder = command.folder->string();
  } else if (const std::string *home = command.get("HOME")) {
    folder = *home;
  } else if (auto entry = passwd_entry(); entry && !entry->home.empty()) {
    folder = entry->home;
  } else {
    folder = "/";
  }

  const ShellChoice shell = choose_shell(command);
  std::string program;
  std::vector<std::string> args;
  if (command.arguments.empty()) {
    program = shell.path;
    const std::size_t slash = program.rfind('/');
    args.push_back("-" + (slash == std::string::npos ? program : program.substr(slash + 1)));
  } else {
    args = command.arguments;
    const std::string &first = args.front();
    if (first.find('/') != std::string::npos) {
      program = (fs::path(folder) / first).string(); // an absolute path stays as it is
    } else {
      const std::string *path = command.get("PATH");
      if (path == nullptr) return core::Error("no PATH to find the shell's program on");
      for (std::size_t start = 0;;) {
        const std::size_t colon = path->find(':', start);
        const std::string entry = path->substr(start, colon - start);
        const std::string candidate = (fs::path(folder) / entry / first).string();
        if (candidate.find('\0') == std::string::npos && !is_folder(candidate) &&
            executable(candidate)) {
          program = candidate;
          break;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
      if (program.empty()) return core::make_error("{} is not on PATH", first);
    }
  }

  // Environment strings by name; entries that are not UTF-8 are dropped. The command's own SHELL
  // stands only when it was the one chosen.
  std::map<std::string, std::string> env{{"SHELL", shell.path}};
  for (const auto &[name, value] : command.environment) {
    if (core::is_valid_utf8(name) && core::is_valid_utf8(value)) env[name] = value;
  }
  if (!shell.from_environment) env["SHELL"] = shell.path;
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto &[name, value] : env)
    env_strings.push_back(name + "=" + value);

  auto launch = TRY(
      Launch::of(std::move(env_strings), std::move(program), std::move(args), std::move(folder)));
  ChildArgs child_args{launch.argv.data(),
                       launch.envp.data(),
                       launch.program.c_str(),
                       name,
                       launch.folder.c_str(),
                       0,
                       0};

  void *stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return spawn_error(errno, "map the shell's starting stack");
  // All signals stay blocked in this thread until clone returns: the child shares our memory and
  // must not run a daemon handler before it has reset its dispositions.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  auto top = (reinterpret_cast<std::uintptr_t>(stack) & ~std::uintptr_t{15}) + kChildStack;
  const pid_t pid = ::clone(child_main, reinterpret_cast<void *>(top),
                            CLONE_VM | CLONE_FILES | CLONE_VFORK | SIGCHLD, &child_args);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStack);
  if (pid < 0) return spawn_error(clone_errno, "start the shell");

  if (child_args.failed_step != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int step = child_args.failed_step;
    return spawn_error(child_args.error, kStepMessages[step >= 1 && step <= 6 ? step : 0]);
  }
  return std::pair{master.release(), pid};
}

} // namespace

WindowSize WindowSize::of_cells(std::uint16_t cols, std::uint16_t rows, std::uint16_t cell_width,
                                std::uint16_t cell_height) {
  auto product = [](std::uint32_t a, std::uint32_t b) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(a * b, 65535));
  };
  return {rows, cols, product(cols, cell_width), product(rows, cell_height)};
}

core::Result<std::unique_ptr<PtyProcess>> PtyProcess::spawn(const SpawnOptions &options) {
  // Checked before the shell is looked up, which would otherwise warn about it first.
  if (options.shell) {
    std::error_code ec;
    if (!fs::is_regular_file(*options.shell, ec)) {
      return core::make_error("configured shell does not exist: {}", options.shell->string());
    }
  }
  ShellCommand command;
  std::optional<shell_integration::Launch> integration;
  if (!options.startup_argv.empty()) {
    command.arguments = {"/bin/sh", "-c", kStartupWrapper, "calloverdine-command"};
    command.arguments.insert(command.arguments.end(), options.startup_argv.begin(),
                             options.startup_argv.end());
    command.environment = base_environment();
  } else {
    command.environment = base_environment();
    if (options.shell) command.set("SHELL", options.shell->string());
    const std::string first_shell = choose_shell(command).path;
    if (options.integration) {
      integration =
          shell_integration::launch_for(*options.integration, first_shell, options.environment);
    }
    if (integration && !integration->args.empty()) {
      command.arguments = {first_shell};
      command.arguments.insert(command.arguments.end(), integration->args.begin(),
                               integration->args.end());
      command.environment = base_environment();
    }
  }

  if (options.shell) command.set("SHELL", options.shell->string());
  if (options.folder) {
    if (!is_folder(*options.folder)) {
      return core::make_error("session working directory does not exist: {}",
                              options.folder->string());
    }
    command.folder = *options.folder;
  }

  // The daemon's own state folder and service-manager socket never reach a shell: the state
  // folder only through `environment`, the socket not at all.
  command.remove("CALLOVERDINE_STATE_DIR");
  for (const auto &[name, value] : options.environment)
    command.set(name, value);
  if (integration) {
    for (const auto &[name, value] : integration->env)
      command.set(name, value);
  }
  command.set("TERM", "xterm-256color");
  command.set("COLORTERM", "truecolor");
  command.set("TERM_PROGRAM", "ghostty");
  command.set("TERM_PROGRAM_VERSION", "1.3.2-dev");
  command.remove("NOTIFY_SOCKET");

  auto [master, pid] = TRY(start_child(command, options.size).context("start login shell"));

  int pidfd = -1;
  if (options.watch_exit) {
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); // none when unsupported
    if (pidfd < 0) pidfd = -1;
  }
  // Built before anything else can fail, so a failure below still kills and reaps the child.
  std::unique_ptr<PtyProcess> process(new PtyProcess(master, ShellChild{false, pid}, pidfd));
  process->input_capacity_ = options.input_capacity;
  process->startup_pending_ = !options.startup_argv.empty();
  process->root_is_command_ = !options.startup_argv.empty();

  const int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
    return spawn_error(errno, "make PTY nonblocking");
  }
  return process;
}

} // namespace terminal_host::sessions
