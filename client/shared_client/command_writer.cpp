// The command writer: the only writer of the main stream. Each command is refused, handed to the
// search stream, answered by the local replica, or written to the host, one at a time in order.

#include <chrono>
#include <optional>

#include "client/shared_client/tasks.h"
#include "client/shared_client/wire.h"
#include "core/async/recv_unless.h"
#include "core/log/log.h"

namespace shared_client {

namespace asio = boost::asio;
namespace command = core::shared::command;
using Clock = std::chrono::steady_clock;

namespace {

const core::log::Target kLog("shared_client::commands");
constexpr std::chrono::seconds kSlowCommand{1};

asio::awaitable<std::optional<ClientCommand>> next_command(WriterInputs& in, bool& closing_seen) {
  if (!closing_seen) {
    // What is queued leaves before the closing is looked at, and a closing that comes first
    // takes nothing: a command taken as the closing won would be dropped (the command sent last
    // before a shutdown, an Enter after its line, never left).
    auto got = co_await core::async::recv_unless(in.commands, in.closing);
    if (got.index() == 0) co_return std::get<0>(std::move(got));
    closing_seen = true;
    // Nothing new is accepted from here on; what is queued still leaves.
    in.commands.close();
  }
  co_return in.commands.try_recv();
}

struct Handled {
  core::Status result;
  std::optional<Clock::duration> drawn;
};

Handled handled(core::Status result = core::ok(), std::optional<Clock::duration> drawn = {}) {
  return Handled{std::move(result), drawn};
}

asio::awaitable<Handled> handle(WriterInputs& in, ClientCommand command, Clock::time_point start) {
  if (in.search && core::shared::is_search_command(command)) {
    if (!co_await in.search->send(std::move(command))) {
      co_return handled(core::Error("the search command queue is closed")
                            .context("search stream stopped"));
    }
    co_return handled();
  }
  std::optional<Clock::duration> drawn;
  if (in.worker) {
    if (const auto* resync = std::get_if<command::Resync>(&command.value)) {
      auto [done, forgotten] = core::async::make_oneshot<bool>();
      auto sent = in.worker->send(resync->session_id,
                                  terminal_engine::ReplicaRequest{
                                      terminal_engine::ReplicaRequest::Forget{resync->session_id,
                                                                              std::move(done)}});
      if (!sent) co_return handled(std::move(sent));
      if (!co_await forgotten.recv()) co_return handled(worker_stopped());
    } else if (const auto* input = std::get_if<command::Input>(&command.value)) {
      using Answer = core::Result<terminal_engine::Replicas::InputResult>;
      auto [reply, answer] = core::async::make_oneshot<Answer>();
      auto sent = in.worker->send(input->session_id,
                                  terminal_engine::ReplicaRequest{
                                      terminal_engine::ReplicaRequest::Input{
                                          input->session_id, input->event, std::move(reply)}});
      if (!sent) co_return handled(std::move(sent));
      auto answered = co_await answer.recv();
      if (!answered) co_return handled(worker_stopped());
      if (!*answered) co_return handled(std::move(*answered).error());
      auto result = std::move(**answered);
      if (result.snapshot) {
        Shown shown{Shown::Snapshot{std::move(*result.snapshot)}};
        if (!co_await in.display.queue(std::move(shown))) co_return handled(Display::stopped());
      }
      drawn = Clock::now() - start;
      if (result.local) co_return handled(core::ok(), drawn);
    }
  }
  auto frame = encode(command);
  if (!frame) co_return handled(std::move(frame).error(), drawn);
  in.window->sending(command);
  auto written = co_await write_frame(*in.stream, *frame, in.write_deadline,
                                      "input write deadline exceeded");
  co_return handled(std::move(written), drawn);
}

} // namespace

Task write_commands(WriterInputs in) {
  bool closing_seen = false;
  for (;;) {
    auto command = co_await next_command(in, closing_seen);
    if (!command) {
      auto finished = co_await in.stream->finish();
      if (!finished) co_return finished;
      // Whether the host took all of it or stopped the stream, the writer is done.
      co_return core::ok();
    }
    if (std::holds_alternative<command::Hello>(command->value)) {
      co_return core::Error("HELLO already sent");
    }
    const auto start = Clock::now();
    const bool input = std::holds_alternative<command::Input>(command->value);
    Handled handled = co_await handle(in, std::move(*command), start);
    const auto took = Clock::now() - start;
    if (took >= kSlowCommand) {
      using ms = std::chrono::milliseconds;
      kLog.warn("A command took over a second to leave this client input={} drawn={} took={}ms",
                input,
                handled.drawn ? fmt::format("{}ms", std::chrono::duration_cast<ms>(*handled.drawn).count())
                              : std::string("none"),
                std::chrono::duration_cast<ms>(took).count());
    }
    if (!handled.result) co_return std::move(handled.result);
  }
}

} // namespace shared_client
