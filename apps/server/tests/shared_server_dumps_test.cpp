// Windows' Dumps shared among them: a window's dump of a small terminal is answered beside other
// windows that dump their largest screens again and again, never in line behind them.

#include <gtest/gtest.h>

#include <cstdio>

#include "apps/server/tests/support/dump_load.h"
#include "apps/server/tests/support/manager_host.h"
#include "apps/server/tests/support/native_service.h"

namespace terminal_host::test {
namespace {

// Eight windows dump their 1000 x 500 screens again and again, as text and as HTML; a ninth
// dumps its 80 x 24 terminal meanwhile. Its dumps are answered far sooner than the large ones:
// they never wait in line behind them. (Rendered one at a time for the whole host, a small dump
// waited in the same line as the large ones, about as long as they did.)
TEST(SharedDumps, ASmallDumpIsAnsweredBesideEightWindowsDumpingTheirLargestScreens) {
  TempFolder home;
  run_service_test(
      [&home]() -> asio::awaitable<void> {
        ServiceOptions options;
        options.host = manager_host(home);
        auto rig = co_await ServiceRig::start(std::move(options));
        ServiceRig &host = *rig;
        // Each window dials from an endpoint of its own: the timed ones run on threads of their
        // own.
        const auto address = host.server().local_addr();
        const std::string certificate = host.certificate_pem();
        auto measuring = small_dumps_beside_large(
            [address, certificate] { return connect_to(address, certificate, kToken); });
        const std::optional<DumpFigures> figures = co_await std::move(measuring);
        EXPECT_TRUE(figures && !figures->small_ms.empty());
        if (!figures || figures->small_ms.empty()) co_return;
        std::printf("[ figures  ] small dump beside %d windows of large dumps: p50 %.1f ms, worst "
                    "%.1f ms; large dumps: p50 %.1f ms (%zu)\n",
                    kLargeDumpWindows, figures->small_p50(), figures->small_worst(),
                    figures->large_p50(), figures->large_ms.size());
        EXPECT_LT(figures->small_p50() * 4, figures->large_p50());
      },
      280s);
}

} // namespace
} // namespace terminal_host::test
