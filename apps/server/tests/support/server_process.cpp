/*
 * Starts a program as a child process, gathers what it prints and hands back its exit status and
 * text, with helpers on top that build daemon and probe command lines. The constructor forks and
 * starts one reader thread per output pipe; the readers append to out_ and err_ under mutex_ and
 * notify changed_, on which the output waits sleep. Those waits also end once both pipes are
 * closed. Reaping happens in wait, which joins the readers and keeps the result in exited_ for
 * later calls and for the destructor.
 */
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace terminal_host::test {

std::string announced_address(const std::string &out) {
  const std::string prefix = "Shared terminal server listening on ";
  const auto start = out.find(prefix);
  if (start == std::string::npos) return "";
  const auto end = out.find('\n', start);
  // Without a line feed after the prefix, end is npos and substr cuts the oversized count at the
  // end of the text.
  return out.substr(start + prefix.size(), end - start - prefix.size());
}

std::optional<boost::asio::ip::udp::endpoint> announced_endpoint(const std::string &out) {
  const std::string address = announced_address(out);
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address.substr(0, colon), ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::udp::endpoint(
      ip, static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
}

// The build passes where it put each program: the test programs and the programs live in
// different folders depending on the build's layout.
std::filesystem::path server_program() { return CALLOVERDINE_SERVER_PROGRAM; }
std::filesystem::path probe_program() { return CALLOVERDINE_PROBE_PROGRAM; }

ServerProcess::ServerProcess(const ServerRun &run, const std::filesystem::path &program_path,
                             ProcessInput input) {
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of other programs the test starts, where a stray
  // copy of a write end would hold off end of file. The dup2 copies in the child lack the flag, so
  // they survive execve.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      (input == ProcessInput::Piped && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe");
  }
  // A process that ended early makes a write to its input fail, not end the test.
  if (input == ProcessInput::Piped) ::signal(SIGPIPE, SIG_IGN);
  const std::string program = program_path.string();
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), run.args.begin(), run.args.end());

  // Everything the child needs is made before the fork: only async-signal-safe calls after it,
  // since other threads (readers of other processes) may hold the allocator's lock.
  std::map<std::string, std::string> environment;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    if (eq != std::string::npos) environment[text.substr(0, eq)] = text.substr(eq + 1);
  }
  // Applied over the inherited environment, so the run's own values win.
  for (const auto &[name, value] : run.env) {
    if (value) {
      environment[name] = *value;
    } else {
      environment.erase(name);
    }
  }
  std::vector<std::string> env_text;
  for (const auto &[name, value] : environment)
    env_text.push_back(name + "=" + value);
  // The pointers lead into env_text and argv_text, which must stay unchanged until execve has used
  // them.
  std::vector<char *> envp;
  for (auto &entry : env_text)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char *> argv;
  for (auto &arg : argv_text)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (in_pipe[0] >= 0) ::dup2(in_pipe[0], 0);
    if (run.cwd && ::chdir(run.cwd->c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent gives up the child's ends: its own copy of a write end would keep read_pipe from
  // ever seeing end of file.
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  // Stays -1 for inherited input, which turns write_input and close_input into no-ops.
  input_ = in_pipe[1];
  // Both pipes are drained at the same time, so the child cannot block on a full one while the
  // other is being read.
  out_reader_ = std::thread([this, fd = out_pipe[0]] { read_pipe(fd, out_); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { read_pipe(fd, err_); });
}

// Once exited_ is set the pid has been reaped and may belong to another process, so it is not
// signalled. Otherwise wait also joins the readers, which must happen before their thread objects
// are destroyed.
ServerProcess::~ServerProcess() {
  close_input();
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void ServerProcess::write_input(const std::string &text) {
  std::size_t written = 0;
  // A pipe may take only part of the text, so the loop goes on from what was written; an error
  // other than EINTR drops the rest.
  while (input_ >= 0 && written < text.size()) {
    const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

void ServerProcess::close_input() {
  if (input_ >= 0) ::close(std::exchange(input_, -1));
}

void ServerProcess::read_pipe(int fd, std::string &into) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Taken only after read returns, so a silent process never keeps the lock from the waiters.
    std::lock_guard lock(mutex_);
    into.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // Counts down from 2; at 0 no more output can come, and waiters stop early.
  --open_pipes_;
  changed_.notify_all();
}

bool ServerProcess::wait_for_output(const std::string &text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate also holds when both pipes have closed, so the text is looked for again, still
  // under the lock.
  return changed_.wait_for(lock, timeout, [&] {
    return out_.find(text) != std::string::npos || open_pipes_ == 0;
  }) && out_.find(text) != std::string::npos;
}

std::optional<std::string> ServerProcess::wait_for_line(const std::string &start,
                                                        std::chrono::milliseconds timeout) {
  std::optional<std::string> line;
  // Only finished lines count: for start "ready" and output "ab\nready 1\nrea", the scan goes from
  // 0 to 3 and yields "ready 1".
  const auto found = [&] {
    for (std::size_t at = 0; at < out_.size();) {
      const auto end = out_.find('\n', at);
      if (end == std::string::npos) break;
      if (out_.compare(at, start.size(), start) == 0) {
        line = out_.substr(at, end - at);
        return true;
      }
      at = end + 1;
    }
    return open_pipes_ == 0;
  };
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, found);
  return line;
}

void ServerProcess::signal(int number) { ::kill(pid_, number); }

Exited ServerProcess::wait() {
  if (exited_) return *exited_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // The process can end with output still in the pipes; joining first makes the copies below
  // complete.
  out_reader_.join();
  err_reader_.join();
  Exited exited;
  exited.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::lock_guard lock(mutex_);
  exited.out = out_;
  exited.err = err_;
  exited_ = exited;
  return exited;
}

std::optional<Exited> ServerProcess::wait_for(std::chrono::milliseconds limit) {
  if (exited_) return exited_;
  // The process descriptor becomes readable once the process has ended.
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (process >= 0) {
    pollfd ended{process, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&ended, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    ::close(process);
    // Polling does not reap, so after a timeout the process runs on and can be waited for again.
    if (ready == 0) return std::nullopt;
  }
  return wait();
}

std::string ServerProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

ServerRun daemon_run(const std::filesystem::path &state_dir, std::vector<std::string> more) {
  // Port 0 lets the kernel choose a free port, which announced_endpoint then reads from the
  // banner.
  ServerRun run{{"--daemon", "--state-dir", state_dir.string(), "--listen", "127.0.0.1:0"},
                {{"NOTIFY_SOCKET", std::nullopt}, {"NO_COLOR", "1"}},
                std::nullopt};
  run.args.insert(run.args.end(), more.begin(), more.end());
  return run;
}

std::string read_text(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary lives until wait has returned, so its destructor finds the process already reaped.
Exited run_server(const ServerRun &run) { return ServerProcess(run).wait(); }
Exited run_probe(const ServerRun &run) { return ServerProcess(run, probe_program()).wait(); }

ShellDaemon::ShellDaemon(const std::filesystem::path &root) : state_(root / "state"), home_(root) {}

ServerRun ShellDaemon::run(std::vector<std::string> more) const {
  more.insert(more.begin(), {"--shell", "/bin/sh"});
  ServerRun run = daemon_run(state_, std::move(more));
  run.env["HOME"] = home_.string();
  run.env["PS1"] = "$ ";
  return run;
}

Exited ShellDaemon::probe(std::vector<std::string> args) const {
  // Goes before the command: {"screen", id} becomes --state-dir, the folder, screen, id.
  args.insert(args.begin(), {"--state-dir", state_.string()});
  return run_probe({std::move(args), {}, std::nullopt});
}

std::string ShellDaemon::answer(std::vector<std::string> args) const {
  const Exited exited = probe(std::move(args));
  EXPECT_EQ(exited.status, 0) << exited.err;
  std::string out = exited.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string ShellDaemon::screen_with_row(const std::string &id, const std::string &row) const {
  std::string screen;
  // Every attempt runs a new probe process. The last screen comes back even when the row never
  // appeared, so the caller must check it.
  for (int attempt = 0; attempt < 200; ++attempt) {
    screen = answer({"screen", id});
    std::istringstream rows(screen);
    for (std::string line; std::getline(rows, line);) {
      if (line == row) return screen;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return screen;
}

} // namespace terminal_host::test
