/*
 * Carries out one command about managed runs and answers it with a single event or an error.
 * apply_execution_command makes sure the host has a runner, bundles what the command needs in a
 * RunCall and passes it on to the run_command overload for the command's type; a command of
 * another route ends in an error. Reads of output and artifacts are done on the runner's blocking
 * pool, and their bytes travel as base64 text.
 */
#include "apps/server/terminal_host/shared_server/execution_commands.h"

#include <algorithm>
#include <span>
#include <variant>

#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/shared_server/command_checks.h"
#include "core/executions/execution_input.h"
#include "core/host/blocking_call.h"
#include "core/json/json.h"
#include "core/text/base64.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace event = core::shared::event;
using core::shared::ServerEvent;

// Turns a missing record into an error, so callers can pass it on with CO_TRY and need no test of
// their own.
core::Result<core::execution::ExecutionRecord> receipt(const executions::Executions &runner,
                                                      const core::execution::RunId &run) {
  auto record = runner.get(run);
  if (!record) return core::Error("execution does not exist");
  return std::move(*record);
}

asio::awaitable<core::Result<ServerEvent>>
show_in_window(const sessions::SessionManager &manager, const executions::Executions &runner,
               const command::ControlExecutionView &asked,
               const std::function<std::unique_ptr<clients::Workspace>()> &workspace) {
  // An unknown run is refused here, before a workspace is made for it.
  const auto record = CO_TRY(receipt(runner, asked.run_id));
  // This frame owns the workspace, because control_execution_view gets a reference to it and may
  // be suspended while using it.
  const auto copy = workspace();
  // Tested before the clients are involved, so a run in another mode never reaches a window.
  if (record.mode != core::execution::ExecutionMode::Pipe) {
    co_return core::Error("pipe mode is required for this view");
  }
  clients::RunToShow run{record.run_id.text(), record.session, record};
  auto chosen = co_await manager.clients().control_execution_view(run, asked.client, *copy);
  if (!chosen.ok()) co_return std::move(chosen).error();
  co_return ServerEvent{event::ExecutionViewApplied{{*chosen, asked.run_id}}};
}

// File reads for a window run on the blocking pool: a slow disk never holds the loop. They are
// built outside the command coroutine below: g++ 12 fails to compile a lambda there that
// captures the variable of an if's condition.
auto read_output_off_loop(const executions::Executions &runner,
                          command::ReadExecutionOutput read) {
  // The closure owns the request but only refers to the runner, which must therefore outlive the
  // read.
  return core::host::blocking_result(
      runner.blocking(),
      [&runner, read = std::move(read)] { return runner.read(read.run_id, read.stream, read.offset); },
      "execution output could not be read");
}

auto read_artifact_off_loop(const executions::Executions &runner, command::ReadArtifact read) {
  return core::host::blocking_result(
      runner.blocking(),
      [&runner, read = std::move(read)] {
        return runner.read_artifact(read.run_id, read.artifact_id, read.offset);
      },
      "artifact could not be read");
}

// The connection a command about managed runs comes from, and the host's runner.
struct RunCall {
  // Everything but the client's number is a reference, so a RunCall must not outlast the command
  // it was made for.
  const sessions::SessionManager &manager;
  std::uint64_t client;
  executions::Executions &runner;
  const std::function<std::unique_ptr<clients::Workspace>()> &workspace;
};

asio::awaitable<core::Result<ServerEvent>> run_command(command::StartExecution start,
                                                       RunCall &call) {
  auto starting = call.manager.start_execution_for(std::move(start.request), call.client);
  auto started = co_await std::move(starting);
  if (!started.ok()) co_return std::move(started).error();
  co_return ServerEvent{event::ExecutionAccepted{std::move(started->first), started->second}};
}

asio::awaitable<core::Result<ServerEvent>> run_command(command::ListExecutions, RunCall &call) {
  std::vector<core::execution::ExecutionRecord> records;
  // The store says which runs there are, and the runner gives the record of each. A run for which
  // the runner has no record is left out and does not fail the whole list.
  for (const auto &stored : call.runner.store()->list()) {
    if (auto record = call.runner.get(stored->run_id)) records.push_back(std::move(*record));
  }
  // Puts the run accepted first at the front. The sort is stable, so runs of the same millisecond
  // keep the store's order: times 30, 10, 10 come out as the second, the third and then the first.
  std::stable_sort(records.begin(), records.end(), [](const auto &a, const auto &b) {
    return a.accepted_at_ms < b.accepted_at_ms;
  });
  co_return ServerEvent{event::Executions{std::move(records)}};
}

asio::awaitable<core::Result<ServerEvent>> run_command(command::GetExecution get, RunCall &call) {
  co_return ServerEvent{event::ExecutionRecord{CO_TRY(receipt(call.runner, get.run_id))}};
}

asio::awaitable<core::Result<ServerEvent>> run_command(command::FindExecution find, RunCall &call) {
  // The request's id only leads to the run's id; the record itself comes from the runner, as for
  // GetExecution. The two steps fail with different messages.
  auto stored = call.runner.store()->get_by_request(find.request_id);
  if (!stored) co_return core::Error("execution request does not exist");
  co_return ServerEvent{event::ExecutionRecord{CO_TRY(receipt(call.runner, stored->run_id))}};
}

asio::awaitable<core::Result<ServerEvent>> run_command(command::ReadExecutionOutput read,
                                                       RunCall &call) {
  // The request is copied into the read, since its run and stream are needed again for the answer.
  auto reading = read_output_off_loop(call.runner, read);
  CO_TRY_AWAIT(auto chunk, std::move(reading));
  // The offset sent is the chunk's own and not the one asked for, so the client is told where
  // these bytes begin.
  co_return ServerEvent{event::ExecutionOutput{read.run_id, read.stream, chunk.offset,
                                               execution_base64(chunk.data), chunk.availability}};
}

asio::awaitable<core::Result<ServerEvent>> run_command(command::StopExecution stop, RunCall &call) {
  auto stopped = co_await call.runner.stop(stop.run_id);
  if (!stopped.ok()) co_return std::move(stopped).error();
  co_return ServerEvent{event::ExecutionRecord{std::move(*stopped)}};
}

asio::awaitable<core::Result<ServerEvent>> run_command(command::WriteExecutionInput write,
                                                       RunCall &call) {
  auto bytes = CO_TRY(core::execution::decode_execution_input(write.data_base64));
  // Taken before the bytes are moved into the runner. It counts decoded bytes: "aGk=" is four
  // characters of base64 but is reported as 2.
  const std::uint64_t size = bytes.size();
  CO_TRY(call.runner.input(write.run_id, call.client, std::move(bytes)));
  co_return ServerEvent{event::ExecutionInputAccepted{write.run_id, size, false}};
}

asio::awaitable<core::Result<ServerEvent>> run_command(command::CloseExecutionInput close,
                                                       RunCall &call) {
  // No value at all, as opposed to a value with no bytes, marks the end of the input. The answer
  // then carries a size of 0 and true.
  CO_TRY(call.runner.input(close.run_id, call.client, std::nullopt));
  co_return ServerEvent{event::ExecutionInputAccepted{close.run_id, 0, true}};
}

asio::awaitable<core::Result<ServerEvent>> run_command(command::ReadArtifact artifact,
                                                       RunCall &call) {
  auto reading = read_artifact_off_loop(call.runner, artifact);
  CO_TRY_AWAIT(auto data, std::move(reading));
  // Unlike an output chunk, the artifact's answer repeats the offset that was asked for.
  co_return ServerEvent{event::ArtifactChunk{artifact.run_id, artifact.artifact_id, artifact.offset,
                                             execution_base64(data)}};
}

asio::awaitable<core::Result<ServerEvent>> run_command(command::ControlExecutionView view,
                                                       RunCall &call) {
  co_return co_await show_in_window(call.manager, call.runner, view, call.workspace);
}

// A coroutine although it awaits nothing, because both branches of the visitor below must return
// the same awaitable type.
asio::awaitable<core::Result<ServerEvent>> not_an_execution_command(std::string_view name) {
  co_return core::make_error("{} is not an execution command", name);
}

// A plain function: GCC 12 destroys a closure made inside a coroutine twice.
asio::awaitable<core::Result<ServerEvent>> run_command(core::shared::ClientCommand c,
                                                       RunCall &call) {
  return std::visit(
      [&call]<class C>(C &v) -> asio::awaitable<core::Result<ServerEvent>> {
        if constexpr (C::kRoute == core::shared::Route::executions) {
          // The command is moved into the overload's own parameter, so it stays valid after `c`
          // has gone with the return of this function.
          return run_command(std::move(v), call);
        } else {
          return not_an_execution_command(C::kName);
        }
      },
      c.value);
}

} // namespace

std::string execution_base64(std::string_view bytes) {
  // The encoder takes unsigned bytes; the cast views the same memory and copies nothing. Every
  // three bytes become four characters, so 6 bytes give 8.
  return core::text::base64_encode(
      std::span(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()),
      core::text::Base64Alphabet::Standard);
}

asio::awaitable<core::Result<ServerEvent>>
apply_execution_command(const sessions::SessionManager &manager, std::uint64_t client,
                        core::shared::ClientCommand c,
                        std::function<std::unique_ptr<clients::Workspace>()> workspace) {
  const auto &runner_handle = manager.runner();
  // Comes before the route is looked at, so on a host without a runner every command gets this
  // error, with its own name in the text.
  if (!runner_handle) co_return core::make_error("{} is not served by this host yet", c.name());
  // Refers to the `workspace` parameter, which lives in this frame, and to the manager's runner.
  // Awaiting the command here keeps the frame in place until it is done.
  RunCall call{manager, client, *runner_handle, workspace};
  co_return co_await run_command(std::move(c), call);
}

// The rules of a start belong to the request itself; this only passes on their verdict.
core::Status check(const core::shared::command::StartExecution &start) {
  return start.request.validate();
}

} // namespace terminal_host::shared_server
