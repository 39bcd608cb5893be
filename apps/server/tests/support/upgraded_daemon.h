#pragma once
// A daemon process that is live-upgraded: started by the caller, replaced by new processes of a
// build through the command line, and its managed runs started through the probe program.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/commands/client_command.h"
#include "core/executions/execution_request.h"
#include "apps/server/tests/support/server_process.h"

namespace terminal_host::test {

// The daemons that outlive their parent become the caller's children, so they can be reaped.
void become_subreaper();
void stop_and_reap(pid_t pid);
// Every orphan that ended meanwhile (shells of a stopped daemon).
void reap_orphans();

// A daemon started at once (its shells /bin/sh), `env` added to its environment.
class UpgradedDaemon : public ShellDaemon {
public:
  explicit UpgradedDaemon(const std::filesystem::path &root,
                          std::map<std::string, std::optional<std::string>> env = {},
                          const std::filesystem::path &program = server_program());
  ServerProcess &process() { return *process_; }

  Exited upgrade(const std::filesystem::path &binary) const;
  Exited check() const;
  // The pid the discovery file names.
  pid_t published_pid() const;

private:
  std::unique_ptr<ServerProcess> process_;
};

// The successor's pid in the command line's "Daemon upgraded: now PID {}" line, or -1.
pid_t upgraded_pid(const std::string &out);

// A command as the probe's "raw" sends it.
std::string command_text(const core::shared::ClientCommand &command);

// The text of `"key":"…"` in a daemon's answer; empty when it is not there.
std::string quoted_value(const std::string &answer, const std::string &key);

// Starts a managed run through the daemon's clients' command: its run id (empty when refused).
std::string start_run(const ShellDaemon &daemon, std::vector<std::string> argv,
                      core::execution::ExecutionMode mode, const std::filesystem::path &cwd,
                      std::optional<std::uint64_t> timeout_ms = std::nullopt);

// The run's receipt once it is final (asked again until then, a minute at most; a failure of the
// test after that).
std::string final_receipt(const ShellDaemon &daemon, const std::string &run);
// A journal's file ("stdout", "stderr", "terminal") in the daemon's output folder.
std::string journal(const ShellDaemon &daemon, const std::string &run, const std::string &stream);

// A window that stays connected: the probe's "raw" conversation, its commands written to it as
// they come and its events read from what it prints, one line each. It ends with its connection
// (a live upgrade drops it).
class Window {
public:
  explicit Window(const ShellDaemon &daemon);

  void send(const core::shared::ClientCommand &command);
  // Starts a pipe run in `cwd` that takes this window's input: its run id (empty when refused).
  std::string start_run(std::vector<std::string> argv, const std::filesystem::path &cwd);
  // Each line it printed that starts with one of `events` ("{\"Error\"" …), in order.
  std::vector<std::string> events(const std::vector<std::string> &names) const;
  // Waits (20 s at most) until the connection is gone; what it printed.
  std::string ended();

private:
  std::unique_ptr<ServerProcess> probe_;
};

// A window's input to a run, as base64.
core::shared::ClientCommand input_command(const std::string &run, const std::string &bytes);
// Chunk `index` of the input a window feeds a run with: its number in brackets, over and over,
// so that a chunk lost, doubled or cut shows in what the run's program copied.
inline constexpr std::size_t kFedChunk = 16000;
std::string fed_chunk(int index);
// What a program that copies its input wrote, against its window's answers (one for each chunk
// sent, in order; a connection dropped first leaves the last ones unanswered, taken or not).
struct FedInput {
  int taken = 0;   // chunks copied
  int lost = 0;    // answered as taken, never copied
  int damaged = 0; // copied though refused, out of order, or not whole
};
FedInput fed_input(const std::string &output, const std::vector<std::string> &answers);

} // namespace terminal_host::test
