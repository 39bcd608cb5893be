/*
 * Starts a daemon for a test, has the live-upgrade command replace it, and follows its runs across
 * the change. Commands become JSON text and travel either through a one-off probe call or through
 * a Window, whose connection stays open. Answers are searched as text, not parsed. A test that
 * reaps successors calls become_subreaper() first: a daemon orphaned earlier would go to another
 * parent and waitpid could not collect it. For input checks, fed_chunk() makes numbered data,
 * input_command() wraps it, and fed_input() compares the program's copy with the window's answers.
 */
#include "apps/server/tests/support/upgraded_daemon.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include "core/executions/identifiers.h"
#include "core/text/base64.h"

namespace terminal_host::test {

namespace fs = std::filesystem;

void become_subreaper() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

// Blocks until the process has ended, so `pid` must be a child of the caller, by birth or by
// adoption as subreaper.
void stop_and_reap(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void reap_orphans() {
  // Ends on 0 (children remain, none has ended) and on -1 (no children). The pid -1 matches any
  // child, so a status that other code still waits for would be taken here too.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

UpgradedDaemon::UpgradedDaemon(const fs::path &root,
                               std::map<std::string, std::optional<std::string>> env,
                               const fs::path &program)
    : ShellDaemon(root) {
  ServerRun started = run();
  // An entry given by the caller replaces one of the same name from run().
  for (auto &[name, value] : env) started.env[name] = value;
  process_ = std::make_unique<ServerProcess>(started, program);
}

// process_ keeps naming the process started first; the successor's pid comes from upgraded_pid()
// or published_pid().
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
  // The marker `"pid":` is 6 characters long, and atoi stops at the first character after the
  // digits.
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 6);
}

// The line must open the output: "Daemon upgraded: now PID 4321" gives 4321, while the same words
// after other text give -1.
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

// Takes the first match and stops at the next quote without decoding escapes, so it suits plain
// values such as ids and states. In `{"state":"finished"}` the marker is found at 1 and is 9 long,
// so the value starts at 10.
std::string quoted_value(const std::string &answer, const std::string &key) {
  const std::string marker = "\"" + key + "\":\"";
  const auto at = answer.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  return answer.substr(start, answer.find('"', start) - start);
}

namespace {
core::execution::ExecutionRequest run_request(std::vector<std::string> argv,
                                              core::execution::ExecutionMode mode,
                                              const fs::path &cwd) {
  namespace execution = core::execution;
  execution::ExecutionRequest request;
  // A fresh id for each request keeps two runs with the same argv apart.
  request.request_id = *execution::RequestId::parse(*execution::new_id("req_"));
  request.argv = std::move(argv);
  request.mode = mode;
  request.cwd = cwd.string();
  return request;
}
} // namespace

std::string start_run(const ShellDaemon &daemon, std::vector<std::string> argv,
                      core::execution::ExecutionMode mode, const fs::path &cwd,
                      std::optional<std::uint64_t> timeout_ms) {
  auto request = run_request(std::move(argv), mode, cwd);
  request.timeout_ms = timeout_ms;
  const std::string answer = daemon.answer(
      {"raw", "--until", "ExecutionAccepted",
       command_text(core::shared::command::StartExecution{request})});
  const std::string run = quoted_value(answer, "run_id");
  // EXPECT rather than ASSERT, because ASSERT cannot return from a function that gives a value;
  // the caller still gets the empty id.
  EXPECT_FALSE(run.empty()) << answer;
  return run;
}

} // namespace terminal_host::test

namespace terminal_host::test {

Window::Window(const ShellDaemon &daemon)
    : probe_(std::make_unique<ServerProcess>(
          ServerRun{{"--state-dir", daemon.state().string(), "raw"}, {}, std::nullopt},
          probe_program(), ProcessInput::Piped)) {}

void Window::send(const core::shared::ClientCommand &command) {
  probe_->write_input(command_text(command) + "\n");
}

std::string Window::start_run(std::vector<std::string> argv, const fs::path &cwd) {
  auto request = run_request(std::move(argv), core::execution::ExecutionMode::Pipe, cwd);
  request.accept_stdin = true;
  // Counted before sending, so that an earlier run's acceptance is not taken for this one's.
  const std::size_t before = events({"ExecutionAccepted"}).size();
  send(core::shared::command::StartExecution{request});
  // 6000 tries 10 ms apart, about a minute. A refusal is not looked for, so it also ends here as a
  // timeout.
  for (int attempt = 0; attempt < 6000; ++attempt) {
    const auto accepted = events({"ExecutionAccepted"});
    if (accepted.size() > before) return quoted_value(accepted.back(), "run_id");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no run started: " << probe_->out();
  return "";
}

std::vector<std::string> Window::events(const std::vector<std::string> &names) const {
  std::vector<std::string> found;
  std::istringstream lines(probe_->out());
  for (std::string line; std::getline(lines, line);) {
    for (const std::string &name : names) {
      // The closing quote belongs to the match, so "Execution" does not pick up
      // "ExecutionAccepted" lines.
      if (line.starts_with("{\"" + name + "\"")) found.push_back(line);
    }
  }
  return found;
}

std::string final_receipt(const ShellDaemon &daemon, const std::string &run) {
  // `run` must be an id that parse() accepts, since the result is dereferenced unchecked.
  const std::string get = command_text(
      core::shared::command::GetExecution{*core::execution::RunId::parse(run)});
  std::string answer;
  for (int attempt = 0; attempt < 600; ++attempt) {
    answer = daemon.answer({"raw", "--quiet-ms", "100", "--until", "ExecutionRecord", get});
    const std::string state = quoted_value(answer, "state");
    // Both states are final; any other, or an answer without one, is asked for again.
    if (state == "finished" || state == "interrupted_unknown") return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "run " << run << " did not end: " << answer;
  return answer;
}

std::string journal(const ShellDaemon &daemon, const std::string &run, const std::string &stream) {
  for (const auto &entry : fs::recursive_directory_iterator(daemon.state())) {
    // The run's folder is recognised by its name alone, at whatever depth it lies.
    if (entry.path().filename() == run) return read_text(entry.path() / stream);
  }
  return "";
}

core::shared::ClientCommand input_command(const std::string &run, const std::string &bytes) {
  return core::shared::command::WriteExecutionInput{
      *core::execution::RunId::parse(run),
      core::text::base64_encode(
          std::span(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()),
          core::text::Base64Alphabet::Standard)};
}

std::string fed_chunk(int index) {
  // The mark is 10 characters for indexes up to 99999999, so 1600 of them fill the 16000 bytes
  // exactly. A length that does not divide kFedChunk would make chunks too long and shift all
  // later ones.
  const std::string mark = fmt::format("<{:08d}>", index);
  std::string chunk;
  while (chunk.size() < kFedChunk) chunk += mark;
  return chunk;
}

FedInput fed_input(const std::string &output, const std::vector<std::string> &answers) {
  FedInput input;
  std::set<int> copied;
  int last = -1;
  for (std::size_t at = 0; at < output.size(); at += kFedChunk) {
    const int index = std::atoi(output.c_str() + at + 1);
    // Skipping the "<" lets atoi read the number up to ">". A cut last chunk compares unequal, and
    // a repeated or late one has index <= last: copies 0, 1, 1 give damaged 1 and taken 2.
    if (output.compare(at, kFedChunk, fed_chunk(index)) != 0 || index <= last) ++input.damaged;
    last = std::max(last, index);
    copied.insert(index);
  }
  input.taken = static_cast<int>(copied.size());
  // Answer i belongs to chunk i. Chunks beyond the last answer are not judged here, as a dropped
  // connection leaves their fate open.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const bool accepted = answers[i].starts_with("{\"ExecutionInputAccepted\"");
    const bool found = copied.contains(static_cast<int>(i));
    if (accepted && !found) ++input.lost;
    if (!accepted && found) ++input.damaged;
  }
  return input;
}

std::string Window::ended() {
  probe_->close_input();
  EXPECT_TRUE(probe_->wait_for(std::chrono::seconds(20))) << "the window is still connected";
  return probe_->out();
}

} // namespace terminal_host::test
