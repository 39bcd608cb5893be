/*
 * Keeps the connected clients and lets a caller change what one client's window shows. connect
 * adds a client, and the Connection it returns removes it again. A control call picks a window,
 * stores a reply channel under a new request id, queues the request and waits without the lock;
 * the matching "applied" call finds the id and sends the outcome through that channel. The maps
 * live in one shared state behind one mutex, while the cached machine description has its own
 * turn, because that is held across a co_await. A window has to enable a control queue before it
 * can receive requests.
 */
#include "apps/server/terminal_host/clients/registry.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apps/server/terminal_host/host_info/collect.h"
#include "core/async/queue.h"
#include "core/async/recv_unless.h"
#include "core/shared/version.h"
#include "core/text/fit_text.h"

namespace terminal_host::clients {
namespace {

namespace asio = boost::asio;
// Makes a wait return its error code as a value, so a cancelled timer does not throw.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The counters stop here, so this value is never handed out and no id wraps round to one already
// used.
constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would turn into a huge number in the unsigned conversion; it gives 0
  // instead.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// A window's answer to an execution-view request: none, or the window's error text.
struct ExecutionViewAnswer {
  std::optional<std::string> error;
};

struct Client {
  // Empty until the window's state is first stored; control requests refuse a client without one.
  std::optional<ClientView> view;
  std::uint64_t connected_at_ms = 0;
  // Kept as the client last set it. Blocks may have closed since, so readers look each one up in
  // the workspace.
  std::set<std::uint64_t> blocks;
  // Being set is also the sign that the client supports window controls; execution_view works the
  // same way for execution views.
  std::optional<core::async::QueueSender<ViewControl>> view_control;
  std::optional<core::async::QueueSender<ExecutionViewControl>> execution_view;
};

// A request waiting for its window. Block and operation are kept to test the window's report
// against what was asked. Destroying the entry unanswered closes the reply channel, which the
// asker reports as a disconnect.
struct PendingView {
  std::uint64_t client = 0;
  std::uint64_t block = 0;
  ViewOperation operation = ViewOperation::Focus;
  core::async::OneshotSender<core::Result<ClientView>> reply;
};

struct PendingExecutionView {
  std::string run_id;
  std::uint64_t client = 0;
  core::async::OneshotSender<ExecutionViewAnswer> reply;
};

// Judges the state the window reports. Zoom needs the block to be both active and zoomed: for
// block 7, active 7 with nothing zoomed is not enough. Unzoom ignores the block and only needs
// that nothing is zoomed.
bool took_effect(ViewOperation operation, std::uint64_t block, const ClientView &view) {
  switch (operation) {
  case ViewOperation::Focus:
    return view.active == block;
  case ViewOperation::Zoom:
    return view.active == block && view.zoomed == block;
  case ViewOperation::Unzoom:
    return !view.zoomed.has_value();
  }
  return false;
}

core::Error coded(core::ErrorCode code, std::string message) {
  return core::Error(core::CodedError{code, std::move(message)});
}

} // namespace

namespace detail {

// Shared by the registry, its connections and the waiting requests, so each of them can outlive
// the registry. The mutex guards listen, the counters and the maps; the two start times are set
// once and read without it.
struct RegistryState {
  std::mutex mutex;
  std::optional<asio::ip::udp::endpoint> listen;
  std::uint64_t next_client = 1;
  std::map<std::uint64_t, Client> clients;
  std::uint64_t next_request = 1;
  std::map<std::uint64_t, PendingView> pending_views;
  std::map<std::uint64_t, PendingExecutionView> pending_execution_views;
  std::uint64_t started_at_ms = wall_clock_ms();
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // The cached machine description; guarded by the measuring turn (held across a whole
  // gathering: a token in this one-place queue), not by the mutex.
  struct Measurement {
    core::host_info::HostInfo info;
    // The cached description answers only requests for this same folder.
    std::optional<std::filesystem::path> folder;
    std::chrono::steady_clock::time_point at;
  };
  std::pair<core::async::QueueSender<char>, core::async::QueueReceiver<char>> measuring =
      core::async::make_bounded<char>(1);
  std::optional<Measurement> measurement;

  // Takes the next request id; one counter numbers both kinds of request. Under the lock.
  core::Result<std::uint64_t> take_request_id() {
    if (next_request == kLast) return core::Error("view request ids exhausted");
    return next_request++;
  }
};

} // namespace detail

namespace {

// Removes a pending request when its asker stops waiting; its reply channel closes with it.
template <auto Member> class PendingGuard {
public:
  PendingGuard(std::shared_ptr<detail::RegistryState> shared, std::uint64_t request)
      : shared_(std::move(shared)), request_(request) {}
  PendingGuard(const PendingGuard &) = delete;
  // Takes the mutex, so a guard must not end while its owner holds it. If the answer already
  // removed the entry, erase finds nothing and does no harm.
  ~PendingGuard() {
    std::lock_guard lock(shared_->mutex);
    ((*shared_).*Member).erase(request_);
  }

private:
  std::shared_ptr<detail::RegistryState> shared_;
  std::uint64_t request_;
};

} // namespace

using PendingControl = PendingGuard<&detail::RegistryState::pending_views>;
using PendingExecutionControl = PendingGuard<&detail::RegistryState::pending_execution_views>;

// Copies the view without the blocks and tabs that no longer exist. A window whose active block
// has closed stays visible but has no active block.
ClientView current_view(const ClientView &view, const Workspace &workspace) {
  ClientView out;
  out.visible = view.visible;
  if (view.active && workspace.session_of(*view.active)) out.active = view.active;
  if (view.zoomed && workspace.session_of(*view.zoomed)) out.zoomed = view.zoomed;
  if (view.active_tab && workspace.has_tab(*view.active_tab)) out.active_tab = view.active_tab;
  return out;
}

// Leaves the other connection with an empty shared_, so its destructor returns at once and the
// client is removed only once.
Connection::Connection(Connection &&other) noexcept
    : id_(other.id_), shared_(std::move(other.shared_)) {}

Connection::~Connection() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->clients.erase(id_);
  // Erasing the requests destroys their reply senders. The askers wake at once with "disconnected"
  // instead of waiting for the time limit.
  std::erase_if(shared_->pending_views, [&](const auto &p) { return p.second.client == id_; });
  std::erase_if(shared_->pending_execution_views,
                [&](const auto &p) { return p.second.client == id_; });
}

Registry::Registry() : shared_(std::make_shared<detail::RegistryState>()) {}

std::uint64_t Registry::started_at_ms() const { return shared_->started_at_ms; }

namespace {

// Gives the measuring turn back when the gathering ends or its task is abandoned.
struct MeasuringTurn {
  core::async::QueueReceiver<char> *tokens;
  ~MeasuringTurn() {
    // Taking the token out frees the queue's single place, which lets the next waiting send go
    // through.
    if (tokens != nullptr) tokens->try_recv();
  }
};

} // namespace

asio::awaitable<core::host_info::HostInfo>
Registry::host_info(asio::any_io_executor blocking, std::optional<std::filesystem::path> folder) {
  // This copy in the coroutine keeps the state alive if the registry is destroyed while the call
  // is suspended.
  auto shared = shared_;
  // Waits while another call's token fills the queue. Callers that arrive during a gathering
  // therefore find its result in the cache instead of measuring again.
  const bool turn = co_await shared->measuring.first.send('m');
  const MeasuringTurn release{turn ? &shared->measuring.second : nullptr};
  auto &cached = shared->measurement;
  // turn is tested first because the cache may only be touched by the holder of the turn. The age
  // uses the steady clock, so setting the system time does not affect it.
  if (turn && cached && cached->folder == folder &&
      std::chrono::steady_clock::now() - cached->at < kHostInfoFresh) {
    co_return cached->info;
  }
  core::host_info::HostInfo info = co_await host_info::collect(std::move(blocking), folder);
  if (turn) {
    // The time is taken after the gathering, so a slow one does not use up the result's fresh
    // period.
    cached = detail::RegistryState::Measurement{info, folder, std::chrono::steady_clock::now()};
  }
  co_return info;
}

// Only reserves a number; the client appears in the list once connect is called with it.
core::Result<std::uint64_t> Registry::next_id() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->next_client == kLast) return core::Error("client ids exhausted");
  return shared_->next_client++;
}

core::Result<Connection> Registry::connect(std::uint64_t client) {
  std::lock_guard lock(shared_->mutex);
  // try_emplace leaves an existing entry untouched, so a duplicate id fails without disturbing the
  // connected client.
  const auto [it, inserted] = shared_->clients.try_emplace(client);
  if (!inserted) return core::make_error("client {} is already connected", client);
  it->second.connected_at_ms = wall_clock_ms();
  // The lock is still held here. The temporary's destructor does not try to take it again, because
  // moving it into the result has emptied its shared_.
  return Connection(client, shared_);
}

void Registry::listen_at(const asio::ip::udp::endpoint &address) {
  std::lock_guard lock(shared_->mutex);
  shared_->listen = address;
}

core::Result<core::shared::HostStatus> Registry::status() const {
  std::optional<asio::ip::udp::endpoint> listen;
  {
    // Only the address is copied under the lock; the formatting below runs without it.
    std::lock_guard lock(shared_->mutex);
    listen = shared_->listen;
  }
  if (!listen) return core::Error("the host is not listening");
  // Measured on the steady clock, so a change of the system time does not make the uptime jump.
  const auto uptime = std::chrono::steady_clock::now() - shared_->started;
  // An IPv6 address contains colons itself, so it gets brackets to set the port apart, as in
  // [::1]:80.
  const std::string address =
      listen->address().is_v6()
          ? fmt::format("[{}]:{}", listen->address().to_string(), listen->port())
          : fmt::format("{}:{}", listen->address().to_string(), listen->port());
  core::shared::HostStatus status;
  status.version = core::shared::version::version();
  status.started_at_ms = shared_->started_at_ms;
  status.uptime_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(uptime).count());
  status.listen_address = address;
  return status;
}

std::vector<ConnectedClient> Registry::list(const Workspace &workspace) const {
  std::lock_guard lock(shared_->mutex);
  std::vector<ConnectedClient> rows;
  rows.reserve(shared_->clients.size());
  for (const auto &[id, client] : shared_->clients) {
    ConnectedClient row;
    row.id = id;
    row.connected_at_ms = client.connected_at_ms;
    // A set, so a session with several of the client's blocks is listed once, in ascending order.
    std::set<std::uint64_t> sessions;
    for (std::uint64_t block : client.blocks) {
      if (const auto session = workspace.session_of(block)) {
        row.blocks.push_back(block);
        sessions.insert(*session);
      }
    }
    row.sessions.assign(sessions.begin(), sessions.end());
    // Filtered again on reading, because blocks and tabs may have closed since the view was
    // stored.
    if (client.view) row.view = current_view(*client.view, workspace);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Replaces the whole set. A client that has already disconnected is ignored.
void Registry::set_blocks(std::uint64_t client, std::set<std::uint64_t> blocks) {
  std::lock_guard lock(shared_->mutex);
  if (auto it = shared_->clients.find(client); it != shared_->clients.end()) {
    it->second.blocks = std::move(blocks);
  }
}

core::Status Registry::report_view(std::uint64_t client, const ClientView &view,
                                   const Workspace &workspace) {
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->clients.find(client);
  if (it == shared_->clients.end()) return core::Error("client disconnected");
  // enable_view_control has to come first; a report before it is refused and not stored.
  if (!it->second.view_control) {
    return core::Error("this connection did not advertise window controls");
  }
  it->second.view = current_view(view, workspace);
  return core::ok();
}

core::Result<core::async::QueueReceiver<ViewControl>>
Registry::enable_view_control(std::uint64_t client) {
  // The registry keeps the sending end and the caller gets the receiving end, from which the
  // window's requests are taken.
  auto [tx, rx] = core::async::make_bounded<ViewControl>(kRequestQueue);
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->clients.find(client);
  if (it == shared_->clients.end()) return core::Error("client disconnected");
  it->second.view_control = std::move(tx); // an earlier queue closes here
  return std::move(rx);
}

core::Result<core::async::QueueReceiver<ExecutionViewControl>>
Registry::enable_execution_view(std::uint64_t client) {
  auto [tx, rx] = core::async::make_bounded<ExecutionViewControl>(kRequestQueue);
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->clients.find(client);
  if (it == shared_->clients.end()) return core::Error("client disconnected");
  // Independent of view_control: a client may enable either one or both.
  it->second.execution_view = std::move(tx);
  return std::move(rx);
}

core::Status Registry::view_applied(std::uint64_t client, std::uint64_t request,
                                    const ClientView &view, const std::optional<std::string> &error,
                                    std::optional<core::ErrorCode> code,
                                    const Workspace &workspace) {
  // Checked before the request is touched, so after an oversized text the request is still pending
  // and can be answered again.
  if (error && error->size() > kWindowErrorLimit) {
    return core::Error("window error message exceeds 1024 bytes");
  }
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->pending_views.find(request);
  // Not an error: the asker may have stopped waiting, and its guard has then removed the entry.
  // The late report is ignored and its view is not stored.
  if (it == shared_->pending_views.end()) return core::ok();
  // Request ids are shared by all clients, so without this test one window could answer for
  // another.
  if (it->second.client != client) {
    return core::Error("only the selected window may acknowledge this request");
  }
  // Taken out of the map before it is answered, so a second confirmation of the same request finds
  // nothing.
  PendingView pending = std::move(it->second);
  shared_->pending_views.erase(it);
  const ClientView checked = current_view(view, workspace);

  std::optional<core::Result<ClientView>> outcome;
  // The order matters: the window's own error comes first, then a block that has closed meanwhile,
  // and only then is the reported state judged.
  if (error) {
    // The window's text reaches another client: fitted like every text a client is sent.
    const core::ErrorCode c = code.value_or(core::error_code_from_legacy_message(*error));
    outcome.emplace(coded(c, core::fit_text(*error, kWindowErrorLimit)));
  } else if (!workspace.session_of(pending.block)) {
    outcome.emplace(coded(
        core::ErrorCode::Other,
        fmt::format("block {} closed before the window confirmed the change", pending.block)));
  } else if (checked.visible && took_effect(pending.operation, pending.block, checked)) {
    outcome.emplace(checked);
  } else {
    outcome.emplace(coded(core::ErrorCode::Other, "the window did not apply the requested change"));
  }
  // Stored even when the request failed, since it is the newest known state of the window.
  if (auto answering = shared_->clients.find(client); answering != shared_->clients.end()) {
    answering->second.view = checked;
  }
  pending.reply.send(std::move(*outcome));
  return core::ok();
}

core::Status Registry::execution_view_applied(std::uint64_t client, std::uint64_t request,
                                              std::string_view run_id,
                                              const std::optional<std::string> &error) {
  if (error && error->size() > kWindowErrorLimit) {
    return core::Error("window error message exceeds 1024 bytes");
  }
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->pending_execution_views.find(request);
  if (it == shared_->pending_execution_views.end()) return core::ok();
  // The run has to match as well, so an answer naming another run does not complete this request.
  if (it->second.client != client || it->second.run_id != run_id) {
    return core::Error("only the selected window may acknowledge this execution view");
  }
  PendingExecutionView pending = std::move(it->second);
  shared_->pending_execution_views.erase(it);
  std::optional<std::string> fitted;
  if (error) fitted = core::fit_text(*error, kWindowErrorLimit);
  // An answer without an error text means success.
  pending.reply.send(ExecutionViewAnswer{std::move(fitted)});
  return core::ok();
}

// workspace is a reference used only before the first co_await, so it has to stay alive until the
// coroutine has started. The wait afterwards relies on the guard's own pointer to the state.
asio::awaitable<core::Result<ViewControlResult>>
Registry::control_view(std::uint64_t block, ViewOperation operation,
                       std::optional<std::uint64_t> client, const Workspace &workspace) {
  if (!workspace.session_of(block)) co_return core::make_error("no block {}", block);
  auto [reply, answer] = core::async::make_oneshot<core::Result<ClientView>>();
  std::uint64_t request = 0;
  std::uint64_t chosen = 0;
  std::optional<core::async::QueueSender<ViewControl>> sender;
  {
    std::lock_guard lock(shared_->mutex);
    // A named client needs window controls and a reported view, but it need not be visible or have
    // the block. Without a name, exactly one window must pass all the tests below.
    if (client) {
      const auto it = shared_->clients.find(*client);
      if (it == shared_->clients.end())
        co_return core::make_error("client {} is not connected", *client);
      if (!it->second.view_control) {
        co_return core::make_error("client {} does not support window controls; update that app",
                                   *client);
      }
      if (!it->second.view)
        co_return core::make_error("client {} has not reported its window yet", *client);
      chosen = *client;
    } else {
      std::vector<std::uint64_t> candidates;
      for (const auto &[id, c] : shared_->clients) {
        if (c.view_control && c.view && c.view->visible && c.blocks.contains(block)) {
          candidates.push_back(id);
        }
      }
      if (candidates.empty()) {
        co_return core::make_error(
            "no connected window is showing block {}; select a window with --client <id>", block);
      }
      // The message lists the choices: windows 3 and 5 give "--client 3 or 5".
      if (candidates.size() > 1) {
        co_return core::make_error("more than one window is showing block {}; select --client {}",
                                   block, fmt::join(candidates, " or "));
      }
      chosen = candidates.front();
    }
    auto id = shared_->take_request_id();
    if (!id.ok()) co_return std::move(id).error();
    request = *id;
    // Stored before the request is sent; otherwise a quick confirmation could find no entry and be
    // ignored.
    shared_->pending_views.emplace(request,
                                   PendingView{chosen, block, operation, std::move(reply)});
    // A copy of the sender, so sending needs no lock and works even if the client is removed
    // meanwhile. at() finds the client because chosen was looked up under this same lock.
    sender = *shared_->clients.at(chosen).view_control;
  }
  // Created after the lock's block has ended, since its destructor locks the mutex. From here each
  // way out removes the request, including abandoning the coroutine.
  PendingControl guard(shared_, request);
  // Does not wait: a window whose queue is full fails the request at once.
  if (sender->try_send(ViewControl{request, block, operation}) != core::async::SendStatus::Sent) {
    co_return core::Error("the selected window is busy or disconnected; try again");
  }
  // A confirmation that came as the time ran out still counts: the window made the change.
  asio::steady_timer timer(co_await asio::this_coro::executor, kConfirmTime);
  const auto late = [&] { return timer.async_wait(kTuple); };
  // Index 1 means the time ran out, index 0 that the reply channel finished. Its value is empty
  // when the request was erased without an answer, as the end of the connection does.
  auto waited = co_await core::async::recv_unless(answer, late);
  if (waited.index() == 1) co_return core::Error("the window did not confirm the change in time");
  auto outcome = std::get<0>(std::move(waited));
  if (!outcome) co_return core::Error("the window disconnected before confirming the change");
  if (!outcome->ok()) co_return std::move(*outcome).error();
  // The first star opens the optional, the second the result inside it; the view is the one the
  // window reported, already filtered.
  co_return ViewControlResult{chosen, block, operation, **outcome};
}

namespace {

// The windows that may show a run of `session`; the registry's lock is held.
std::vector<std::uint64_t> windows_showing(const std::map<std::uint64_t, Client> &clients,
                                           std::optional<std::uint64_t> session,
                                           const Workspace &workspace) {
  std::vector<std::uint64_t> windows;
  // Without this test an empty session would equal the empty result for a closed block, and
  // windows holding closed blocks would match.
  if (!session) return windows;
  for (const auto &[id, c] : clients) {
    if (!c.execution_view || !c.view || !c.view->visible) continue;
    for (std::uint64_t block : c.blocks) {
      if (workspace.session_of(block) == session) {
        windows.push_back(id);
        // One matching block is enough; going on would list the same window twice and make the
        // choice look ambiguous.
        break;
      }
    }
  }
  return windows;
}

} // namespace

// The answer holds only for this moment, as windows may change once the lock is released;
// control_execution_view therefore chooses again under its own lock.
std::vector<std::uint64_t> Registry::execution_view_windows(std::optional<std::uint64_t> session,
                                                            const Workspace &workspace) const {
  std::lock_guard lock(shared_->mutex);
  return windows_showing(shared_->clients, session, workspace);
}

// Works like control_view, but asks a window to show a run. run and workspace are used only before
// the first co_await, so they have to live until the coroutine has started.
asio::awaitable<core::Result<std::uint64_t>>
Registry::control_execution_view(const RunToShow &run, std::optional<std::uint64_t> client,
                                 const Workspace &workspace) {
  auto [reply, answer] = core::async::make_oneshot<ExecutionViewAnswer>();
  std::uint64_t chosen = 0;
  std::uint64_t request = 0;
  std::optional<core::async::QueueSender<ExecutionViewControl>> sender;
  {
    std::lock_guard lock(shared_->mutex);
    // A named client need not show the run's session, but it still has to pass the tests below. A
    // window chosen automatically passes them, since windows_showing required the same under this
    // lock.
    if (client) {
      chosen = *client;
    } else {
      const auto windows = windows_showing(shared_->clients, run.session, workspace);
      if (windows.empty()) {
        co_return core::Error(
            "no connected window is showing this execution; select --client <id>");
      }
      if (windows.size() > 1) {
        co_return core::Error("more than one window can show this execution; select --client <id>");
      }
      chosen = windows.front();
    }
    const auto it = shared_->clients.find(chosen);
    if (it == shared_->clients.end())
      co_return core::make_error("client {} is not connected", chosen);
    if (!it->second.execution_view) {
      co_return core::make_error("client {} does not support execution views; update that app",
                                 chosen);
    }
    if (!it->second.view || !it->second.view->visible) {
      co_return core::make_error("client {} is not a visible window", chosen);
    }
    auto id = shared_->take_request_id();
    if (!id.ok()) co_return std::move(id).error();
    request = *id;
    // Entered before sending, as in control_view; the run id is kept to check the confirmation
    // against.
    shared_->pending_execution_views.emplace(
        request, PendingExecutionView{run.run_id, chosen, std::move(reply)});
    sender = *it->second.execution_view;
  }
  PendingExecutionControl guard(shared_, request);
  if (sender->try_send(ExecutionViewControl{request, run.record}) !=
      core::async::SendStatus::Sent) {
    co_return core::Error("the selected window is busy or disconnected; try again");
  }
  // A confirmation that came as the time ran out still counts: the window made the change.
  asio::steady_timer timer(co_await asio::this_coro::executor, kConfirmTime);
  const auto late = [&] { return timer.async_wait(kTuple); };
  auto waited = co_await core::async::recv_unless(answer, late);
  if (waited.index() == 1)
    co_return core::Error("the window did not confirm the execution view in time");
  auto outcome = std::get<0>(std::move(waited));
  if (!outcome)
    co_return core::Error("the window disconnected before confirming the execution view");
  // The window's own text, already fitted to the limit, becomes the asker's error.
  if (outcome->error) co_return core::Error(*outcome->error);
  // Tells the caller which window was used, which it cannot know when it named none.
  co_return chosen;
}

} // namespace terminal_host::clients
