// Terminal output over real QUIC on 127.0.0.1 from a real shell: an attached client receives a
// full snapshot and then changes, and its own copy of the terminal, rebuilt by the engine a
// native client uses, shows what the host's shell printed.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/tests/support/native_service.h"
#include "apps/server/tests/support/replica_screens.h"
#include "apps/server/tests/support/manager_host.h"
#include "core/events/connection_events.h"

namespace terminal_host::test {
namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;
using namespace asio::experimental::awaitable_operators;

// All the terminals these tests create have this size, so screens rebuilt in different tests are
// laid out alike.
constexpr core::terminal::TerminalSize kReplicaSize{80, 24, 8, 16};

// Creates a session (which attaches the creating client): its terminal id.
asio::awaitable<core::Result<std::uint64_t>> create_terminal(Channel &commands) {
  command::Create create;
  create.size = kReplicaSize;
  const ClientCommand create_command(create);
  CO_TRY_AWAIT(commands.send(create_command));
  // The new id exists only in the host's reply, so this waits for the answer before returning. Any
  // answer other than Created becomes an error that names what came instead.
  auto created = co_await next_answer(commands);
  if (!created) co_return std::move(created).error();
  const auto *info = std::get_if<event::Created>(&created->value);
  if (!info) co_return core::make_error("expected Created, got {}", created->name());
  co_return info->session.id;
}

// One run of the parameterised test. `name` ends the generated test name, so gtest needs it unique
// and made of letters, digits or underscores; `binary` becomes the hello's `raw_frames`.
struct Framing {
  const char *name;
  bool binary;
};

// Carries nothing but the parameter. Only the TEST_P case runs once per framing; the plain TEST
// cases under the same name use gtest's default fixture, run once and cannot call GetParam().
class ServiceReplicas : public ::testing::TestWithParam<Framing> {};

TEST_P(ServiceReplicas, AnAttachedClientsCopyShowsWhatTheShellPrinted) {
  TempFolder home;
  const bool binary = GetParam().binary;
  // The coroutine holds `home` by reference, so the folder is declared outside it and has to
  // outlive it.
  run_service_test([&home, binary]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home);
    auto rig = co_await ServiceRig::start(std::move(options));
    auto hello = hello_with_token();
    hello.raw_frames = binary;
    auto client = co_await connect_client(*rig, hello);
    // Checks inside these coroutines are EXPECT followed by co_return, because gtest's ASSERT
    // macros expand to a plain `return`, which a coroutine may not contain.
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    Channel &commands = client->commands;
    auto id = co_await create_terminal(commands);
    EXPECT_TRUE(id.ok()) << id.error().report();
    if (!id) co_return;

    ReplicaScreens screens;
    // The terminal also shows the typed line, so the awaited text must differ from it. The input
    // holds "quic-$((6*7))" and "quic-42" appears only once the shell has done the sum. The other
    // tests use sums for the same reason.
    EXPECT_TRUE((co_await type_line(commands, *id, "echo quic-$((6*7))")).ok());
    auto printed = co_await screen_until(commands, screens, *id, "quic-42");
    EXPECT_TRUE(printed.ok()) << printed.error().report();

    // One full snapshot first, then only changes against what the copy holds.
    const auto &frames = screens.frames();
    EXPECT_GE(frames.size(), 2u);
    // EXPECT_GE records a failure but carries on, and front() on an empty list is undefined.
    if (frames.empty()) co_return;
    EXPECT_TRUE(is_full(frames.front()));
    for (std::size_t i = 1; i < frames.size(); ++i)
      EXPECT_FALSE(is_full(frames[i])) << i;
  });
}

// Whether two frames bring a copy from the same base revision to the same revision.
bool same_step(const core::shared::replication::ReplicaFrame &a,
               const core::shared::replication::ReplicaFrame &b) {
  using core::shared::replication::Change;
  const auto *change_a = std::get_if<Change>(&a.update);
  const auto *change_b = std::get_if<Change>(&b.update);
  // A full frame has no base revision, so a pair containing one is never the same step.
  if (!change_a || !change_b) return false;
  // Both ends must match. Two changes from 3 to 5 are the same step, but 3 to 5 and 4 to 5 are
  // not: they reach the same screen from different bases, so their contents may rightly differ.
  return change_a->base_revision == change_b->base_revision &&
         a.metadata.revision == b.metadata.revision;
}

// Returns once the command is sent and reads no answer, unlike create_terminal, so whatever the
// host sends in reply is still there for the caller's next read.
asio::awaitable<core::Status> attach(Channel &commands, std::uint64_t id) {
  const ClientCommand attach_command(command::Attach{id});
  co_return co_await commands.send(attach_command);
}

TEST(ServiceReplicas, TwoClientsOnOneTerminalGetTheSameFrames) {
  TempFolder home;
  run_service_test([&home]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home);
    auto rig = co_await ServiceRig::start(std::move(options));
    auto first = co_await connect_client(*rig);
    auto second = co_await connect_client(*rig);
    EXPECT_TRUE(first.ok() && second.ok());
    if (!first || !second) co_return;
    auto id = co_await create_terminal(first->commands);
    EXPECT_TRUE(id.ok());
    if (!id) co_return;
    EXPECT_TRUE((co_await attach(second->commands, *id)).ok());

    ReplicaScreens first_copy;
    ReplicaScreens second_copy;
    EXPECT_TRUE((co_await type_line(first->commands, *id, "echo both-$((5*5)); echo end")).ok());
    // Waiting for the line after the sum as well means both copies have reached the end of the
    // command's output before their frames are compared.
    auto seen_first = co_await screen_until(first->commands, first_copy, *id, "both-25\nend\n");
    auto seen_second = co_await screen_until(second->commands, second_copy, *id, "both-25\nend\n");
    EXPECT_TRUE(seen_first.ok()) << seen_first.error().report();
    EXPECT_TRUE(seen_second.ok()) << seen_second.error().report();
    if (!seen_first || !seen_second) co_return;
    // The same step is the same frame for both (the host encodes it once for both).
    for (const auto &a : first_copy.frames()) {
      // The clients attach at different moments and may receive different steps, so frames are
      // paired by revisions and not by position in the lists.
      for (const auto &b : second_copy.frames()) {
        if (same_step(a, b)) {
          EXPECT_EQ(a, b);
        }
      }
    }
  });
}

TEST(ServiceReplicas, AReconnectingClientGetsTheWholeScreenThenChanges) {
  TempFolder home;
  run_service_test([&home]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home);
    auto rig = co_await ServiceRig::start(std::move(options));
    // Kept outside the block below because the id must survive the first connection, while that
    // client and its copy are destroyed at the block's end.
    std::uint64_t id = 0;
    {
      auto gone = co_await connect_client(*rig);
      EXPECT_TRUE(gone.ok());
      if (!gone) co_return;
      auto created = co_await create_terminal(gone->commands);
      EXPECT_TRUE(created.ok());
      if (!created) co_return;
      id = *created;
      ReplicaScreens copy;
      EXPECT_TRUE((co_await type_line(gone->commands, id, "echo before-$((2+2))")).ok());
      EXPECT_TRUE((co_await screen_until(gone->commands, copy, id, "before-4")).ok());
      gone->connection.close(0, "client detached");
    }
    auto back = co_await connect_client(*rig);
    EXPECT_TRUE(back.ok());
    if (!back) co_return;
    // Attaches to the existing terminal by id; creating one would start a new session without the
    // earlier output.
    EXPECT_TRUE((co_await attach(back->commands, id)).ok());
    ReplicaScreens copy;
    // Nothing has been typed on this connection yet, so "before-4" can only come from the screen
    // the host kept.
    auto whole = co_await screen_until(back->commands, copy, id, "before-4");
    EXPECT_TRUE(whole.ok()) << whole.error().report();
    EXPECT_TRUE((co_await type_line(back->commands, id, "echo after-$((3+3))")).ok());
    auto changed = co_await screen_until(back->commands, copy, id, "after-6");
    EXPECT_TRUE(changed.ok()) << changed.error().report();
    const auto &frames = copy.frames();
    EXPECT_GE(frames.size(), 2u);
    if (frames.empty()) co_return;
    EXPECT_TRUE(is_full(frames.front()));
    for (std::size_t i = 1; i < frames.size(); ++i)
      EXPECT_FALSE(is_full(frames[i])) << i;
  });
}

// Both clients are attached to one terminal, but only the first is ever read from after that.
TEST(ServiceReplicas, AClientThatStopsReadingIsDroppedWhileTheOtherGoesOn) {
  TempFolder home;
  run_service_test(
      [&home]() -> asio::awaitable<void> {
        ServiceOptions options;
        options.host = manager_host(home);
        // The production stall limit: the reading client, however loaded the machine, never goes
        // that long without taking anything, while the stalled one reaches it.
        options.slow_consumer = 5s;
        auto rig = co_await ServiceRig::start(std::move(options));
        auto reading = co_await connect_client(*rig);
        auto stalled = co_await connect_client(*rig);
        EXPECT_TRUE(reading.ok() && stalled.ok());
        if (!reading || !stalled) co_return;
        auto id = co_await create_terminal(reading->commands);
        EXPECT_TRUE(id.ok());
        if (!id) co_return;
        EXPECT_TRUE((co_await attach(stalled->commands, *id)).ok());

        // Output that compresses badly, far more than a stream's window; the stalled client reads
        // none of it.
        ReplicaScreens copy;
        // od prints each byte as a space and two hex digits, 16 to a line, so 4,000,000 bytes
        // become 250,000 lines of 49 characters, about 12 million in all.
        EXPECT_TRUE(
            (co_await type_line(reading->commands, *id,
                                "head -c 4000000 /dev/urandom | od -An -tx1; echo done-$((4*4))"))
                .ok());
        // The reading client follows all of it; meanwhile the other is dropped.
        auto done = co_await screen_until(reading->commands, copy, *id, "done-16", 180s);
        EXPECT_TRUE(done.ok()) << done.error().report();
        asio::steady_timer limit(co_await asio::this_coro::executor, kEventDeadline);
        // The `||` finishes with whichever wait ends first and cancels the other. Index 0 means
        // the connection closed, index 1 that the time ran out.
        auto closed =
            co_await (stalled->connection.closed() || limit.async_wait(asio::use_awaitable));
        EXPECT_EQ(closed.index(), 0u) << "the client that read nothing is still connected";
        if (closed.index() == 0) {
          // Seen from the client, Peer means the server ended the connection. Code 1 also tells
          // this apart from the 0 a detaching client passes above.
          EXPECT_EQ(std::get<0>(closed).origin, quic::CloseInfo::Origin::Peer);
          EXPECT_EQ(std::get<0>(closed).code, 1u);
        }

        // The shell goes on for the other client.
        EXPECT_TRUE((co_await type_line(reading->commands, *id, "echo alive-$((3*3))")).ok());
        auto alive = co_await screen_until(reading->commands, copy, *id, "alive-9");
        EXPECT_TRUE(alive.ok()) << alive.error().report();
      },
      280s);
}

// Produces two tests, ending in /Json and /Binary, from the one TEST_P body.
INSTANTIATE_TEST_SUITE_P(Framings, ServiceReplicas,
                         ::testing::Values(Framing{"Json", false}, Framing{"Binary", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace terminal_host::test
