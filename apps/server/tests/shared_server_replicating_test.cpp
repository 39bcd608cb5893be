// The replicating writer over a transport that records what it queues: frames that are the same
// for many connections are encoded once and the same buffer queued by each; a client with its own
// selection, a fifth base revision or a history tail gets frames of its own; a long history goes
// out as a tail first and its rest later; Detached and Closed make the next frame a full one.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "apps/server/terminal_host/shared_server/replicating_writer.h"
#include "core/events/session_events.h"

namespace terminal_host::test {
namespace {

namespace asio = boost::asio;
namespace event = core::shared::event;
namespace replication = core::shared::replication;
using core::shared::ServerEvent;
using shared_server::ReplicatingWriter;

constexpr std::uint64_t kTerminal = 7;

std::string json_of(const ServerEvent &e) {
  std::string json;
  ServerEvent::serialize_or_error(e, json);
  return json;
}

// What one connection queued: the frame's bytes (shared or its own) and the event they hold.
struct Queued {
  std::shared_ptr<const std::string> bytes;
  bool shared = false;
  replication::ReplicaFrame frame;
};

// A transport of framing variant 0 that keeps every frame it is given. A frame over `limit`
// bytes is refused as a real transport refuses one over its frame limits; with `broken`, every
// send fails as a transport that lost its peer.
class Recording final : public shared_server::EventWriter {
public:
  asio::awaitable<core::Status> send(const ServerEvent &e) override {
    auto json = std::make_shared<const std::string>(json_of(e));
    CO_TRY(refusal(json->size()));
    record(std::move(json), false);
    co_return core::ok();
  }
  asio::awaitable<core::Status> send_shared(const shared_server::SharedEvent &e) override {
    auto frame =
        e.frames->get_or_make(0, [&] { return core::Result<std::string>(json_of(e.event)); });
    record(*frame, true);
    co_return core::ok();
  }
  asio::awaitable<core::Result<std::size_t>>
  send_framed(sessions::FramedOnce &frames, const shared_server::MakeEvent &make) override {
    auto frame = frames.get_or_make(0, [&]() -> core::Result<std::string> {
      ++*makes;
      auto e = TRY(make());
      return json_of(e);
    });
    if (!frame) co_return shared_server::unsendable(frame.error());
    CO_TRY(refusal((*frame)->size()));
    record(*frame, true);
    co_return (*frame)->size();
  }
  asio::awaitable<core::Status> poll_write() override { co_return core::ok(); }
  void when_ready(std::function<void()> wake) override { wake(); }
  asio::awaitable<core::Status> drain() override { co_return core::ok(); }
  asio::awaitable<core::Status> finish() override { co_return core::ok(); }
  const shared_server::Unsent &unsent() const override { return unsent_; }

  std::vector<Queued> queued;
  // Encodings made through shared cells, counted over every connection of a test.
  std::shared_ptr<int> makes = std::make_shared<int>(0);
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  bool broken = false;

private:
  core::Status refusal(std::size_t size) const {
    if (broken) return core::Error("the peer closed the connection");
    if (size > limit) return shared_server::unsendable(core::Error("snapshot exceeds frame limit"));
    return core::ok();
  }
  void record(std::shared_ptr<const std::string> bytes, bool shared) {
    auto e = ServerEvent::deserialize(*bytes);
    replication::ReplicaFrame frame;
    if (e) {
      if (const auto *replica = std::get_if<event::Replica>(&e->value)) frame = *replica->value;
    }
    queued.push_back(Queued{std::move(bytes), shared, std::move(frame)});
  }
  shared_server::Unsent unsent_{"slow snapshot consumer"};
};

// A screen's checkpoint text at revision `revision`: long enough that small edits are changes.
std::string text_at(int revision) {
  std::string text;
  for (int line = 0; line < 20; ++line)
    text += "line " + std::to_string(line) + " of the screen\r\n";
  return text + "$ echo " + std::to_string(revision) + "\r\n";
}

sessions::PublishedRef
published(std::uint64_t revision, std::string text,
          std::function<void(core::terminal::TerminalSnapshot &)> edit = {}) {
  core::terminal::TerminalSnapshot snapshot;
  snapshot.session_id = kTerminal;
  snapshot.revision = revision;
  snapshot.size = {80, 24, 8, 16};
  snapshot.checkpoint = std::make_shared<const std::string>(std::move(text));
  if (edit) edit(snapshot);
  return sessions::publish_snapshot(std::move(snapshot));
}

void run(std::function<asio::awaitable<void>(asio::any_io_executor)> body) {
  asio::io_context context;
  std::exception_ptr failure;
  asio::co_spawn(context, body(context.get_executor()), [&](std::exception_ptr e) { failure = e; });
  context.run();
  if (failure) std::rethrow_exception(failure);
}

// Connections over recording transports that share one encoding counter.
struct Connections {
  explicit Connections(asio::any_io_executor executor, std::vector<bool> trims) {
    for (std::size_t i = 0; i < trims.size(); ++i) {
      transports.push_back(std::make_unique<Recording>());
      transports.back()->makes = makes;
      writers.push_back(
          std::make_unique<ReplicatingWriter>(*transports.back(), trims[i], executor));
    }
  }
  // Every connection sends the replica.
  asio::awaitable<void> send_to_all(const sessions::PublishedRef &replica) {
    for (auto &writer : writers)
      EXPECT_TRUE((co_await writer->send_snapshot(replica)).ok());
  }

  std::shared_ptr<int> makes = std::make_shared<int>(0);
  std::vector<std::unique_ptr<Recording>> transports;
  std::vector<std::unique_ptr<ReplicatingWriter>> writers;
};

TEST(ReplicatingWriter, ConnectionsWithTheSameBaseQueueOneEncodingOfEachFrame) {
  run([](asio::any_io_executor executor) -> asio::awaitable<void> {
    Connections c(executor, {false, false});
    const auto first = published(1, text_at(1));
    co_await c.send_to_all(first);
    const auto second = published(2, text_at(2));
    co_await c.send_to_all(second);

    EXPECT_EQ(*c.makes, 2);
    const auto &a = c.transports[0]->queued;
    const auto &b = c.transports[1]->queued;
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(b.size(), 2u);
    if (a.size() != 2 || b.size() != 2) co_return;
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(a[i].shared && b[i].shared);
      EXPECT_EQ(a[i].bytes.get(), b[i].bytes.get()) << "frame " << i << " was encoded twice";
    }
    EXPECT_TRUE(std::holds_alternative<replication::Full>(a[0].frame.update));
    EXPECT_TRUE(std::holds_alternative<replication::Change>(a[1].frame.update));
    // The connection that reused the frame holds the same base as the one that made it.
    for (auto &writer : c.writers) {
      const auto *base = writer->encoder().base(kTerminal);
      EXPECT_TRUE(base && base->revision == 2);
    }
  });
}

TEST(ReplicatingWriter, TheTrimsFlagKeysSharedChangesApart) {
  run([](asio::any_io_executor executor) -> asio::awaitable<void> {
    Connections c(executor, {true, false});
    const auto first = published(1, text_at(1));
    co_await c.send_to_all(first);
    const auto second = published(2, text_at(2));
    co_await c.send_to_all(second);
    // One full frame for both (no base: the flag does not count), then one change each.
    EXPECT_EQ(*c.makes, 3);
    EXPECT_NE(c.transports[0]->queued.back().bytes.get(),
              c.transports[1]->queued.back().bytes.get());
  });
}

TEST(ReplicatingWriter, AFifthBaseRevisionGetsAFrameOfItsOwn) {
  run([](asio::any_io_executor executor) -> asio::awaitable<void> {
    Connections c(executor, {false, false, false, false, false});
    // Each connection holds another revision.
    for (int i = 0; i < 5; ++i) {
      const auto own_base = published(i + 1, text_at(i + 1));
      EXPECT_TRUE((co_await c.writers[i]->send_snapshot(own_base)).ok());
    }
    const auto latest = published(9, text_at(9));
    co_await c.send_to_all(latest);
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(c.transports[i]->queued.back().shared) << i;
    const auto &own = c.transports[4]->queued.back();
    EXPECT_FALSE(own.shared);
    EXPECT_TRUE(std::holds_alternative<replication::Change>(own.frame.update));
    // The four cached frames stay: a connection at the first revision reuses its cell.
    Connections later(executor, {false});
    later.makes = c.makes;
    later.transports[0]->makes = c.makes;
    const auto first = published(1, text_at(1));
    EXPECT_TRUE((co_await later.writers[0]->send_snapshot(first)).ok());
    const int makes = *c.makes;
    EXPECT_TRUE((co_await later.writers[0]->send_snapshot(latest)).ok());
    EXPECT_EQ(*c.makes, makes);
  });
}

TEST(ReplicatingWriter, AWindowWithItsOwnSelectionGetsFramesCarryingIt) {
  run([](asio::any_io_executor executor) -> asio::awaitable<void> {
    Connections c(executor, {false, false});
    c.writers[0]->view_key = "left";
    core::terminal::TerminalSelection selection;
    selection.text = "line 1";
    core::terminal::TerminalSelection elsewhere;
    elsewhere.text = "line 2";
    const auto selected = published(1, text_at(1), [&](auto &snapshot) {
      snapshot.view_selections.emplace("left", selection);
      snapshot.selection = elsewhere; // no other window sees it
    });
    co_await c.send_to_all(selected);
    const auto &own = c.transports[0]->queued.back();
    EXPECT_FALSE(own.shared);
    EXPECT_EQ(own.frame.metadata.selection, selection);
    const auto &plain = c.transports[1]->queued.back();
    EXPECT_TRUE(plain.shared);
    EXPECT_FALSE(plain.frame.metadata.selection.has_value());
  });
}

TEST(ReplicatingWriter, ALongHistoryGoesAsATailThenItsRest) {
  run([](asio::any_io_executor executor) -> asio::awaitable<void> {
    // History of exactly the threshold between the screen's first rows and the rest.
    const std::string head = "top\r\n";
    const std::string history(sessions::published::kTailThreshold, 'h');
    const std::string screen = text_at(1);
    const std::string whole = head + history + screen;
    const auto cut = [&](auto &snapshot) {
      snapshot.history_cut = core::terminal::HistoryCut{head.size(), head.size() + history.size()};
    };
    Connections c(executor, {false, false});
    const auto first = published(1, whole, cut);
    co_await c.send_to_all(first);
    const auto &tail = c.transports[0]->queued.back();
    const auto *full = std::get_if<replication::Full>(&tail.frame.update);
    EXPECT_TRUE(full && full->text == head + screen);
    EXPECT_TRUE(tail.frame.metadata.history_follows);
    EXPECT_EQ(tail.bytes.get(), c.transports[1]->queued.back().bytes.get());

    // The first connection is quiet and takes its rest; the second changes first, so its rest
    // goes out just before the change.
    EXPECT_TRUE(c.writers[0]->has_rests());
    EXPECT_TRUE((co_await c.writers[0]->send_next_rest()).ok());
    EXPECT_FALSE(c.writers[0]->has_rests());
    const auto &rest = c.transports[0]->queued.back().frame;
    const auto *rest_change = std::get_if<replication::Change>(&rest.update);
    EXPECT_TRUE(rest_change && rest_change->base_revision == 1);
    if (!rest_change) co_return;
    auto rebuilt = terminal_engine::apply_change(*rest_change, head + screen);
    EXPECT_TRUE(rebuilt.ok() && *rebuilt && **rebuilt == whole);

    const auto second = published(2, head + history + text_at(2), cut);
    EXPECT_TRUE((co_await c.writers[1]->send_snapshot(second)).ok());
    const auto &b = c.transports[1]->queued;
    EXPECT_EQ(b.size(), 3u);
    if (b.size() != 3) co_return;
    EXPECT_EQ(b[1].bytes.get(), c.transports[0]->queued.back().bytes.get());
    const auto *change = std::get_if<replication::Change>(&b[2].frame.update);
    EXPECT_TRUE(change && change->base_revision == 1);
    // A Resync sends the tail again: the rest still queued is replaced, not doubled.
    Connections e(executor, {false});
    EXPECT_TRUE((co_await e.writers[0]->send_snapshot(first)).ok());
    e.writers[0]->encoder().forget(kTerminal);
    EXPECT_TRUE((co_await e.writers[0]->send_snapshot(first)).ok());
    EXPECT_TRUE((co_await e.writers[0]->send_next_rest()).ok());
    EXPECT_FALSE(e.writers[0]->has_rests());

    // One byte less history: the whole checkpoint at once.
    Connections d(executor, {false});
    const std::string shorter = head + history.substr(1) + screen;
    const auto short_history = published(3, shorter, [&](auto &snapshot) {
      snapshot.history_cut =
          core::terminal::HistoryCut{head.size(), head.size() + history.size() - 1};
    });
    EXPECT_TRUE((co_await d.writers[0]->send_snapshot(short_history)).ok());
    const auto *whole_frame =
        std::get_if<replication::Full>(&d.transports[0]->queued.back().frame.update);
    EXPECT_TRUE(whole_frame && whole_frame->text == shorter);
    EXPECT_FALSE(d.writers[0]->has_rests());
  });
}

// A screen whose frame is over the limits (only what its program printed makes it so) is left
// out: the window keeps its connection and what it has, and the terminal's next frame that fits
// brings it up to date whole. A transport that fails still ends the connection.
TEST(ReplicatingWriter, AFrameOverTheLimitsIsLeftOutAndTheNextGoesWhole) {
  run([](asio::any_io_executor executor) -> asio::awaitable<void> {
    Connections c(executor, {false});
    auto &writer = *c.writers[0];
    auto &queued = c.transports[0]->queued;
    c.transports[0]->limit = 4096;
    EXPECT_TRUE((co_await writer.send_snapshot(published(1, text_at(1)))).ok());
    const std::string flood(8192, 'z');
    EXPECT_TRUE((co_await writer.send_snapshot(published(2, text_at(1) + flood))).ok());
    EXPECT_EQ(queued.size(), 1u) << "the frame over the limit was queued";
    EXPECT_TRUE((co_await writer.send_snapshot(published(3, text_at(3)))).ok());
    EXPECT_EQ(queued.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<replication::Full>(queued.back().frame.update));

    // A long history whose rest is over the limit: the tail goes, the rest is left out, and the
    // next frame is whole again.
    Connections d(executor, {false});
    auto &fresh = *d.writers[0];
    auto &sent = d.transports[0]->queued;
    d.transports[0]->limit = 4096;
    const std::string head = "top\r\n";
    const std::string history(sessions::published::kTailThreshold, 'h');
    const auto long_history = published(4, head + history + text_at(4), [&](auto &snapshot) {
      snapshot.history_cut = core::terminal::HistoryCut{head.size(), head.size() + history.size()};
    });
    EXPECT_TRUE((co_await fresh.send_snapshot(long_history)).ok());
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) co_return;
    EXPECT_TRUE(sent.back().frame.metadata.history_follows);
    EXPECT_TRUE((co_await fresh.send_next_rest()).ok());
    EXPECT_EQ(sent.size(), 1u) << "the rest over the limit was queued";
    EXPECT_TRUE((co_await fresh.send_snapshot(published(5, text_at(5)))).ok());
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<replication::Full>(sent.back().frame.update));

    d.transports[0]->broken = true;
    EXPECT_FALSE((co_await fresh.send_snapshot(published(6, text_at(6)))).ok());
  });
}

TEST(ReplicatingWriter, DetachedOrClosedMakesTheNextFrameFull) {
  run([](asio::any_io_executor executor) -> asio::awaitable<void> {
    const std::vector<ServerEvent> gone_events{ServerEvent(event::Detached{kTerminal}),
                                               ServerEvent(event::Closed{kTerminal})};
    for (const ServerEvent &gone : gone_events) {
      Connections c(executor, {false});
      auto &writer = *c.writers[0];
      const auto first = published(1, text_at(1));
      const auto second = published(2, text_at(2));
      EXPECT_TRUE((co_await writer.send_snapshot(first)).ok());
      EXPECT_TRUE((co_await writer.send(gone)).ok());
      EXPECT_TRUE((co_await writer.send_snapshot(second)).ok());
      EXPECT_TRUE(
          std::holds_alternative<replication::Full>(c.transports[0]->queued.back().frame.update))
          << gone.name();
    }
  });
}

} // namespace
} // namespace terminal_host::test
