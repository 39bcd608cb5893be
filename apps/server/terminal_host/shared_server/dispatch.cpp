/*
 * Carries out one command by the route its type declares: host-wide commands go to a host_command
 * overload, routes that have a refusal text end in an error, and the rest go to the peer's
 * sessions. Each way yields a list of events or an error, and an empty list is a success with
 * nothing to say. Sessions without an owner are handed out here too, after an enrollment or
 * through claim_unowned, and a failure of that is logged without failing the caller.
 */
#include "apps/server/terminal_host/shared_server/dispatch.h"

#include <string_view>
#include <type_traits>
#include <variant>

#include "apps/server/terminal_host/shared_server/command_parts.h"
#include "core/events/connection_events.h"
#include "core/log/log.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace event = core::shared::event;
using Events = std::vector<ServerEvent>;

const core::log::Target kDispatchLog("terminal_host::shared_server");

void log_unclaimed(const core::Error &error) {
  kDispatchLog.warn("could not give unowned sessions to the host's first owner error=\"{}\"",
            event::Error::from(error).message);
}

asio::awaitable<core::Result<Events>> server_status(SessionHost &host,
                                                    asio::any_io_executor blocking) {
  // A failing status ends the command here, before the host's description is asked for.
  auto status = CO_TRY(host.registry().status());
  // The description is gathered once for the default folder and then shared for a while.
  auto folder = host.default_cwd();
  status.host_info = co_await host.registry().host_info(blocking, std::move(folder));
  co_return Events{event::ServerStatus{std::move(status)}};
}

asio::awaitable<core::Result<Events>> enroll(SessionHost &host, const Access &access,
                                             command::Enroll request) {
  // The authority is tested first, so a connection without the token learns nothing about whether
  // the host accepts identity access.
  if (access.authority.kind != Authority::Kind::Token) {
    co_return core::Error("enrolling a host needs a connection opened with its token");
  }
  if (!access.identity) co_return core::Error("this host does not accept identity access");
  core::grant::Grant grant{std::move(request.grant)};
  auto identity = co_await access.identity->enroll(std::move(request.issuer),
                                                   std::move(request.keys), std::move(grant));
  // A refused enrollment is an answer, not a failed command: it goes out as an EnrollRefused
  // event, while the two tests above return errors.
  if (!identity) {
    co_return Events{event::EnrollRefused{event::Error::from(identity.error()).message}};
  }
  // The enrollment already stands at this point, so a failed claim is only logged and Enrolled
  // still goes out. The test guards front(), which is undefined on an empty list.
  if (!identity->owners.empty()) {
    const core::Status claimed = co_await host.claim_unowned(identity->owners.front());
    if (!claimed.ok()) log_unclaimed(claimed.error());
  }
  co_return Events{event::Enrolled{std::move(*identity)}};
}

// The host-wide commands, one function each.
struct HostCall {
  // The host and the peer are borrowed for one command. The executor is a copy of its own, which
  // lets GetServerStatus move it out.
  SessionHost &host;
  const Peer &peer;
  asio::any_io_executor blocking;
};

asio::awaitable<core::Result<Events>> host_command(command::GetWorkspace, HostCall &) {
  co_return Events{};
}

asio::awaitable<core::Result<Events>> host_command(command::GetServerStatus, HostCall &call) {
  co_return co_await server_status(call.host, std::move(call.blocking));
}

asio::awaitable<core::Result<Events>> host_command(command::Enroll request, HostCall &call) {
  co_return co_await enroll(call.host, call.peer.access, std::move(request));
}

asio::awaitable<core::Result<Events>> host_command(command::GetClients, HostCall &call) {
  co_return Events{event::Clients{call.host.registry().list(*call.host.workspace())}};
}

asio::awaitable<core::Result<Events>> host_command(command::ReportView report, HostCall &call) {
  // An error of the registry becomes the command's error; success needs no event.
  CO_TRY(
      call.host.registry().report_view(call.peer.client_id, report.view, *call.host.workspace()));
  co_return Events{};
}

asio::awaitable<core::Result<Events>> host_command(command::ViewApplied view, HostCall &call) {
  CO_TRY(call.host.registry().view_applied(call.peer.client_id, view.request, view.view, view.error,
                                           view.code, *call.host.workspace()));
  co_return Events{};
}

asio::awaitable<core::Result<Events>> host_command(command::ExecutionViewApplied run_view,
                                                   HostCall &call) {
  CO_TRY(call.host.registry().execution_view_applied(call.peer.client_id, run_view.request,
                                                     run_view.run_id.text(), run_view.error));
  co_return Events{};
}

asio::awaitable<core::Result<Events>> host_command(command::ControlView control, HostCall &call) {
  // Kept in a variable across the co_await: control_view is given a reference to the workspace and
  // may be suspended while it is needed.
  const auto workspace = call.host.workspace();
  auto result = co_await call.host.registry().control_view(control.block, control.operation,
                                                           control.client, *workspace);
  co_return Events{event::ViewApplied{CO_TRY(std::move(result))}};
}

// The coroutine's frame keeps the view but not its characters, so the text must live until the
// awaitable has run.
asio::awaitable<core::Result<Events>> refuse(std::string_view text) {
  co_return core::Error(std::string(text));
}

// A plain function: GCC 12 destroys a closure made inside a coroutine twice.
asio::awaitable<core::Result<Events>> apply_routed(ClientCommand c, HostCall &call) {
  return std::visit(
      [&call, &c]<class C>(C &v) -> asio::awaitable<core::Result<Events>> {
        if constexpr (C::kRoute == Route::host) {
          // The overloads take their command by value, so the new coroutine owns it. That matters
          // because `v` points into `c`, which is gone once this plain function returns.
          return host_command(std::move(v), call);
        } else if constexpr (constexpr auto refused = refusal(C::kRoute); refused.has_value()) {
          return refuse(*refused);
        } else {
          // Terminals and managed runs; and on a host without terminals, the commands that wait
          // on them, which its sessions refuse.
          return call.peer.sessions.apply(std::move(c), call.peer);
        }
      },
      c.value);
}

} // namespace

asio::awaitable<void> claim_unowned(std::shared_ptr<SessionHost> host,
                                    std::vector<std::string> owners) {
  // With no owners the host is not asked at all.
  if (owners.empty()) co_return;
  const core::Status claimed = co_await host->claim_unowned(std::move(owners.front()));
  if (!claimed.ok()) log_unclaimed(claimed.error());
}

asio::awaitable<core::Result<Events>> apply_command(ClientCommand c, SessionHost &host,
                                                    const Peer &peer,
                                                    asio::any_io_executor blocking) {
  // Lives in this coroutine's frame until the co_await below is done, which is what lets the
  // overloads hold it by reference. Returning the awaitable without awaiting it would leave them
  // with a dangling reference.
  HostCall call{host, peer, std::move(blocking)};
  co_return co_await apply_routed(std::move(c), call);
}

} // namespace terminal_host::shared_server
