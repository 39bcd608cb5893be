#include "apps/server/tests/support/upgraded_daemon.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/executions/identifiers.h"

namespace terminal_host::test {

namespace fs = std::filesystem;

void become_subreaper() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

void stop_and_reap(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void reap_orphans() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

UpgradedDaemon::UpgradedDaemon(const fs::path &root,
                               std::map<std::string, std::optional<std::string>> env)
    : ShellDaemon(root) {
  ServerRun started = run();
  for (auto &[name, value] : env) started.env[name] = value;
  process_ = std::make_unique<ServerProcess>(started);
}

Exited UpgradedDaemon::upgrade(const fs::path &binary) const {
  return run_server(
      {{"live-upgrade", "--state-dir", state().string(), "--binary", binary.string()}, {}, {}});
}

Exited UpgradedDaemon::check() const {
  return run_server({{"live-upgrade", "--check", "--state-dir", state().string()}, {}, {}});
}

pid_t UpgradedDaemon::published_pid() const {
  const std::string text = read_text(state() / "daemon.json");
  const auto at = text.find("\"pid\":");
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 6);
}

pid_t upgraded_pid(const std::string &out) {
  const std::string prefix = "Daemon upgraded: now PID ";
  if (!out.starts_with(prefix)) return -1;
  return std::atoi(out.c_str() + prefix.size());
}

std::string command_text(const core::shared::ClientCommand &command) {
  std::string text;
  core::json::Writer w(text);
  write_json(w, command);
  return text;
}

std::string quoted_value(const std::string &answer, const std::string &key) {
  const std::string marker = "\"" + key + "\":\"";
  const auto at = answer.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  return answer.substr(start, answer.find('"', start) - start);
}

std::string start_run(const ShellDaemon &daemon, std::vector<std::string> argv,
                      core::execution::ExecutionMode mode, const fs::path &cwd,
                      std::optional<std::uint64_t> timeout_ms) {
  namespace execution = core::execution;
  execution::ExecutionRequest request;
  request.request_id = *execution::RequestId::parse(*execution::new_id("req_"));
  request.argv = std::move(argv);
  request.mode = mode;
  request.cwd = cwd.string();
  request.timeout_ms = timeout_ms;
  const std::string answer = daemon.answer(
      {"raw", "--until", "ExecutionAccepted",
       command_text(core::shared::command::StartExecution{request})});
  const std::string run = quoted_value(answer, "run_id");
  EXPECT_FALSE(run.empty()) << answer;
  return run;
}

} // namespace terminal_host::test
