// The supervisor: starts a connection's worker tasks, watches them and the connection, and when
// the session is over stops what still runs, tells the owner why and closes the connection.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/shared_client/tasks.h"
#include "core/log/log.h"

namespace shared_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// What woke the supervisor. The host closed the connection, or the connection failed: `error`
// holds its error. A task's end is not carried here: it stays in the task set until taken, so
// that an end racing another wake-up is never lost.
struct Watched {
  enum class Kind { Abort, TaskEnded, Stream, AcceptFailed } kind;
  core::Error error{std::string()};
};

asio::awaitable<Watched> host_stream(quic::Connection connection) {
  auto stream = co_await connection.accept_stream();
  if (stream) co_return Watched{Watched::Kind::Stream, core::Error(std::string())};
  co_return Watched{Watched::Kind::AcceptFailed, std::move(stream).error()};
}

asio::awaitable<Watched> task_end(TaskSet& tasks) {
  co_await tasks.any_ended();
  co_return Watched{Watched::Kind::TaskEnded, core::Error(std::string())};
}

asio::awaitable<Watched> aborted(core::async::CancellationToken abort) {
  co_await abort.cancelled();
  co_return Watched{Watched::Kind::Abort, core::Error(std::string())};
}

asio::awaitable<Watched> first_of(TaskSet& tasks, const SuperviseInputs& in, bool accepting) {
  // The awaitables are made before the co_await: GCC 12 mishandles temporaries inside it.
  auto abort = aborted(in.abort);
  auto ended = task_end(tasks);
  if (accepting) {
    auto stream = host_stream(in.connection);
    auto first = co_await (std::move(abort) || std::move(ended) || std::move(stream));
    co_return std::visit([](auto& w) { return std::move(w); }, first);
  }
  auto first = co_await (std::move(abort) || std::move(ended));
  co_return std::visit([](auto& w) { return std::move(w); }, first);
}

} // namespace

Task supervise(SuperviseInputs in) {
  auto executor = co_await asio::this_coro::executor;
  TaskSet tasks(executor);

  std::optional<ReplicaWorker> worker;
  if (in.replicas) {
    auto made = ReplicaWorker::create();
    if (!made) co_return std::move(made).error();
    worker.emplace(std::move(*made));
  }
  auto [display, shown] = Display::create();
  if (worker) {
    if (auto theme = in.theme.get_and_update()) {
      auto applied = co_await worker->set_theme(*theme);
      if (!applied) co_return std::move(applied).error();
    }
    tasks.spawn(apply_themes(std::move(in.theme), *worker, display));
    tasks.spawn(apply_view_sizes(std::move(in.view_sizes), *worker, display));
  }
  std::optional<CommandSender> search;
  if (in.search_stream) search = search_stream(tasks, in.connection, in.events);

  auto window = std::make_shared<tls::ReceiveWindow>(
      [connection = in.connection](std::uint64_t bytes) mutable {
        connection.set_receive_window(bytes);
      });
  const std::uint64_t writer = tasks.spawn(
      write_commands(WriterInputs{display, std::move(search), worker, in.closing,
                                  std::move(in.commands), window, in.stream, in.write_deadline}));
  if (worker) {
    tasks.spawn(show_events(std::move(shown), display.waiting(), in.events, in.own_commands));
    tasks.spawn(read_events(in.stream, *worker, display, in.events, window, in.attention));
  } else {
    tasks.spawn(read_plain_events(in.stream, window, in.events, in.attention));
    // Only the show-events task sends commands of its own: without it, the application's senders
    // alone hold the command stream open, and their end lets the host end the connection.
    { auto released = std::move(in.own_commands); }
  }
  // The display's producers now hold their own clones; the show-events task must see the queue
  // end once they are gone.
  { auto dropped = std::move(display); }

  std::optional<core::Error> outcome;
  bool writer_failed = false;
  bool accepting = true;
  for (bool watching = true; watching;) {
    if (tasks.empty()) break;
    Watched watched = co_await first_of(tasks, in, accepting);
    // Every end so far, whatever woke the supervisor: the first failure is the outcome.
    while (auto ended = tasks.take_ended()) {
      if (outcome) continue;
      if (!ended->result) {
        outcome = core::Error(ended->failure).context("client task panicked");
      } else if (!ended->result->ok()) {
        outcome = std::move(*ended->result).error();
        writer_failed = ended->id == writer;
      }
    }
    if (outcome) break;
    switch (watched.kind) {
    case Watched::Kind::Abort:
      watching = false;
      break;
    case Watched::Kind::TaskEnded:
      break;
    case Watched::Kind::Stream:
      outcome = core::Error("the host opened an unexpected stream");
      watching = false;
      break;
    case Watched::Kind::AcceptFailed:
      if (in.closing.is_cancelled()) {
        accepting = false;
      } else {
        outcome = std::move(watched.error).context("the connection closed");
        watching = false;
      }
      break;
    }
  }

  const auto closed = co_await in.connection.close_info();
  const bool host_closed =
      closed && closed->origin == quic::CloseInfo::Origin::Peer && closed->application;
  // A host closing for a live upgrade: the owner reconnects rather than reporting an error.
  if (host_closed && closed->code == kUpgradeCloseCode) in.upgrading->store(true);
  // A host that stopped ends whatever was under way; the tasks' words on it would only say
  // that a connection closed.
  if (outcome && host_closed && closed->code == kShutdownCloseCode) {
    outcome = core::Error::with_payload(*closed, std::string(kHostStopped));
  }
  co_await tasks.abort_all();

  std::optional<core::Error> report;
  if (!in.abort.is_cancelled() && (!in.closing.is_cancelled() || writer_failed)) {
    report = std::move(outcome);
  }
  if (report && !in.upgrading->load()) {
    core::shared::event::Error event;
    event.message = report->joined(": ");
    event.code = core::ErrorCode::Other;
    in.events.try_send(ServerEvent(std::move(event)));
  }
  in.connection.close(0, "client session ended");
  if (report) co_return std::move(*report);
  co_return core::ok();
}

} // namespace shared_client
