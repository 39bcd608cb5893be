// The search stream: a second bidirectional stream, opened on first use, that carries searches
// and other view requests and their answers, so a long listing never holds up terminal output.

#include <chrono>

#include "client/shared_client/tasks.h"
#include "client/shared_client/wire.h"
#include "core/events/event_checks.h"

namespace shared_client {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kSearchCapacity = 16;
constexpr std::chrono::seconds kOpenDeadline{1};
constexpr std::chrono::seconds kWriteDeadline{5};

// Waits for a first command before opening the stream, so a session that never searches opens
// none. After that it writes one frame at a time until the queue ends.
Task write_searches(quic::Connection connection, core::async::QueueReceiver<ClientCommand> queue,
                    core::async::OneshotSender<Stream> hand_over) {
  auto command = co_await queue.recv();
  // Returning drops hand_over unused, which wakes read_searches with nothing and lets it end
  // without an error too.
  if (!command) co_return core::ok();
  auto opening = connection.open_stream();
  auto opened = co_await within(kOpenDeadline, std::move(opening));
  // There are two layers to check: the outer result is empty when the deadline passed, the inner
  // one holds the connection's own error.
  if (!opened) co_return core::Error("the host did not let the search stream open");
  if (!*opened) co_return std::move(*opened).error();
  auto stream = std::make_shared<quic::Stream>(std::move(**opened));
  // Both tasks share ownership of the stream. It is handed over before the first write, so the
  // reader can already be waiting when the host answers.
  hand_over.send(stream);
  // The first pass writes the command that caused the stream to open; later ones come from the
  // recv at the bottom.
  while (command) {
    auto frame = encode(*command);
    if (!frame) co_return std::move(frame).error();
    auto written = co_await write_frame(*stream, *frame, kWriteDeadline,
                                        "search write deadline exceeded");
    if (!written) co_return written;
    command = co_await queue.recv();
  }
  // Reached when the last sender is gone and the queue is drained. The reader keeps its own share
  // of the stream and goes on until the host ends its side.
  co_return co_await stream->finish();
}

// Sends answers straight to the owner's queue, past the display, so they have no fixed order
// relative to main stream events.
Task read_searches(core::async::OneshotReceiver<Stream> hand_over, EventSender events) {
  auto stream = co_await hand_over.recv();
  if (!stream) co_return core::ok();
  for (;;) {
    auto read = co_await read_event(**stream);
    if (!read) co_return std::move(read).error();
    // Unlike on the main stream, the host ending this one is a normal finish.
    if (!*read) co_return core::ok();
    // An error returned here ends the whole session, since the supervisor takes a task's failure
    // as the outcome.
    if (!is_search_event(**read)) {
      co_return core::Error("only folder rows travel on the search stream");
    }
    if (auto valid = core::shared::validate_event(**read); !valid) co_return valid;
    if (!co_await events.send(std::move(**read))) {
      co_return core::Error("the event queue is closed").context("display receiver stopped");
    }
  }
}

} // namespace

// Matches on the exact type held by the variant. An event type that the host is to send on the
// search stream must be listed here, or read_searches fails on it.
bool is_search_event(const ServerEvent& event) {
  namespace e = core::shared::event;
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        return std::is_same_v<T, e::Folders> || std::is_same_v<T, e::WorkflowSourcesOpened> ||
               std::is_same_v<T, e::WorkflowSourcesChanged> ||
               std::is_same_v<T, e::WorkflowSourceTexts> || std::is_same_v<T, e::KamalOpened> ||
               std::is_same_v<T, e::KamalProbe> || std::is_same_v<T, e::KamalLogLines> ||
               std::is_same_v<T, e::KamalRunOutput> || std::is_same_v<T, e::KamalRunEnded> ||
               std::is_same_v<T, e::PathsOpened> || std::is_same_v<T, e::Paths> ||
               std::is_same_v<T, e::PathList> || std::is_same_v<T, e::WorktreeFiles> ||
               std::is_same_v<T, e::WorktreeTexts> || std::is_same_v<T, e::WorktreeWritten> ||
               std::is_same_v<T, e::HistoryOpened> || std::is_same_v<T, e::HistoryRows> ||
               std::is_same_v<T, e::HistoryChanged> || std::is_same_v<T, e::HistoryWip> ||
               std::is_same_v<T, e::HistoryRefs> || std::is_same_v<T, e::HistoryFound> ||
               std::is_same_v<T, e::Commit> || std::is_same_v<T, e::FilesOpened> ||
               std::is_same_v<T, e::FolderListed> || std::is_same_v<T, e::FileText> ||
               std::is_same_v<T, e::FileBase> || std::is_same_v<T, e::FileWrite>;
      },
      event.value);
}

// The two tasks are tied together by the oneshot that carries the stream. The returned sender
// keeps the queue open, so dropping it and its copies is what ends write_searches.
CommandSender search_stream(TaskSet& tasks, quic::Connection connection, EventSender events) {
  auto [sender, receiver] = core::async::make_queue<ClientCommand>(kSearchCapacity);
  auto [hand_tx, hand_rx] = core::async::make_oneshot<Stream>();
  tasks.spawn(write_searches(std::move(connection), std::move(receiver), std::move(hand_tx)));
  tasks.spawn(read_searches(std::move(hand_rx), std::move(events)));
  return sender;
}

} // namespace shared_client
