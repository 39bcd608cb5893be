// The view-size and theme tasks: what the owner decides locally (the size it views each terminal
// at, the colours) reaches the local replicas without passing through the host.

#include <map>

#include "client/shared_client/tasks.h"

namespace shared_client {

namespace asio = boost::asio;
using terminal_engine::ReplicaRequest;

Task apply_view_sizes(core::async::QueueReceiver<ViewSize> sizes, ReplicaWorker worker,
                      Display display) {
  for (;;) {
    auto first = co_await sizes.recv();
    if (!first) co_return core::ok();
    // A burst of updates costs one request per terminal: the newest size wins.
    std::map<std::uint64_t, std::optional<core::terminal::TerminalSize>> batch;
    batch[first->session_id] = first->size;
    while (auto more = sizes.try_recv()) batch[more->session_id] = more->size;

    for (auto& [terminal, size] : batch) {
      using Answer = core::Result<std::optional<core::terminal::TerminalSnapshot>>;
      auto [reply, answer] = core::async::make_oneshot<Answer>();
      auto sent = worker.send(
          terminal, ReplicaRequest{ReplicaRequest::SetViewSize{terminal, size, std::move(reply)}});
      if (!sent) co_return sent;
      auto answered = co_await answer.recv();
      if (!answered) co_return worker_stopped();
      if (!*answered) co_return std::move(*answered).error();
      if (auto& snapshot = **answered) {
        Shown shown{Shown::Snapshot{std::move(*snapshot)}};
        if (!co_await display.queue(std::move(shown))) co_return Display::stopped();
      }
    }
  }
}

Task apply_themes(core::async::WatchReceiver<std::optional<TerminalTheme>> theme,
                  ReplicaWorker worker, Display display) {
  while (co_await theme.changed()) {
    auto current = theme.get_and_update();
    if (!current) continue;
    auto snapshots = co_await worker.set_theme(*current);
    if (!snapshots) co_return std::move(snapshots).error();
    for (auto& snapshot : *snapshots) {
      Shown shown{Shown::Snapshot{std::move(snapshot)}};
      if (!co_await display.queue(std::move(shown))) co_return Display::stopped();
    }
  }
  co_return core::ok();
}

} // namespace shared_client
