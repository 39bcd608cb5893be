// The owner's command queue, between two threads' ends.

#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/session_command.h"

namespace terminal_host::sessions {
namespace {

using core::terminal::TextInput;
constexpr core::terminal::TerminalSize kCommandSize{80, 24, 8, 16};

// Only the replying end is kept; the end that would receive the answer is dropped at once. The
// tests use it as a plain command that takes up a place in the queue.
SessionCommand queued_question() {
  return {SessionCommand::ProcessInfo{
      core::async::make_oneshot<std::optional<core::shared::ProcessInfo>>().first}};
}

// The reservation does not add to the counter, it takes its amount off when released, so a test
// starts the counter at the total it is going to reserve.
SessionCommand queued_key(const std::shared_ptr<std::atomic<std::uint64_t>> &counter) {
  return {SessionCommand::Input{TextInput{"x"}, InputReservation(counter, 1), {}}};
}

TEST(CommandQueue, RefusesWhatItCannotTakeAndTellsTheOwnerItClosed) {
  auto [sender, receiver] = command_queue(2);
  ASSERT_TRUE(sender.try_send(queued_question()).ok());
  ASSERT_TRUE(sender.try_send(queued_question()).ok());
  EXPECT_NE(
      sender.try_send(queued_question()).error().report().find("session command queue is full"),
      std::string::npos);
  // Both places are emptied first, so the refusal that follows comes from the pause and not from a
  // full queue.
  ASSERT_TRUE(receiver.take().command);
  ASSERT_TRUE(receiver.take().command);
  EXPECT_TRUE(receiver.pause_keys());
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(5);
  EXPECT_NE(sender
                .try_send({SessionCommand::Input{TextInput{"x"}, InputReservation(counter, 5), {}}})
                .error()
                .report()
                .find("The host is upgrading; type that again in a moment."),
            std::string::npos);
  EXPECT_EQ(counter->load(), 0u); // the refused input gave its reservation back
  // The pause holds back input alone; a resize is still accepted.
  EXPECT_TRUE(sender.try_send({SessionCommand::Resize{kCommandSize}}).ok());
  { SessionCommandSender gone = std::move(sender); }
  // What was queued before the sender went is still handed over; the closing is looked for once
  // the queue is empty.
  auto taken = receiver.take();
  EXPECT_TRUE(taken.command);
  taken = receiver.take();
  EXPECT_FALSE(taken.command);
  EXPECT_TRUE(taken.closed);
}

// An absent command or one of another kind throws here, so a wrong order in the queue fails the
// test instead of passing unnoticed.
core::terminal::TerminalSize queued_size(const std::optional<SessionCommand> &command) {
  return std::get<SessionCommand::Resize>(command.value().kind).size;
}

// A window that resizes on and on: the owner applies the latest size, in the place of the first
// one it had not applied, and the flood neither fills the queue nor keeps input out of it.
TEST(CommandQueue, ResizesCoalesceIntoTheLatestSizeAndNeverTakeInputsPlace) {
  auto [sender, receiver] = command_queue(2);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(2);
  ASSERT_TRUE(sender.try_send(queued_key(counter)).ok());
  // 999 resizes go into a queue of two that already holds a key, and each must be accepted.
  for (std::uint16_t cols = 2; cols <= 1000; ++cols) {
    auto sent = sender.try_send({SessionCommand::Resize{{cols, 24, 8, 16}}});
    ASSERT_TRUE(sent.ok()) << sent.error().report();
  }
  ASSERT_TRUE(sender.try_send(queued_key(counter)).ok()) << "the resizes took no input's place";
  EXPECT_FALSE(sender.try_send(queued_question()).ok()) << "two inputs fill a queue of two";
  // Accepted although the queue is full, because it replaces the size already waiting.
  EXPECT_TRUE(sender.try_send({SessionCommand::Resize{{80, 30, 8, 16}}}).ok());

  EXPECT_TRUE(std::holds_alternative<SessionCommand::Input>(receiver.take().command->kind));
  // The size is the last one sent, 80 by 30, yet it comes out between the two keys, where the
  // first resize was queued.
  EXPECT_EQ(queued_size(receiver.take().command), (core::terminal::TerminalSize{80, 30, 8, 16}));
  EXPECT_TRUE(std::holds_alternative<SessionCommand::Input>(receiver.take().command->kind));
  // Taken: the next size is queued anew, behind what came before it.
  ASSERT_TRUE(sender.try_send(queued_question()).ok());
  ASSERT_TRUE(sender.try_send({SessionCommand::Resize{{100, 40, 8, 16}}}).ok());
  ASSERT_TRUE(sender.try_send({SessionCommand::Resize{{120, 50, 8, 16}}}).ok());
  EXPECT_TRUE(std::holds_alternative<SessionCommand::ProcessInfo>(receiver.take().command->kind));
  // 100 by 40 is gone: the later size took its place behind the question.
  EXPECT_EQ(queued_size(receiver.take().command), (core::terminal::TerminalSize{120, 50, 8, 16}));
  // Nothing remains, so the overwritten sizes left no empty entries behind.
  EXPECT_FALSE(receiver.take().command);
}

// The queue's contents are released with the receiver, although the sender is still alive: the
// input's reservation brings the counter from 7 to 0.
TEST(CommandQueue, ADroppedReceiverRefusesCommandsAndReleasesWhatWasQueued) {
  auto [sender, receiver] = command_queue(4);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(7);
  auto [reply, answer] = core::async::make_oneshot<core::Result<terminal_engine::ScreenCopy>>();
  ASSERT_TRUE(
      sender.try_send({SessionCommand::Input{TextInput{"ls"}, InputReservation(counter, 7), {}}})
          .ok());
  ASSERT_TRUE(sender.try_send({SessionCommand::Dump{std::move(reply)}}).ok());
  { SessionCommandReceiver gone = std::move(receiver); }
  EXPECT_EQ(counter->load(), 0u);
  EXPECT_FALSE(answer.blocking_recv()); // the dump's reply closed unanswered
  // A resize gets past a full queue and a pause, but not past an owner that is gone.
  EXPECT_NE(sender.try_send({SessionCommand::Resize{kCommandSize}}).error().report().find(
                "session owner has exited"),
            std::string::npos);
}

} // namespace
} // namespace terminal_host::sessions
