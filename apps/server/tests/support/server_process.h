#pragma once
// The built daemon program run as a real process: its exit status and its standard output and
// error, with the environment and working folder a test chooses.

#include <sys/types.h>

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace terminal_host::test {

// The programs as this build made them.
std::filesystem::path server_program();
std::filesystem::path probe_program();

struct ServerRun {
  std::vector<std::string> args;
  // Variables to set (a value) or remove (nullopt) in the program's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
};

// Whose standard input the program reads: the test's own, or a pipe the test writes
// (`ServerProcess::write_input`).
enum class ProcessInput { Inherited, Piped };

struct Exited {
  int status = -1; // the exit status, or -1 when a signal ended the process
  std::string out;
  std::string err;
};

class ServerProcess {
public:
  explicit ServerProcess(const ServerRun &run,
                         const std::filesystem::path &program = server_program(),
                         ProcessInput input = ProcessInput::Inherited);
  ServerProcess(const ServerProcess &) = delete;
  ServerProcess &operator=(const ServerProcess &) = delete;
  // Kills a process still running.
  ~ServerProcess();

  pid_t pid() const { return pid_; }
  // Waits until standard output holds `text`; false when the process ended or time ran out.
  bool wait_for_output(const std::string &text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until standard output holds a whole line that starts with `start`; that line without
  // its line feed, or nothing when the process ended or time ran out.
  std::optional<std::string>
  wait_for_line(const std::string &start,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int number);
  // Of a process started with ProcessInput::Piped: writes to its standard input, or ends it.
  void write_input(const std::string &text);
  void close_input();
  // Waits for the end and everything it wrote.
  Exited wait();
  // The same, or nothing when the process is still running after `limit`.
  std::optional<Exited> wait_for(std::chrono::milliseconds limit);
  std::string out() const;

private:
  void read_pipe(int fd, std::string &into);

  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<Exited> exited_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int open_pipes_ = 2;
  std::thread out_reader_;
  std::thread err_reader_;
};

// The banner's last line: the daemon is ready and listens for its stop signals.
inline constexpr const char *kLastBannerLine = "Ctrl+C stops the server and its sessions.\n";

// A private daemon on its own state directory and a free loopback port, told by no service
// manager, without colours.
ServerRun daemon_run(const std::filesystem::path &state_dir, std::vector<std::string> more = {});

// The address a daemon announced in its banner ("Shared terminal server listening on ..."):
// its text (empty when the banner holds none), and as an endpoint.
std::string announced_address(const std::string &out);
std::optional<boost::asio::ip::udp::endpoint> announced_endpoint(const std::string &out);

// A whole file's text (empty when it cannot be read).
std::string read_text(const std::filesystem::path &path);

// Runs to the end.
Exited run_server(const ServerRun &run);
Exited run_probe(const ServerRun &run);

// A daemon's set-up on `root`/state whose shells are /bin/sh started in `root` with a plain
// prompt, and what the probe program says of it.
class ShellDaemon {
public:
  explicit ShellDaemon(const std::filesystem::path &root);

  const std::filesystem::path &state() const { return state_; }
  ServerRun run(std::vector<std::string> more = {}) const;

  Exited probe(std::vector<std::string> args) const;
  // The probe's answer to a command that must succeed, without its final line feed.
  std::string answer(std::vector<std::string> args) const;
  // The screen, read again until one of its rows is exactly `row` (output may still be on its
  // way), ten seconds at the most.
  std::string screen_with_row(const std::string &id, const std::string &row) const;

private:
  std::filesystem::path state_;
  std::filesystem::path home_;
};

} // namespace terminal_host::test
