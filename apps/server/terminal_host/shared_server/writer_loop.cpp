#include "apps/server/terminal_host/shared_server/writer_loop.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/host_info/platform.h"
#include "apps/server/terminal_host/sessions/process_table.h"
#include "core/async/fair.h"
#include "core/events/connection_events.h"
#include "core/log/log.h"

namespace terminal_host::shared_server {

namespace {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace event = core::shared::event;

const core::log::Target kLoopLog("terminal_host::shared_server");

} // namespace

// The forwarders below wait for room in the writer's bounded queue of host news. While a window
// reads slowly they stop taking from their source, so what piles up is bounded by the source:
// a latest-value watch gives one token for many publications, a broadcast ring drops the oldest
// and tells its receiver how many it missed (attention skips them, lifecycle ends the connection).
asio::awaitable<bool> deliver(WriterQueue queue, Inbox item) {
  if (!co_await queue.sender.send(std::move(item))) co_return false;
  queue.wake->notify_one();
  co_return true;
}

namespace {

asio::awaitable<void> forward(auto receiver, WriterQueue queue) {
  while (auto item = co_await receiver.recv())
    if (!co_await deliver(queue, Inbox(std::move(*item)))) co_return;
}

// A token per publication seen: the writer reads the newest value itself.
template <class Moved, class Value>
asio::awaitable<void> forward_changes(core::async::WatchReceiver<Value> receiver,
                                      WriterQueue queue) {
  while (true) {
    const bool changed = co_await receiver.changed();
    if (!changed) co_return;
    if (!co_await deliver(queue, Inbox(Moved{}))) co_return;
  }
}

asio::awaitable<void> forward_attention(sessions::AttentionReceiver receiver, WriterQueue queue) {
  while (true) {
    auto news = co_await receiver.recv();
    if (news.kind == sessions::AttentionResult::Kind::Closed) co_return;
    if (!co_await deliver(queue, Inbox(std::move(news)))) co_return;
  }
}

asio::awaitable<void> forward_listening(std::shared_ptr<listening::ConnectionListening> listening,
                                        WriterQueue queue) {
  while (auto answer = co_await listening->next())
    if (!co_await deliver(queue, Inbox(std::move(*answer)))) co_return;
}

// A plain function: GCC 12 destroys a closure made inside a coroutine twice.
std::shared_ptr<listening::ConnectionListening> listening_for(const asio::any_io_executor &executor,
                                                              const WriterSetup &setup) {
  // A port's program is named from its command line: a script's name, not its interpreter's.
  listening::ConnectionListening::Source source{[host = setup.host] { return host->shells(); },
                                                sessions::process_name, setup.blocking};
  return std::make_shared<listening::ConnectionListening>(executor, std::move(source));
}

asio::awaitable<core::Result<event::Welcome>> welcome(const WriterSetup &setup,
                                                      const HostEvents &host_state) {
  SessionHost &host = *setup.host;
  auto w = event::Welcome::offered(host.terminal_limit());
  w.client_id = setup.client_id;
  w.sessions = host_state.welcome_sessions();
  if (auto folder = host.default_cwd()) w.default_cwd = folder->string();
  w.home = host.home();
  if (setup.access.identity) w.identity = setup.access.identity->advertise();
  w.tunnel = w.listening = setup.access.may_open_pages();
  // Managed runs are announced only by a host that runs them. The runner belongs to the session
  // manager, which gives terminal-mode runs their terminals: a window may take control of them.
  auto &runs = w.automation;
  if (!host.runner()) {
    runs.managed_executions = runs.execution_stdin = runs.artifact_transfer = false;
    runs.execution_view = runs.execution_watch = runs.execution_errors_name_run = false;
    runs.tty_control = false;
  }
  w.machine = co_await host_info::machine(setup.blocking);
  w.platform = co_await host_info::platform(setup.blocking);
  co_return w;
}

} // namespace

const std::array<WriterLoop::Branch, 10> WriterLoop::kBranches = {{
    {&WriterLoop::drain_enabled, &WriterLoop::poll_drain},
    {&WriterLoop::commands_enabled, &WriterLoop::poll_commands},
    {&WriterLoop::events_enabled, &WriterLoop::poll_events},
    {&WriterLoop::views_enabled, &WriterLoop::poll_views},
    {&WriterLoop::worktrees_enabled, &WriterLoop::poll_worktrees},
    {&WriterLoop::watches_enabled, &WriterLoop::poll_watches},
    {&WriterLoop::activity_enabled, &WriterLoop::poll_activity},
    {&WriterLoop::echo_enabled, &WriterLoop::poll_echo},
    {&WriterLoop::flush_enabled, &WriterLoop::poll_flush},
    {&WriterLoop::rests_enabled, &WriterLoop::poll_rests},
}};

WriterLoop::WriterLoop(ConnectionWriter &owner, EventWriter &transport,
                       asio::any_io_executor executor)
    : owner_(owner), setup_(owner.setup_), host_(*owner.setup_.host), executor_(executor),
      sessions_(host_.open(setup_.client_id)), subscriptions_(sessions_->subscriptions()),
      writer_(transport, setup_.hello.trims, executor), timer_(executor),
      host_state_(host_, setup_.hello),
      views_(owner.setup_.host, served_views(executor, owner.setup_.blocking, *owner.setup_.host),
             owner.wake_),
      worktrees_(executor, owner.setup_.blocking, owner.setup_.host, owner.wake_, views_.owner()),
      watches_(executor, owner.wake_), next_flush_(Clock::now()), rests_after_(Clock::now()) {}

// The terminals' watchers end with the writer, whoever still holds the connection's sessions.
WriterLoop::~WriterLoop() { subscriptions_.stop(); }

asio::awaitable<core::Status> WriterLoop::run() {
  clients::Registry &registry = host_.registry();
  auto connection = CO_TRY(registry.connect(setup_.client_id));
  // Whatever way the writer ends, the client's claims go before its entry in the registry: a
  // window that sees it gone finds its sizes, typing and managed terminals free.
  struct ReleaseOnEnd {
    SessionHost &host;
    std::uint64_t client;
    ~ReleaseOnEnd() { host.release_client(client); }
  } release_on_end{host_, setup_.client_id};
  if (setup_.hello.view_control) {
    beside_.spawn(executor_,
                  forward(CO_TRY(registry.enable_view_control(setup_.client_id)), owner_.events_));
  }
  if (setup_.hello.execution_view) {
    beside_.spawn(executor_, forward(CO_TRY(registry.enable_execution_view(setup_.client_id)),
                                     owner_.events_));
  }
  listening_ = listening_for(executor_, setup_);
  beside_.spawn(executor_, forward_listening(listening_, owner_.events_));
  subscriptions_.start(executor_, owner_.wake_);
  beside_.spawn(executor_,
                forward_changes<WorkspaceMoved>(host_state_.workspace_changes(), owner_.events_));
  beside_.spawn(executor_,
                forward_changes<CatalogMoved>(host_state_.catalog_changes(), owner_.events_));
  if (setup_.hello.attention)
    beside_.spawn(executor_, forward_attention(host_.watch_attention(), owner_.events_));

  auto greeting = co_await welcome(setup_, host_state_);
  if (!greeting.ok()) co_return std::move(greeting).error();
  std::vector<Outgoing> first{ServerEvent(std::move(greeting).value())};
  for (auto &e : host_state_.workspace())
    first.push_back(std::move(e));
  for (const auto &e : first)
    CO_TRY_AWAIT(send_out(e));

  while (!ended()) {
    const std::size_t start = core::async::random_start(kBranches.size());
    bool handled = false;
    for (std::size_t i = 0; i < kBranches.size() && !handled; ++i) {
      const Branch &branch = kBranches[(start + i) % kBranches.size()];
      if (!(this->*branch.enabled)()) continue;
      auto polled = co_await (this->*branch.poll)();
      if (!polled) co_return std::move(polled).error();
      handled = *polled;
    }
    if (!handled) co_await wait();
  }
  beside_.cancel_all();
  lifecycle_.cancel_all();
  co_return co_await writer_.finish();
}

std::optional<Clock::time_point> WriterLoop::next_timer() const {
  // While output is queued only the stall limit counts: flushes and rests wait for the drain.
  if (pending()) return writer_.unsent().stall_deadline();
  std::optional<Clock::time_point> at = flush_at_;
  if (rests_enabled() && (!at || rests_after_ < *at)) at = rests_after_;
  return at;
}

asio::awaitable<void> WriterLoop::wait() {
  const auto wake = owner_.wake_;
  if (pending() && !ready_asked_->exchange(true)) {
    writer_.when_ready([wake, asked = ready_asked_] {
      asked->store(false);
      wake->notify_one();
    });
  }
  // Re-armed every time: the earlier wait ends as aborted and wakes nobody.
  if (const auto at = next_timer()) {
    timer_.expires_at(*at);
    timer_.async_wait([wake](boost::system::error_code ec) {
      if (!ec) wake->notify_one();
    });
  } else {
    timer_.cancel();
  }
  co_await wake->notified();
}

asio::awaitable<core::Result<bool>> WriterLoop::poll_drain() {
  const std::uint64_t before = writer_.unsent().outstanding();
  CO_TRY_AWAIT(writer_.poll_write());
  if (writer_.unsent().outstanding() != before) co_return true;
  auto stalled = writer_.unsent().check_stall();
  if (!stalled.ok()) co_return std::move(stalled).error();
  co_return false;
}

// --- commands

// Not while heavy output is queued; answers of commands run beside or waiting are still taken
// once the client has finished its commands.
bool WriterLoop::commands_enabled() const { return !writer_.unsent().heavy(); }

asio::awaitable<core::Result<bool>> WriterLoop::poll_commands() {
  std::optional<Inbox> item;
  if (!waiting_ && !parked_.empty()) {
    item.emplace(std::move(parked_.front()));
    parked_.pop_front();
  } else {
    item = owner_.command_queue_.second.try_recv();
  }
  if (!item) co_return false;
  if (auto *incoming = std::get_if<core::Result<ClientCommand>>(&*item)) {
    // Typing and resizing go on while a command waits; their answers wait their turn. So do a
    // window's answers to view controls: the command it waits on may be its own ControlView.
    if (waiting_ && (!parked_.empty() || !incoming->ok() ||
                     !core::shared::handling(**incoming).while_waiting)) {
      parked_.push_back(std::move(*incoming));
      co_return true;
    }
    owner_.room_.second.try_recv();
    core::Status status = core::ok();
    if (!incoming->ok()) {
      std::vector<ServerEvent> refusal;
      refusal.push_back(event::Error::from(incoming->error()));
      status = co_await answer(std::move(refusal));
    } else {
      status = co_await take_command(std::move(**incoming));
    }
    if (!status.ok()) co_return std::move(status).error();
  } else if (std::holds_alternative<CommandsEnded>(*item)) {
    commands_ended_ = true;
  } else if (auto *beside_done = std::get_if<Answer>(&*item)) {
    --answering_;
    creating_ = false;
    std::vector<ServerEvent> events;
    if (beside_done->events)
      events = std::move(*beside_done->events);
    else
      events.push_back(event::Error::from(beside_done->events.error()));
    after_command(std::nullopt);
    auto answered = answers_over(std::move(events), std::move(beside_done->start));
    CO_TRY_AWAIT(std::move(answered));
  } else if (auto *over = std::get_if<WaitingOver>(&*item)) {
    CO_TRY_AWAIT(waiting_over(std::move(over->finished)));
  }
  co_return true;
}

// --- requests of other windows and service results

bool WriterLoop::events_enabled() const { return !pending(); }

asio::awaitable<core::Result<bool>> WriterLoop::poll_events() {
  auto item = owner_.event_queue_.second.try_recv();
  if (!item) co_return false;
  std::vector<Outgoing> events;
  if (auto *view = std::get_if<core::shared::ViewControl>(&*item)) {
    events.emplace_back(ServerEvent(event::ControlView{*view}));
  } else if (auto *run_view = std::get_if<core::shared::ExecutionViewControl>(&*item)) {
    events.emplace_back(ServerEvent(event::ControlExecutionView{std::move(*run_view)}));
  } else if (auto *ports_found = std::get_if<listening::ListeningAnswer>(&*item)) {
    events.emplace_back(
        ServerEvent(event::Listening{ports_found->request, std::move(ports_found->ports)}));
  } else if (std::holds_alternative<WorkspaceMoved>(*item)) {
    // While a terminal is being made, its answer sends the workspace; while its first frame
    // waits, that frame does.
    if (!creating_ && !workspace_after_frames_) {
      events = host_state_.workspace_if_newer();
    } else if (!creating_) {
      CO_TRY_AWAIT(send_workspace_after_frames());
    }
  } else if (std::holds_alternative<CatalogMoved>(*item)) {
    events = host_state_.catalog_changed();
  } else if (auto *attention = std::get_if<sessions::AttentionResult>(&*item)) {
    events = host_state_.attention(*attention);
  } else if (auto *news = std::get_if<LifecycleFor>(&*item);
             news && news->generation == lifecycle_generation_) {
    if (auto e = HostEvents::lifecycle(news->news)) {
      events.emplace_back(std::move(*e));
    } else {
      // Never resynchronised in place: the client starts again from a new connection.
      events.emplace_back(HostEvents::lifecycle_behind());
      ending_ = true;
      kLoopLog.info("Shared client disconnected client_id={} reason=\"{}\"", setup_.client_id,
                    kLifecycleBehind);
    }
  }
  for (const auto &e : events)
    CO_TRY_AWAIT(send_out(e));
  co_return true;
}

asio::awaitable<core::Result<bool>> WriterLoop::poll_views() {
  auto e = views_.try_next();
  if (!e) co_return false;
  note_answer(setup_.client_id, *e);
  CO_TRY_AWAIT(writer_.send(*e));
  co_return true;
}

asio::awaitable<core::Result<bool>> WriterLoop::poll_worktrees() {
  auto e = worktrees_.try_next();
  if (!e) co_return false;
  note_answer(setup_.client_id, *e);
  CO_TRY_AWAIT(writer_.send(*e));
  co_return true;
}

asio::awaitable<core::Result<bool>> WriterLoop::poll_watches() {
  auto e = watches_.events().try_recv();
  if (!e) co_return false;
  CO_TRY_AWAIT(writer_.send(*e));
  co_return true;
}

} // namespace terminal_host::shared_server
