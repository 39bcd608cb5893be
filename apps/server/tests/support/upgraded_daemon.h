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
                          std::map<std::string, std::optional<std::string>> env = {});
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

} // namespace terminal_host::test
