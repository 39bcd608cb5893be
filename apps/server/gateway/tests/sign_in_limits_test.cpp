// How often password sign-ins may fail, on a clock the test moves.
#include <gtest/gtest.h>

#include "apps/server/gateway/web_account/sign_in_limits.h"

namespace gateway::test {
namespace sign_in_limits {
namespace {

using std::chrono::seconds;
using web_account::SignInLimits;

struct Limited {
  SignInLimits::Clock::time_point now = SignInLimits::Clock::now();
  SignInLimits limits{{3, seconds(60), seconds(10), seconds(35)}, [this] { return now; }};
  const boost::asio::ip::address one = boost::asio::ip::make_address("192.0.2.1");
  const boost::asio::ip::address two = boost::asio::ip::make_address("192.0.2.2");

  void fail(const boost::asio::ip::address &peer, std::string_view name, int times = 1) {
    for (int i = 0; i < times; ++i)
      limits.failed(peer, name);
  }
};

TEST(SignInLimits, TheFailureAtTheLimitLocksOutItsAddressAndItsName) {
  Limited l;
  l.fail(l.one, "ada", 2);
  EXPECT_FALSE(l.limits.wait(l.one, "ada"));
  l.fail(l.one, "ada");
  EXPECT_EQ(l.limits.wait(l.one, "ada"), seconds(10));
  // The address for any name, and the name from any address.
  EXPECT_EQ(l.limits.wait(l.one, "bob"), seconds(10));
  EXPECT_EQ(l.limits.wait(l.two, "ada"), seconds(10));
  EXPECT_FALSE(l.limits.wait(l.two, "bob"));
  // The wait is rounded up, never down to nothing.
  l.now += std::chrono::milliseconds(9500);
  EXPECT_EQ(l.limits.wait(l.one, "ada"), seconds(1));
  l.now += std::chrono::milliseconds(500);
  EXPECT_FALSE(l.limits.wait(l.one, "ada"));
}

TEST(SignInLimits, EachFurtherLockOutWaitsTwiceAsLongUpToTheLongest) {
  Limited l;
  for (const int expected : {10, 20, 35, 35}) {
    l.fail(l.one, "ada", 3);
    EXPECT_EQ(l.limits.wait(l.one, "ada"), seconds(expected));
    l.now += seconds(expected);
  }
  // A lock-out long past is forgotten.
  l.now += seconds(200);
  l.fail(l.one, "ada", 3);
  EXPECT_EQ(l.limits.wait(l.one, "ada"), seconds(10));
}

TEST(SignInLimits, FailuresOutsideTheWindowAndBeforeASuccessAreForgotten) {
  Limited l;
  l.fail(l.one, "ada", 2);
  l.now += seconds(60);
  l.fail(l.one, "ada", 2);
  EXPECT_FALSE(l.limits.wait(l.one, "ada"));
  l.limits.succeeded(l.one, "ada");
  l.fail(l.one, "ada", 2);
  EXPECT_FALSE(l.limits.wait(l.one, "ada"));
}

TEST(SignInLimits, ManyNamesNeverGrowTheTableWithoutBound) {
  Limited l;
  for (std::size_t i = 0; i < SignInLimits::kMaxKeys + 10; ++i) {
    l.now += std::chrono::milliseconds(1);
    l.limits.failed(l.two, "name" + std::to_string(i));
  }
  EXPECT_EQ(l.limits.tracked(), SignInLimits::kMaxKeys);
  // The address, kept busy the whole time, is still counted: its third failure came long ago.
  EXPECT_TRUE(l.limits.wait(l.two, "someone"));
}

} // namespace
} // namespace sign_in_limits
} // namespace gateway::test
