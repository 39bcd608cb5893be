// Every command declares its route on its type, and a command that reaches the dispatcher goes to
// the part of the service its route names: on a host without terminals, the connection's share of
// the sessions refuses what needs terminals, the dispatcher refuses by name what the command loop,
// the views, the worktrees or a stream of its own serve, and the host answers its own commands.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <utility>

#include "apps/server/terminal_host/shared_server/command_parts.h"
#include "apps/server/terminal_host/shared_server/dispatch.h"
#include "apps/server/terminal_host/shared_server/session_host.h"
#include "apps/server/tests/support/await.h"

namespace terminal_host::test {
namespace shared_server_routes_test {

namespace asio = boost::asio;
using core::shared::ClientCommand;
using core::shared::ClientCommandVariant;
using shared_server::Part;

// The error the command is answered with; none when it is answered with events.
template <class C>
std::optional<std::string> dispatched(shared_server::SessionHost &host,
                                      const shared_server::Peer &peer,
                                      const asio::any_io_executor &blocking) {
  auto answer = await(shared_server::apply_command(ClientCommand(C{}), host, peer, blocking));
  if (answer) return std::nullopt;
  return answer.error().message();
}

template <class C>
void expect_routed(shared_server::SessionHost &host, const shared_server::Peer &peer,
                   const asio::any_io_executor &blocking) {
  const Part part = shared_server::part_of(C::kRoute);
  const auto error = dispatched<C>(host, peer, blocking);
  const std::string needs_terminals =
      fmt::format("{} needs terminals, and this host runs none", C::kName);
  switch (part) {
  case Part::sessions:
  case Part::waiting:
    EXPECT_EQ(error, needs_terminals) << C::kName;
    break;
  case Part::host:
    // Answered, or refused for a reason of the host's own.
    if (error) {
      EXPECT_NE(*error, needs_terminals) << C::kName;
      EXPECT_EQ(error->find("not served by this host"), std::string::npos) << C::kName;
      for (std::size_t r = 0; r < core::shared::kRouteCount; ++r) {
        const auto refused = shared_server::refusal(static_cast<core::shared::Route>(r));
        if (refused) EXPECT_NE(*error, *refused) << C::kName;
      }
    }
    break;
  default: {
    const auto refused = shared_server::refusal(C::kRoute);
    EXPECT_TRUE(refused.has_value()) << C::kName << " is served by no part";
    EXPECT_EQ(error, refused ? std::optional<std::string>(*refused) : std::nullopt) << C::kName;
  }
  }
}

TEST(CommandRoutes, EveryCommandReachesThePartItsRouteNames) {
  asio::thread_pool blocking(1);
  auto host = shared_server::host_without_terminals("/");
  auto sessions = host->open(1);
  const shared_server::Access access;
  const shared_server::Capabilities hello;
  const shared_server::Peer peer{1, access, hello, *sessions};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (expect_routed<std::variant_alternative_t<I, ClientCommandVariant>>(*host, peer,
                                                                        blocking.get_executor()),
     ...);
  }
  (std::make_index_sequence<std::variant_size_v<ClientCommandVariant>>{});
  blocking.join();
}

} // namespace shared_server_routes_test
} // namespace terminal_host::test
