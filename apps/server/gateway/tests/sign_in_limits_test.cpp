// How often password sign-ins may be tried, on a clock the test moves.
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

  // Attempts that are admitted (and then fail).
  void fail(const boost::asio::ip::address &peer, std::string_view name, int times = 1) {
    for (int i = 0; i < times; ++i)
      ASSERT_FALSE(limits.admit(peer, name)) << i;
  }
};

TEST(SignInLimits, TheAttemptAtTheLimitLocksOutItsAddressAndItsName) {
  Limited l;
  l.fail(l.one, "ada", 2);
  EXPECT_FALSE(l.limits.wait(l.one, "ada"));
  // The third is admitted and counted at once: nothing past it is, even before it fails.
  l.fail(l.one, "ada");
  EXPECT_EQ(l.limits.admit(l.one, "ada"), seconds(10));
  // The address for any name, and the name from any address that has tried within the window.
  EXPECT_EQ(l.limits.admit(l.one, "bob"), seconds(10));
  const auto three = boost::asio::ip::make_address("192.0.2.3");
  l.fail(three, "bob");
  EXPECT_EQ(l.limits.admit(three, "ada"), seconds(10));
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

TEST(SignInLimits, ALockedNameStillAdmitsAnAddressThatHasNotTried) {
  Limited l;
  l.fail(l.one, "ada", 3);
  // Anyone can lock a name: its owner, from an address without attempts, is still checked, and
  // that attempt counts on its address like any other.
  EXPECT_FALSE(l.limits.admit(l.two, "ada"));
  EXPECT_EQ(l.limits.admit(l.two, "ada"), seconds(10));
  // The address that locked the name stays locked out for every name.
  EXPECT_EQ(l.limits.admit(l.one, "bob"), seconds(10));
  // A success clears the name for everyone.
  l.limits.succeeded(l.two, "ada");
  const auto three = boost::asio::ip::make_address("192.0.2.3");
  l.fail(three, "bob");
  EXPECT_FALSE(l.limits.admit(three, "ada"));
}

TEST(SignInLimits, ManyNamesNeverGrowTheTableWithoutBound) {
  Limited l;
  // Each attempt adds its address and its name.
  for (std::uint32_t i = 0; i < SignInLimits::kMaxKeys / 2 + 10; ++i) {
    l.now += std::chrono::milliseconds(1);
    const auto peer = boost::asio::ip::make_address_v4(0xC6120000u + i);
    ASSERT_FALSE(l.limits.admit(peer, "name" + std::to_string(i))) << i;
  }
  EXPECT_EQ(l.limits.tracked(), SignInLimits::kMaxKeys);
  // The newest keys are still counted: two more attempts reach the limit.
  const auto newest = boost::asio::ip::make_address_v4(0xC6120000u + SignInLimits::kMaxKeys / 2 + 9);
  const std::string name = "name" + std::to_string(SignInLimits::kMaxKeys / 2 + 9);
  l.fail(newest, name, 2);
  EXPECT_EQ(l.limits.wait(newest, name), seconds(10));
}

TEST(SignInLimits, ChecksOfANameAreBoundedForAddressesNotKnown) {
  SignInLimits::Clock::time_point now = SignInLimits::Clock::now();
  SignInLimits limits{{3, seconds(60), seconds(10), seconds(35), 5, seconds(10)},
                      [&] { return now; }};
  const auto address = [](int n) { return boost::asio::ip::make_address_v4(0xC0000200u + n); };
  // The owner signs in once; then an address locks the name.
  ASSERT_FALSE(limits.admit(address(1), "ada"));
  limits.succeeded(address(1), "ada", "the owner's session");
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(limits.admit(address(2), "ada")) << i;
  // Fresh addresses are still checked on the locked name, only until its checks are spent (the
  // owner's success spent one, and does not give it back).
  ASSERT_FALSE(limits.admit(address(3), "ada"));
  EXPECT_EQ(limits.admit(address(4), "ada"), seconds(10));
  now += seconds(4);
  EXPECT_EQ(limits.admit(address(4), "ada"), seconds(6));
  // Other names have checks of their own.
  EXPECT_FALSE(limits.admit(address(4), "bob"));
  // The owner's address, and its cookie from any address, pass the bound: known.
  EXPECT_TRUE(limits.known(address(1), std::nullopt));
  EXPECT_TRUE(limits.known(address(5), std::string("the owner's session")));
  EXPECT_FALSE(limits.known(address(5), std::string("a session of nobody")));
  EXPECT_FALSE(limits.known(address(5), std::nullopt));
  EXPECT_FALSE(limits.admit(address(5), "ada", true));
  // Their failures still count: the name is locked again, and holds back a known address that
  // has tried like any other.
  EXPECT_FALSE(limits.admit(address(1), "ada", true));
  EXPECT_EQ(limits.admit(address(1), "ada", true), seconds(20));
  // A new interval, new checks for an address that has not tried.
  now += seconds(6);
  EXPECT_FALSE(limits.admit(address(6), "ada"));
}

} // namespace
} // namespace sign_in_limits
} // namespace gateway::test
