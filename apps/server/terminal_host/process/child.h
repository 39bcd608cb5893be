#pragma once
// Running a helper program to its end from the event loop, without holding a thread: the one
// place the daemon starts short-lived programs (probes, git, and the runners built on them).
//
// The child gets exactly the environment given, a descriptor table holding only its three
// standard streams, default signal handling and a process group of its own. It is waited for
// through a process descriptor; when the time limit passes, or when the awaiting task is
// abandoned, its whole group is killed and the child reaped. No process of it outlives the run.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error/result.h"

namespace terminal_host::process {

// The first regular file named `name` with an execute bit in the absolute folders of
// `search_path` (a PATH value); relative and empty entries are never searched.
std::optional<std::filesystem::path> executable(std::string_view name,
                                                std::string_view search_path);
// The same on the daemon's own PATH; none when PATH is unset.
std::optional<std::filesystem::path> executable(std::string_view name);

// The daemon's environment as "NAME=value" texts, without the variables named in `drop`.
std::vector<std::string> environment_without(const std::vector<std::string_view> &drop);
// Sets NAME to value in an environment list, replacing an earlier value.
void set_variable(std::vector<std::string> &environment, std::string_view name,
                  std::string_view value);

struct Command {
  std::filesystem::path program; // a path, never looked up
  std::vector<std::string> args; // after the program's own name
  std::vector<std::string> environment;
  // The working folder; none keeps the daemon's.
  std::optional<std::filesystem::path> folder;
  // Written to standard input, which is then closed; none gives the null device.
  std::optional<std::string> input;
  // A program that may end without reading all its input (a failed remote login): a failed
  // write is then no failure of the run.
  bool input_may_fail = false;
  std::chrono::milliseconds time_limit{0};
  // When the time limit passes, the group is first asked to end (SIGTERM) and killed only this
  // much later, unless the program ended meanwhile: a program that takes back what it holds on
  // SIGTERM (git removes its lock files) is given that long. None kills at once.
  std::chrono::milliseconds term_grace{0};
  // Standard output keeps its first `output_limit` bytes, standard error its last
  // `error_limit` bytes (0 sends it to the null device); both are read to their ends.
  std::size_t output_limit = 0;
  std::size_t error_limit = 0;
  // Of `start`: standard output on a socket rather than a pipe, so that the daemon can end its
  // own reading side at once (`shutdown`) and meet the end of the output, without waiting for
  // the program to close its side, which a program the kernel keeps waiting may never do.
  bool output_socket = false;
};

struct Finished {
  int wait_status = 0; // as waitpid gives it
  std::string output;
  std::string errors;
  bool output_cut = false; // the program wrote more than `output_limit` bytes
  bool errors_cut = false;

  bool succeeded() const;
};

// Where a run failed, carried as its error's payload with the system's error (ENOENT when the
// program to start is missing); the message is the system's text.
enum class Stage { start, input, wait, time_limit };
struct Failure {
  Stage stage;
  std::error_code code;
};

// Runs the command to its end. Failures carry a `Failure`; the time limit's message is
// "the program did not finish in time".
boost::asio::awaitable<core::Result<Finished>> run(Command command);

// A descriptor closed when it goes, unless released.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept;
  Fd(const Fd &) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release();

private:
  int fd_ = -1;
};

// A started child's process group, killed when this goes (or at `reap`), and its leader reaped.
class Child {
public:
  explicit Child(int pid) : pid_(pid) {}
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() { reap(); }

  // Kills what is left of the group while the leader, reaped last, still holds the group's id,
  // then gives the leader's wait status.
  int reap();
  // The leader was reaped by the caller: nothing is left to kill or wait for.
  void forget() { pid_ = -1; }

private:
  int pid_;
  int status_ = -1;
};

// A program left running for its caller to supervise, with the daemon's ends of its streams.
struct Started {
  int pid = -1;
  Fd process;            // a process descriptor: readable once the program ended
  std::optional<Fd> input; // a socket writing its standard input, so a closed end never raises SIGPIPE
  Fd output;
  Fd errors;
};

// Starts the command with the same clean start as `run` (its `input`, limits and time limit are
// not used): standard input from a socket when `with_input`, else the null device; standard
// output on a pipe (a socket with `output_socket`) and standard error on a pipe. The caller reaps
// `pid`; nothing kills it when the result goes. Failures carry a `Failure` of stage start.
core::Result<Started> start(const Command &command, bool with_input);

} // namespace terminal_host::process
