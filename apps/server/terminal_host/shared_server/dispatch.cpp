#include "apps/server/terminal_host/shared_server/dispatch.h"

#include <boost/asio/this_coro.hpp>

#include <string_view>
#include <type_traits>
#include <variant>

#include "core/events/connection_events.h"
#include "core/log/log.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace event = core::shared::event;
using Events = std::vector<ServerEvent>;

const core::log::Target kDispatchLog("terminal_host::shared_server");

template <class... Commands> bool is_one_of(const ClientCommand &c) {
  return (std::holds_alternative<Commands>(c.value) || ...);
}

// Commands that another stream, a view or the writer itself serves.
std::optional<std::string_view> refusal(const ClientCommand &c) {
  using namespace command;
  if (is_one_of<WatchExecution, UnwatchExecution>(c)) {
    return "an execution watch belongs to its connection";
  }
  if (is_one_of<WatchLifecycle>(c)) return "lifecycle subscriptions belong to their connection";
  if (is_one_of<Hello>(c)) return "duplicate HELLO";
  if (is_one_of<FindFolders, OpenPaths, FindPaths, ClosePaths>(c)) return "a search is not a command";
  if (is_one_of<OpenWorkflowSources, ReadWorkflowSources, CloseWorkflowSources,
                WatchWorkflowSources>(c)) {
    return "a workflow source snapshot is not a command";
  }
  if (is_one_of<OpenKamal, WatchKamal, OpenKamalLogs, CloseKamalLogs, RunKamal>(c)) {
    return "a Kamal block is not a command";
  }
  if (is_one_of<ListWorktrees, StopWorktrees, CreateWorktree, SwitchWorktree, CheckRemoval,
                RemoveWorktree, DeleteBranch, CreateTag>(c)) {
    return "worktrees are not a command";
  }
  if (is_one_of<OpenWorktreeDiff, ReadWorktreeTexts, CloseWorktreeDiff, SetWorktreeIndexText,
                StageWorktreeFiles, RestoreWorktreeFile>(c)) {
    return "a worktree's diff is not a command";
  }
  if (is_one_of<OpenHistory, ReadHistoryRefs, FindHistory, ReadHistory, CloseHistory, ReadCommit,
                OpenCommitDiff, OpenBranchDiff>(c)) {
    return "a history is not a command";
  }
  if (is_one_of<OpenFiles, ListFolder, ForgetFolder, ReadFile, CloseFiles, BeginFileWrite,
                FileWriteChunk, CommitFileWrite>(c)) {
    return "a Files block is not a command";
  }
  if (is_one_of<OpenTunnel>(c)) return "a tunnel opens on a stream of its own";
  if (is_one_of<ListListening>(c)) return "a list of ports is not a command";
  return std::nullopt;
}

void log_unclaimed(const core::Error &error) {
  kDispatchLog.warn("could not give unowned sessions to the host's first owner error=\"{}\"",
            event::Error::from(error).message);
}

asio::awaitable<core::Result<Events>> server_status(SessionHost &host,
                                                    asio::any_io_executor blocking) {
  auto status = CO_TRY(host.registry().status());
  // The description is gathered once for the default folder and then shared for a while.
  auto folder = host.default_cwd();
  status.host_info = co_await host.registry().host_info(blocking, std::move(folder));
  co_return Events{event::ServerStatus{std::move(status)}};
}

asio::awaitable<core::Result<Events>> enroll(SessionHost &host, const Access &access,
                                             command::Enroll request) {
  if (access.authority.kind != Authority::Kind::Token) {
    co_return core::Error("enrolling a host needs a connection opened with its token");
  }
  if (!access.identity) co_return core::Error("this host does not accept identity access");
  core::grant::Grant grant{std::move(request.grant)};
  auto identity = co_await access.identity->enroll(std::move(request.issuer),
                                                   std::move(request.keys), std::move(grant));
  if (!identity) {
    co_return Events{event::EnrollRefused{event::Error::from(identity.error()).message}};
  }
  if (!identity->owners.empty()) {
    const core::Status claimed = co_await host.claim_unowned(identity->owners.front());
    if (!claimed.ok()) log_unclaimed(claimed.error());
  }
  co_return Events{event::Enrolled{std::move(*identity)}};
}

} // namespace

bool runs_beside(const ClientCommand &c) {
  return is_one_of<command::ControlView, command::GetServerStatus, command::Create,
                   command::CreateTerminal, command::Enroll>(c);
}

asio::awaitable<void> claim_unowned(std::shared_ptr<SessionHost> host,
                                    std::vector<std::string> owners) {
  if (owners.empty()) co_return;
  const core::Status claimed = co_await host->claim_unowned(std::move(owners.front()));
  if (!claimed.ok()) log_unclaimed(claimed.error());
}

asio::awaitable<core::Result<Events>> apply_command(ClientCommand c, SessionHost &host,
                                                    const Peer &peer,
                                                    asio::any_io_executor blocking) {
  if (const auto refused = refusal(c)) co_return core::Error(std::string(*refused));
  clients::Registry &registry = host.registry();
  const std::uint64_t client = peer.client_id;

  if (std::holds_alternative<command::GetWorkspace>(c.value)) co_return Events{};
  if (std::holds_alternative<command::GetServerStatus>(c.value)) {
    co_return co_await server_status(host, std::move(blocking));
  }
  if (auto *request = std::get_if<command::Enroll>(&c.value)) {
    co_return co_await enroll(host, peer.access, std::move(*request));
  }
  if (std::holds_alternative<command::GetClients>(c.value)) {
    co_return Events{event::Clients{registry.list(*host.workspace())}};
  }
  if (const auto *report = std::get_if<command::ReportView>(&c.value)) {
    CO_TRY(registry.report_view(client, report->view, *host.workspace()));
    co_return Events{};
  }
  if (const auto *view = std::get_if<command::ViewApplied>(&c.value)) {
    CO_TRY(registry.view_applied(client, view->request, view->view, view->error, view->code,
                                 *host.workspace()));
    co_return Events{};
  }
  if (const auto *run_view = std::get_if<command::ExecutionViewApplied>(&c.value)) {
    CO_TRY(registry.execution_view_applied(client, run_view->request, run_view->run_id.text(),
                                           run_view->error));
    co_return Events{};
  }
  if (const auto *control = std::get_if<command::ControlView>(&c.value)) {
    const auto workspace = host.workspace();
    auto result =
        co_await registry.control_view(control->block, control->operation, control->client,
                                       *workspace);
    co_return Events{event::ViewApplied{CO_TRY(std::move(result))}};
  }
  auto routed = host.waits_on_terminals(std::move(c));
  if (auto *work = std::get_if<WaitingWork>(&routed)) {
    Waiting waiting(co_await asio::this_coro::executor, std::move(*work));
    auto outcome = co_await waiting.finished();
    auto finished = CO_TRY(std::move(outcome));
    peer.sessions.forget(finished.ended);
    co_return std::move(finished.events);
  }
  co_return co_await peer.sessions.apply(std::move(std::get<ClientCommand>(routed)), peer);
}

} // namespace terminal_host::shared_server
