/*
 * Starts helper programs with `posix_spawn` and runs them from coroutines. `run` makes the stream
 * ends, spawns, closes its copies of the child's ends, then feeds input, drains both outputs and
 * waits on a process descriptor at the same time, all raced against a deadline. A `Child` on its
 * stack kills and reaps the group however the coroutine ends. `start` shares the same spawn but
 * hands the pid and the daemon's ends to its caller. Ownership of descriptors travels in `Fd`,
 * where -1 means none and, for standard input and error, selects the null device.
 */
#include "apps/server/terminal_host/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <utility>

extern char **environ;

namespace terminal_host::process {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
// Completions give their error code as a value instead of throwing. `drain` relies on this to see
// the bytes and the end of the stream in one result, and the joined tasks in `run` rely on it so
// that one failed stream does not cancel the others.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;

// The payload lets a caller tell the stages apart with `find<Failure>()`, as `git_with` does.
core::Error failure(Stage stage, std::error_code code) {
  return core::Error::with_payload(Failure{stage, code}, code.message());
}
core::Error failure(Stage stage, int err) {
  return failure(stage, std::error_code(err, std::system_category()));
}

// A pipe whose ends close on exec: {read end, write end}.
core::Result<std::pair<Fd, Fd>> pipe_ends() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failure(Stage::start, errno);
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

// Standard input or output as a socket rather than a pipe: a child that stops reading gives an
// error, never SIGPIPE, and the daemon can end its own side by itself (`shutdown`). {our end,
// the child's end}; each goes one way only, the child's reading when `child_reads`.
core::Result<std::pair<Fd, Fd>> socket_ends(bool child_reads) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return failure(Stage::start, errno);
  // With `child_reads` true, our end keeps only its writing side and the child's end only its
  // reading side; with false it is the other way round.
  std::pair<Fd, Fd> ends{Fd(pair[0]), Fd(pair[1])};
  ::shutdown(ends.first.get(), child_reads ? SHUT_RD : SHUT_WR);
  ::shutdown(ends.second.get(), child_reads ? SHUT_WR : SHUT_RD);
  return ends;
}

// Frees both spawn objects on each way out of `spawn`, the failed start included.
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

// Starts the program with the given ends as its standard streams (-1: the null device).
core::Result<pid_t> spawn(const Command &command, int in, int out, int err) {
  SpawnSetup s;
  if (in >= 0) {
    // File actions run in the child in the order they are added. The copy made by dup2 has no
    // close-on-exec flag, so it lives through the exec while the original end does not. The dup2
    // calls must come before the close of everything from 3 up, which would take their sources
    // away.
    posix_spawn_file_actions_adddup2(&s.actions, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&s.actions, out, 1);
  if (err >= 0) {
    posix_spawn_file_actions_adddup2(&s.actions, err, 2);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing the daemon holds open (sockets, the PTY masters, its lock) reaches the child, even a
  // descriptor some library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  const std::string folder = command.folder ? command.folder->string() : std::string();
  if (command.folder) posix_spawn_file_actions_addchdir_np(&s.actions, folder.c_str());
  // A group of its own, so a kill reaches the helpers it starts; default signal dispositions and
  // an empty mask, whatever the daemon set for itself.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  // Group 0 means a new group whose id is the child's own pid, which is why `kill(-pid, ...)`
  // elsewhere in this file reaches the whole group.
  posix_spawnattr_setpgroup(&s.attr, 0);
  // The mask, default signals and group set above take effect only through these flags.
  posix_spawnattr_setflags(&s.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = command.program.string();
  // argv and envp hold bare pointers into these strings, so the vectors must stay unchanged and
  // alive until `posix_spawn` returns.
  std::vector<std::string> owned = command.args;
  std::vector<char *> argv{program.data()};
  for (auto &a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = command.environment;
  std::vector<char *> envp;
  for (auto &e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // `posix_spawn` returns the error number rather than setting errno. A program that is missing
  // shows up here as ENOENT.
  if (const int rc = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
      rc != 0) {
    return failure(Stage::start, rc);
  }
  return pid;
}

// Reads a stream to its end, keeping its first `limit` bytes (or its last, with `tail`).
asio::awaitable<std::error_code> drain(asio::posix::stream_descriptor &from, std::size_t limit,
                                       bool tail, std::string &kept, bool &cut) {
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    // Reading goes on after the limit is reached, because a child writing to a full pipe would
    // block and never exit.
    auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), kTuple);
    const std::string_view got(chunk.data(), n);
    if (tail) {
      kept.append(got);
      // With a limit of 10, 8 bytes kept and 5 read, the text grows to 13 and loses its first 3.
      // It never holds more than the limit plus one chunk.
      if (kept.size() > limit) {
        kept.erase(0, kept.size() - limit);
        cut = true;
      }
    } else {
      // With a limit of 10, 8 bytes kept and 5 read, room is 2: two bytes are added and, as 5 > 2,
      // the output is marked cut. The min keeps the unsigned subtraction from wrapping.
      const std::size_t room = limit - std::min(limit, kept.size());
      kept.append(got.substr(0, room));
      cut |= got.size() > room;
    }
    // The bytes that came with an error are already kept by now. End of stream is the normal
    // finish and is reported as no error.
    if (ec == asio::error::eof) co_return std::error_code();
    if (ec) co_return ec;
  }
}

asio::awaitable<std::error_code> feed(asio::local::stream_protocol::socket &to,
                                      const std::string &input) {
  // Completes when all of the input is written or a write fails. Either way the socket is closed
  // below, so a child reading to the end of its input does meet it.
  auto [ec, n] = co_await asio::async_write(to, asio::buffer(input), kTuple);
  (void)n;
  boost::system::error_code ignored;
  to.shutdown(asio::socket_base::shutdown_send, ignored);
  to.close(ignored);
  co_return ec;
}

} // namespace

Fd &Fd::operator=(Fd &&other) noexcept {
  // Without this check, assigning an `Fd` to itself would close the descriptor it is meant to
  // keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}
Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}
int Fd::release() { return std::exchange(fd_, -1); }

int Child::reap() {
  // A second call, such as the destructor's after `run` reaped, skips the kill and returns the
  // stored status. The pid may belong to another process by then.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    // Blocks the thread until the leader is gone. A leader that had already exited keeps its own
    // exit status, as SIGKILL does not change a zombie.
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return status_;
}

core::Result<Started> start(const Command &command, bool with_input) {
  auto [out_read, out_write] = TRY(command.output_socket ? socket_ends(false) : pipe_ends());
  auto [err_read, err_write] = TRY(pipe_ends());
  // Left at -1 without input, which `spawn` turns into the null device. The child's ends close
  // when this function returns, so the daemon can later meet the end of the output.
  Fd in_mine, in_theirs;
  if (with_input) std::tie(in_mine, in_theirs) = TRY(socket_ends(true));
  const pid_t pid = TRY(spawn(command, in_theirs.get(), out_write.get(), err_write.get()));
  Started started;
  started.pid = pid;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Saved first, since kill and waitpid may overwrite errno. No caller will get the pid on this
    // path, so the child is ended and reaped here.
    const int err = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failure(Stage::start, err);
  }
  started.process = Fd(pidfd);
  if (with_input) started.input = std::move(in_mine);
  started.output = std::move(out_read);
  started.errors = std::move(err_read);
  return started;
}

// Both tests are needed: a program killed by signal 9 has wait status 9, whose exit code part
// reads as 0.
bool Finished::succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::optional<std::filesystem::path> executable(std::string_view name,
                                                std::string_view search_path) {
  while (true) {
    const std::size_t colon = search_path.find(':');
    const std::string_view entry = search_path.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(entry) / name;
      struct stat st {};
      // `stat` follows symbolic links, so a link to an executable file counts. For "bin:/usr/bin"
      // the first entry is skipped as relative and the second is tried.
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

std::vector<std::string> environment_without(const std::vector<std::string_view> &drop) {
  std::vector<std::string> out;
  for (char **at = environ; at != nullptr && *at != nullptr; ++at) {
    const std::string_view entry(*at);
    // Whole names are compared: dropping GIT_CONFIG leaves GIT_CONFIG_COUNT in place. An entry
    // without '=' is taken as a name in full.
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(drop.begin(), drop.end(), name) == drop.end()) out.emplace_back(entry);
  }
  return out;
}

void set_variable(std::vector<std::string> &environment, std::string_view name,
                  std::string_view value) {
  // Removes every earlier entry of that name, duplicates too. The size test comes first so that
  // the index of the '=' is in range.
  std::erase_if(environment, [&](const std::string &entry) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
  environment.push_back(std::string(name) + "=" + std::string(value));
}

// The command is taken by value so that its input and limits live in the coroutine's frame across
// each suspension.
asio::awaitable<core::Result<Finished>> run(Command command) {
  auto executor = co_await asio::this_coro::executor;
  auto [out_read, out_write] = CO_TRY(pipe_ends());
  Fd err_read, err_write;
  if (command.error_limit > 0) std::tie(err_read, err_write) = CO_TRY(pipe_ends());
  Fd in_mine, in_theirs;
  if (command.input) std::tie(in_mine, in_theirs) = CO_TRY(socket_ends(true));

  // The child's ends are closed here right after the spawn, whether it worked or not. A write end
  // still open in the daemon would keep `drain` from ever seeing the end.
  auto started = spawn(command, in_theirs.get(), out_write.get(), err_write.get());
  { Fd gone_in(in_theirs.release()), gone_out(out_write.release()), gone_err(err_write.release()); }
  if (!started.ok()) co_return std::move(started).error();
  const pid_t pid = *started;
  // From here on each return, and the destruction of an abandoned coroutine, kills the group and
  // reaps the leader through this object.
  Child child(pid);

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) co_return failure(Stage::wait, errno);
  asio::posix::stream_descriptor exited(executor, pidfd);
  asio::posix::stream_descriptor out(executor, out_read.release());
  std::optional<asio::posix::stream_descriptor> err;
  if (err_read.get() >= 0) err.emplace(executor, err_read.release());
  std::optional<asio::local::stream_protocol::socket> in;
  if (in_mine.get() >= 0) in.emplace(executor, asio::local::stream_protocol(), in_mine.release());

  Finished done;
  std::error_code input_error, wait_error;
  // Finishes only when the input is given, both streams have ended and the leader has exited. A
  // helper that still holds an output open therefore keeps the run going until the deadline.
  auto work = [&]() -> asio::awaitable<void> {
    auto give = [&]() -> asio::awaitable<void> {
      if (in) input_error = co_await feed(*in, *command.input);
    };
    auto read_out = [&]() -> asio::awaitable<void> {
      if (auto ec = co_await drain(out, command.output_limit, false, done.output, done.output_cut)) {
        wait_error = ec;
      }
    };
    auto read_err = [&]() -> asio::awaitable<void> {
      if (!err) co_return;
      if (auto ec = co_await drain(*err, command.error_limit, true, done.errors, done.errors_cut)) {
        wait_error = ec;
      }
    };
    auto wait_exit = [&]() -> asio::awaitable<void> {
      auto [ec] = co_await exited.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
      if (ec) wait_error = ec;
    };
    co_await (give() && read_out() && read_err() && wait_exit());
  };
  // The default time limit of zero expires at once, so a caller has to set one.
  asio::steady_timer deadline(executor, command.time_limit);
  // Whichever side finishes first cancels the other. Index 0 is the work, index 1 the deadline.
  auto ended = co_await (work() || deadline.async_wait(kTuple));
  if (ended.index() == 1) {
    if (command.term_grace.count() > 0) {
      ::kill(-pid, SIGTERM);
      // Ends early if the leader exits. What remains of the group gets SIGKILL from `child` on
      // return.
      asio::steady_timer grace(executor, command.term_grace);
      co_await (exited.async_wait(asio::posix::descriptor_base::wait_read, kTuple) ||
                grace.async_wait(kTuple));
    }
    co_return failure(Stage::time_limit, std::make_error_code(std::errc::timed_out))
        .context("the program did not finish in time");
  }
  if (input_error && !command.input_may_fail) co_return failure(Stage::input, input_error);
  if (wait_error) co_return failure(Stage::wait, wait_error);
  // The leader has exited by now, so this does not wait for it; helpers it left behind are killed.
  done.wait_status = child.reap();
  co_return done;
}

} // namespace terminal_host::process
