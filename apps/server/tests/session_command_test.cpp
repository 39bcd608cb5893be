// The owner's command queue, between two threads' ends.

#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/session_command.h"

namespace terminal_host::sessions {
namespace {

using core::terminal::TextInput;
constexpr core::terminal::TerminalSize kCommandSize{80, 24, 8, 16};

TEST(CommandQueue, RefusesWhatItCannotTakeAndTellsTheOwnerItClosed) {
  auto [sender, receiver] = command_queue(2);
  ASSERT_TRUE(sender.try_send({SessionCommand::Resize{kCommandSize}}).ok());
  ASSERT_TRUE(sender.try_send({SessionCommand::Resize{kCommandSize}}).ok());
  EXPECT_NE(sender.try_send({SessionCommand::Resize{kCommandSize}}).error().report().find(
                "session command queue is full"),
            std::string::npos);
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
  EXPECT_TRUE(sender.try_send({SessionCommand::Resize{kCommandSize}}).ok());
  { SessionCommandSender gone = std::move(sender); }
  auto taken = receiver.take();
  EXPECT_TRUE(taken.command);
  taken = receiver.take();
  EXPECT_FALSE(taken.command);
  EXPECT_TRUE(taken.closed);
}

TEST(CommandQueue, ADroppedReceiverRefusesCommandsAndReleasesWhatWasQueued) {
  auto [sender, receiver] = command_queue(4);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(7);
  auto [reply, answer] = core::async::make_oneshot<std::string>();
  ASSERT_TRUE(
      sender.try_send({SessionCommand::Input{TextInput{"ls"}, InputReservation(counter, 7), {}}})
          .ok());
  ASSERT_TRUE(sender.try_send({SessionCommand::Dump{std::move(reply)}}).ok());
  { SessionCommandReceiver gone = std::move(receiver); }
  EXPECT_EQ(counter->load(), 0u);
  EXPECT_FALSE(answer.blocking_recv()); // the dump's reply closed unanswered
  EXPECT_NE(sender.try_send({SessionCommand::Resize{kCommandSize}}).error().report().find(
                "session owner has exited"),
            std::string::npos);
}

} // namespace
} // namespace terminal_host::sessions
