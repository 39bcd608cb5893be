// A terminal-mode run's terminal is an ordinary terminal of the manager's: made with the run's
// program as its held-back startup command and the run's recorder, stopped and closed like any.

#include "apps/server/terminal_host/sessions/manager_run_terminals.h"

#include <utility>

namespace terminal_host::sessions {

namespace asio = boost::asio;

namespace {

// Adapts a session manager to the interface through which managed runs use terminals. create turns
// a run's description into creation options and answers with the ids of the session and terminal;
// the caller passes that terminal id back as the block in the other calls. start_command then
// releases the held-back program, while stop and completion follow its end. The only state is the
// manager handle, to which each call is forwarded.
class ManagerRunTerminals final : public executions::RunTerminals {
public:
  explicit ManagerRunTerminals(SessionManager manager) : manager_(std::move(manager)) {}

  std::optional<std::string> default_cwd() const override { return manager_.default_cwd(); }

  asio::awaitable<core::Result<executions::RunTerminalPlace>>
  create(executions::RunTerminal terminal) override {
    CreationOptions options;
    options.execution = core::terminal::TerminalCommand{std::move(terminal.argv), true};
    options.environment = std::move(terminal.environment);
    options.managed_run = std::move(terminal.run_id);
    options.recorder = std::move(terminal.recorder);
    // Only argv, environment, run_id and recorder were moved out above, so folder, session and
    // size are still whole here. Without a session the other call is used, and the caller learns
    // the session id from the answer.
    auto creating = terminal.session
                        ? manager_.create_terminal_with_options(std::move(options), std::nullopt,
                                                                std::nullopt, terminal.folder,
                                                                *terminal.session, terminal.size)
                        : manager_.create_with_options(std::move(options), std::nullopt,
                                                       terminal.folder, terminal.size);
    auto created = co_await std::move(creating);
    if (!created.ok()) co_return std::move(created).error();
    co_return executions::RunTerminalPlace{created->group.id, created->id};
  }

  void start_command(std::uint64_t block) override { manager_.start_command(block); }

  asio::awaitable<core::Status> stop(std::uint64_t block) override {
    auto stopping = manager_.stop(block);
    // The exit code and signal in a successful answer are dropped here.
    auto stopped = co_await std::move(stopping);
    if (!stopped.ok()) co_return std::move(stopped).error();
    co_return core::ok();
  }

  bool exists(std::uint64_t block) const override { return manager_.find(block).ok(); }

  // The outer optional is empty when the workspace has no such terminal, the inner one when its
  // record has no completion yet. A stop request fills in an interrupted completion if none is
  // there.
  std::optional<std::optional<core::workspace::TerminalCompletion>>
  completion(std::uint64_t block) const override {
    return manager_.terminal_completion(block);
  }

private:
  SessionManager manager_;
};

} // namespace

std::shared_ptr<executions::RunTerminals> run_terminals(SessionManager manager) {
  return std::make_shared<ManagerRunTerminals>(std::move(manager));
}

} // namespace terminal_host::sessions
