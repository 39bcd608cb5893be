/*
 * Checks how the daemon deals with its surroundings: stop signals, the colour setting and the
 * readiness notice. The signal and notice tests act on the test process itself, through real
 * signals and its environment.
 */
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "apps/server/terminal_host/daemon/program.h"
#include "apps/server/terminal_host/daemon/service_manager.h"
#include "apps/server/terminal_host/daemon/shutdown.h"

namespace terminal_host::daemon {
namespace {

namespace asio = boost::asio;

int wait_for_signal(Shutdown &shutdown, asio::io_context &context) {
  auto waited = asio::co_spawn(context, shutdown.wait(), asio::use_future);
  context.run();
  // A context that ran out of work stays stopped; without this the next call's run() would return
  // at once and get() would block.
  context.restart();
  return waited.get();
}

TEST(Shutdown, ASignalThatArrivedBeforeTheWaitIsNotLost) {
  asio::io_context context;
  auto shutdown = Shutdown::listen(context.get_executor());
  ASSERT_TRUE(shutdown);
  // Listening has to come first, since SIGTERM's default action would end the test process.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(wait_for_signal(*shutdown, context), SIGTERM);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(wait_for_signal(*shutdown, context), SIGINT);
}

TEST(Colours, OnUnlessNoColorHoldsText) {
  EXPECT_TRUE(colours_from_env(nullptr));
  EXPECT_TRUE(colours_from_env(""));
  // Bytes that are not valid UTF-8 do not count as text, while "0" below does: the value is not
  // read as a yes or no.
  EXPECT_TRUE(colours_from_env("\xff\xfe"));
  EXPECT_FALSE(colours_from_env("1"));
  EXPECT_FALSE(colours_from_env("0"));
}

TEST(ServiceManager, ReadyNoticeReachesAnAbstractSocket) {
  const std::string name = "calloverdine-notify-test-" + std::to_string(::getpid());
  const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(manager, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zero byte left at the front makes the name abstract, written as "@" in NOTIFY_SOCKET. The
  // bound length stops at the name's end, as trailing zeros would become part of it.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(manager, reinterpret_cast<sockaddr *>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);

  ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  notify_service_manager("READY=1");
  ::unsetenv("NOTIFY_SOCKET");
  notify_service_manager("READY=1"); // nothing asked for it: nothing sent

  char buffer[32] = {};
  // Seven is the length of "READY=1", without a terminator; the zeroed buffer supplies one.
  EXPECT_EQ(::recv(manager, buffer, sizeof buffer, MSG_DONTWAIT), 7);
  EXPECT_EQ(std::string(buffer), "READY=1");
  EXPECT_LT(::recv(manager, buffer, sizeof buffer, MSG_DONTWAIT), 0);
  ::close(manager);
}

} // namespace
} // namespace terminal_host::daemon
