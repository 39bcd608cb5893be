// Where password checks run: known attempts ahead of the others and never behind a stranger's
// check, and only a few waiting.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "apps/server/gateway/web_account/sign_in_checks.h"

namespace gateway::test {
namespace sign_in_checks {
namespace {

using web_account::SignInChecks;
using Turn = SignInChecks::Turn;

TEST(SignInChecks, KnownAttemptsGoAheadAndPastTheBoundNoneWaits) {
  SignInChecks checks(2, 2);
  boost::asio::io_context context;
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<std::string> answers;
  const auto spawn = [&](SignInChecks::Place place, std::string name, std::latch *hold = nullptr,
                         std::latch *started = nullptr) {
    boost::asio::co_spawn(
        context,
        [&, place = std::move(place), name, hold,
         started]() mutable -> boost::asio::awaitable<void> {
          auto answer = co_await checks.run(std::move(place), [&, name, hold, started] {
            if (started) started->count_down();
            if (hold) hold->wait();
            std::lock_guard lock(mutex);
            order.push_back(name);
            return name + " checked";
          });
          answers.push_back(answer.value_or("not checked"));
        },
        boost::asio::detached);
    // Runs the task up to its wait: its check is in the line now.
    context.poll();
  };

  // A stranger's check holds one of the two threads; the other is kept for known addresses.
  std::latch hold(1);
  std::latch started(1);
  spawn(*checks.enter(Turn::behind), "first", &hold, &started);
  started.wait();
  // Two more strangers wait; a third gets no place. Known addresses have a line of their own.
  auto second = checks.enter(Turn::behind);
  auto third = checks.enter(Turn::behind);
  ASSERT_TRUE(second && third);
  EXPECT_FALSE(checks.enter(Turn::behind));
  // A place given up is free again.
  std::optional<SignInChecks::Place> given_up = checks.enter(Turn::ahead);
  given_up.reset();
  EXPECT_EQ(checks.waiting(Turn::ahead), 0u);
  spawn(std::move(*second), "second");
  spawn(std::move(*third), "third");
  // The owner is checked while the stranger's check still holds its thread.
  spawn(*checks.enter(Turn::ahead), "owner");
  while (answers.empty())
    context.run_one();
  EXPECT_EQ(answers, (std::vector<std::string>{"owner checked"}));
  EXPECT_EQ(checks.waiting(Turn::behind), 2u);
  hold.count_down();
  context.run();
  EXPECT_EQ(order, (std::vector<std::string>{"owner", "first", "second", "third"}));
  EXPECT_EQ(answers.size(), 4u);
  EXPECT_EQ(checks.waiting(Turn::behind), 0u);
  EXPECT_EQ(checks.waiting(Turn::ahead), 0u);
}

} // namespace
} // namespace sign_in_checks
} // namespace gateway::test
