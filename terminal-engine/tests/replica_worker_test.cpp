// Replica worker threads: host frames routed to threads by terminal, answered with snapshots of
// the replicas; limits over all threads; a full queue refuses at once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "terminal-engine/checkpoint_encoder.h"
#include "terminal-engine/replica_worker.h"
#include "terminal-engine/tests/support/engine_test.h"

namespace terminal_engine {
namespace {

namespace event = core::shared::event;
using core::shared::ServerEvent;
using core::shared::replication::Full;
using core::shared::replication::ReplicaFrame;

constexpr TerminalSize kSize{30, 6, 8, 16};

// Sends one event and blocks until the worker thread answers, so callers have at most one event
// under way. TRY returns early when the event could not be queued; an empty reply means that the
// sender was dropped without an answer.
core::Result<ServerEvent> dispatched(ReplicaWorker& worker, ServerEvent e) {
  auto [tx, rx] = core::async::make_oneshot<core::Result<ServerEvent>>();
  TRY(worker.dispatch(std::move(e), std::move(tx)));
  auto reply = rx.blocking_recv();
  if (!reply) return core::Error("no reply");
  return std::move(*reply);
}

ServerEvent replica_event(ReplicaFrame frame) { return event::Replica{std::move(frame)}; }

ReplicaFrame small_full(std::uint64_t id) {
  ReplicaFrame f;
  f.metadata.session_id = id;
  f.metadata.revision = 1;
  f.metadata.size = {2, 2, 1, 1};
  // The literal is split because "c" is a hex digit and would be read as part of the \x1b escape.
  // ESC c is a full terminal reset, and here it is the whole checkpoint.
  f.update = Full{"\x1b"
                  "c"};
  return f;
}

TEST(ReplicaWorker, FramesOfManyTerminalsGiveTheirScreens) {
  auto worker = ReplicaWorker::create();
  ASSERT_TRUE(worker.ok());
  std::vector<Emulator> hosts;
  // One encoder serves all six terminals. It keeps its base per session id, so frames of different
  // terminals can alternate.
  CheckpointEncoder encoder(true);
  for (std::uint64_t id = 1; id <= 6; ++id) {
    hosts.push_back(testing::make_emulator(kSize.cols, kSize.rows));
    hosts.back().feed("terminal " + std::to_string(id) + "\r\n\x1b[1;3" + std::to_string(id) +
                      "mcoloured");
  }
  for (int round = 0; round < 3; ++round) {
    for (std::uint64_t id = 1; id <= 6; ++id) {
      Emulator& host = hosts[id - 1];
      host.feed(" round " + std::to_string(round));
      auto snapshot = host.snapshot_inner(true, true);
      ASSERT_TRUE(snapshot.ok());
      snapshot->session_id = id;
      // Revisions start at 1 because frames with revision 0 are refused.
      snapshot->revision = static_cast<std::uint64_t>(round) + 1;
      auto frame = encoder.encode(*snapshot);
      ASSERT_TRUE(frame.ok());
      auto answer = dispatched(*worker, replica_event(std::move(*frame)));
      ASSERT_TRUE(answer.ok()) << answer.error().message();
      // A Replica event is answered with a Snapshot taken from the replica, which is compared with
      // the host's own.
      const auto& shown = std::get<event::Snapshot>(answer->value).value;
      EXPECT_EQ(shown.session_id, id);
      EXPECT_EQ(shown.cells, snapshot->cells);
      EXPECT_EQ(shown.cursor, snapshot->cursor);
    }
  }
  EXPECT_LE(worker->threads_started(), ReplicaWorker::size());
  // Threads start when a terminal is first routed to them, so with size() 4 there are four, and
  // with size() 8 just six.
  EXPECT_EQ(worker->threads_started(), std::min<std::size_t>(ReplicaWorker::size(), 6));
  EXPECT_EQ(worker->limits().replicas.load(), 6u);

  // Detached forgets the replica and comes back unchanged; a Change then needs a Full.
  auto detached = dispatched(*worker, event::Detached{2});
  ASSERT_TRUE(detached.ok());
  EXPECT_EQ(std::get<event::Detached>(detached->value).session_id, 2u);
  EXPECT_EQ(worker->limits().replicas.load(), 5u);
  // The encoder was not told of the detach and still builds on its last frame for terminal 2, so
  // it produces a Change with no replica to apply to.
  hosts[1].feed("!");
  auto snapshot = hosts[1].snapshot_inner(true, false);
  snapshot->session_id = 2;
  snapshot->revision = 9;
  auto change = dispatched(*worker, replica_event(*encoder.encode(*snapshot)));
  ASSERT_FALSE(change.ok());
  // The error carries a NeedsSnapshot value, so a caller can recognise it by type instead of by
  // its text.
  EXPECT_NE(change.error().find<NeedsSnapshot>(), nullptr);

  // Input reaches the terminal's replica on its own thread.
  auto [tx, rx] = core::async::make_oneshot<core::Result<Replicas::InputResult>>();
  ASSERT_TRUE(worker->send(3, {ReplicaRequest::Input{3, core::terminal::ScrollToInput{0},
                                                     std::move(tx)}})
                  .ok());
  auto input = rx.blocking_recv();
  // Two layers are checked: that a reply came at all, and that the reply is not an error.
  ASSERT_TRUE(input && input->ok());
  EXPECT_TRUE((*input)->local);

  // dispatch itself refuses this event, so the receiving end can be thrown away at once.
  EXPECT_EQ(worker->dispatch(event::Snapshot{}, core::async::make_oneshot<core::Result<ServerEvent>>().first)
                .error()
                .message(),
            "the event changes no copy");
}

TEST(ReplicaWorker, TheSixtyFifthReplicaIsRefusedOverAllThreads) {
  auto worker = ReplicaWorker::create();
  ASSERT_TRUE(worker.ok());
  for (std::uint64_t id = 1; id <= 64; ++id)
    ASSERT_TRUE(dispatched(*worker, replica_event(small_full(id))).ok()) << id;
  // The 64 replicas are spread over the threads, so this holds only if the threads share one
  // count.
  auto refused = dispatched(*worker, replica_event(small_full(65)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "too many terminal replicas");
  // Closed gives one back (and ends the route).
  ASSERT_TRUE(dispatched(*worker, event::Closed{10}).ok());
  EXPECT_TRUE(dispatched(*worker, replica_event(small_full(65))).ok());
  EXPECT_EQ(worker->limits().replicas.load(), 64u);
}

TEST(ReplicaWorker, AFullQueueRefusesAtOnce) {
  auto worker = ReplicaWorker::create();
  ASSERT_TRUE(worker.ok());
  // Keep thread 0 busy replaying a large checkpoint, then fill its queue.
  ReplicaFrame big = small_full(1);
  big.metadata.size = {100, 40, 1, 1};
  std::string text = "\x1b"
                     "c";
  // Eight MiB of coloured lines keep the thread replaying while the loop below fills its queue.
  while (text.size() < (8u << 20))
    text += "\x1b[31mbusy \x1b[32mreplay of a long checkpoint\x1b[m\r\n";
  big.update = Full{std::move(text)};
  auto [tx, rx] = core::async::make_oneshot<core::Result<ServerEvent>>();
  // The helper dispatched() cannot be used here, since it would wait for the replay to end.
  ASSERT_TRUE(worker->dispatch(replica_event(std::move(big)), std::move(tx)).ok());
  std::size_t accepted = 0;
  std::optional<core::Error> refusal;
  for (int i = 0; i < 40 && !refusal; ++i) {
    // Sending under id 1 puts the request in the queue of the busy thread. Its answer is not
    // wanted, so the receiver is dropped.
    auto status = worker->send(1, {ReplicaRequest::Forget{7, core::async::make_oneshot<bool>().first}});
    if (status.ok()) {
      ++accepted;
    } else {
      refusal = std::move(status).error();
    }
  }
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->message(), "Ghostty replica worker stopped or full");
  EXPECT_LE(accepted, 32u);
  // The queue holds 32. If the thread has not yet picked up the big frame, that frame takes one
  // place and 31 requests fit.
  EXPECT_GE(accepted, 31u);
  auto reply = rx.blocking_recv();
  ASSERT_TRUE(reply);
  // The refusal does not disturb what was queued before it: the big frame still gets its answer.
  EXPECT_TRUE(reply->ok());
}

TEST(ReplicaWorker, ThemeChangesReachEveryThread) {
  auto worker = ReplicaWorker::create();
  ASSERT_TRUE(worker.ok());
  // The ids are out of order on purpose, so that the sorted result below does not come from the
  // order of creation.
  for (std::uint64_t id : {5, 3, 8, 1}) {
    ReplicaFrame f = small_full(id);
    f.metadata.color_origins = core::terminal::ColorOrigins{};
    ASSERT_TRUE(dispatched(*worker, replica_event(std::move(f))).ok());
  }
  boost::asio::io_context io;
  TerminalTheme theme;
  theme.background = {1, 2, 3};
  // Runs set_theme as a coroutine to its end. run() blocks until then, which keeps the captured
  // references valid, and restart() is needed before the io_context can run again.
  auto run = [&](TerminalTheme t) {
    std::optional<core::Result<std::vector<TerminalSnapshot>>> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> { out.emplace(co_await worker->set_theme(t)); },
        boost::asio::detached);
    io.run();
    io.restart();
    return std::move(*out);
  };
  auto first = run(theme);
  ASSERT_TRUE(first.ok()) << first.error().message();
  std::vector<std::uint64_t> ids;
  for (const auto& s : *first) {
    ids.push_back(s.session_id);
    EXPECT_EQ(s.theme_revision, 1u);
    EXPECT_EQ(s.cells[0].bg, (core::terminal::Rgb{1, 2, 3}));
  }
  // The snapshots from the different threads are merged into one list ordered by session id.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 3, 5, 8}));
  auto same = run(theme);
  ASSERT_TRUE(same.ok());
  // Setting an equal theme renders nothing again, so the list is empty.
  EXPECT_TRUE(same->empty());
  // A thread started later begins with the stored theme and generation.
  auto later = dispatched(*worker, replica_event(small_full(20)));
  ASSERT_TRUE(later.ok());
  // Terminal 20 did not exist when the theme was set, yet its first snapshot already has theme
  // revision 1.
  EXPECT_EQ(std::get<event::Snapshot>(later->value).value.theme_revision, 1u);
}

} // namespace
} // namespace terminal_engine
