// GET /api/discovery: the machines of the gateway's Tailscale network, asked of the `tailscale`
// program on every request (nothing is cached).
#include "apps/server/gateway/web_account/discovery.h"
#include "apps/server/gateway/web_server/routes.h"
#include "apps/server/terminal_host/process/child.h"

namespace gateway::web_server::routes {
namespace {

using http::Status;
namespace process = terminal_host::process;

constexpr auto kDiscoveryLimit = std::chrono::seconds(5);
// Far beyond the status of any real network; a longer answer fails as unreadable JSON.
constexpr std::size_t kDiscoveryOutputLimit = 16 * 1024 * 1024;

Response unavailable(std::string text) {
  return http::text(Status::service_unavailable, std::move(text));
}

} // namespace

// Without an account the route answers 404; after that, every failure is a 503 whose text tells
// the page which step failed.
awaitable<Response> discovery(const HttpState &state, Request &) {
  if (!state.hosts.account) co_return http::empty(Status::not_found);
  // A program set in the state wins; the search by name is only the fallback.
  const auto program = state.tailscale ? state.tailscale : process::executable("tailscale");
  if (!program) co_return unavailable("Tailscale is not installed on the gateway.");

  process::Command command;
  command.program = *program;
  command.args = {"status", "--json"};
  command.environment = process::environment_without({});
  command.time_limit = kDiscoveryLimit;
  command.output_limit = kDiscoveryOutputLimit;
  auto ran = co_await process::run(std::move(command));
  if (!ran) {
    // Only running out of time has its own message. Any other failure to run, including an error
    // that carries no process::Failure, is reported as a missing program.
    const auto *failure = ran.error().find<process::Failure>();
    if (failure && failure->stage == process::Stage::time_limit) {
      co_return unavailable("Tailscale discovery timed out.");
    }
    co_return unavailable("Tailscale is not installed on the gateway.");
  }
  // The program ran but reported failure, so its output is not parsed.
  if (!ran->succeeded()) co_return unavailable("Tailscale discovery is unavailable on the gateway.");

  auto status = core::json::parse<core::json::Value>(ran->output);
  if (!status) co_return unavailable(status.error().message());
  const core::json::Value *backend = status->find("BackendState");
  // A missing key, a value that is not a string and any state but "Running" all count as not
  // connected; the type is tested before the value is read as a string. `backend` points into
  // `status`, which must stay alive and unchanged here.
  if (!backend || !backend->is_string() || backend->as_string() != "Running") {
    co_return unavailable("Tailscale is not connected on the gateway.");
  }
  co_return json_answer(web_account::parse_machines(*status));
}

} // namespace gateway::web_server::routes
