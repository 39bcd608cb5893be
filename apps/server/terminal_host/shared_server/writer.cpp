#include "apps/server/terminal_host/shared_server/writer.h"

#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/host_info/platform.h"
#include "apps/server/terminal_host/shared_server/dispatch.h"
#include "apps/server/terminal_host/shared_server/task_group.h"
#include "apps/server/terminal_host/shared_server/validate.h"
#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "apps/server/terminal_host/shared_server/waiting.h"
#include "apps/server/terminal_host/shared_server/wire.h"
#include "core/events/connection_events.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace event = core::shared::event;
using namespace asio::experimental::awaitable_operators;

constexpr std::chrono::seconds kFinishWait{1};

// Writes one frame, failing when the client takes none of it for kSlowConsumer.
asio::awaitable<core::Status> send(quic::Stream &stream, const ServerEvent &e, bool raw) {
  const auto frame = CO_TRY(encode_event(e, raw));
  asio::steady_timer timer(co_await asio::this_coro::executor, kSlowConsumer);
  auto first = co_await (stream.write(frame.bytes()) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return core::Error("slow snapshot consumer");
  co_return std::get<0>(std::move(first));
}

asio::awaitable<void> forward(auto receiver, core::async::QueueSender<Inbox> inbox) {
  while (auto item = co_await receiver.recv()) inbox.try_send(Inbox(std::move(*item)));
}

// A token per publication: the writer reads the newest value itself.
template <class Moved, class Value>
asio::awaitable<void> forward_changes(core::async::WatchReceiver<Value> receiver,
                                      core::async::QueueSender<Inbox> inbox) {
  while (true) {
    const bool changed = co_await receiver.changed();
    if (!changed) co_return;
    inbox.try_send(Inbox(Moved{}));
  }
}

asio::awaitable<void> forward_attention(sessions::AttentionReceiver receiver,
                                        core::async::QueueSender<Inbox> inbox) {
  while (true) {
    auto news = co_await receiver.recv();
    if (news.kind == sessions::AttentionResult::Kind::Closed) co_return;
    inbox.try_send(Inbox(std::move(news)));
  }
}

// Stops after the first news that is not an event: the subscription is over then.
asio::awaitable<void> forward_lifecycle(LifecycleReceiver receiver, std::uint64_t generation,
                                        core::async::QueueSender<Inbox> inbox) {
  while (true) {
    auto news = co_await receiver.recv();
    const bool over = news.kind != LifecycleNews::Kind::Value;
    inbox.try_send(Inbox(LifecycleFor{generation, std::move(news)}));
    if (over) co_return;
  }
}

// Wakes the writer whenever a view has an event: the writer itself takes the events, so none is
// lost to a wait that ends another way.
asio::awaitable<void> forward_views(std::shared_ptr<core::async::Notify> wake,
                                    core::async::QueueSender<Inbox> inbox) {
  while (true) {
    const bool woken = co_await wake->notified();
    if (!woken) co_return;
    inbox.try_send(Inbox(ViewsReady{}));
  }
}

// Only the answer is the connection's: cancelling this leaves the work itself running.
asio::awaitable<void> answer_when_over(std::shared_ptr<Waiting> waiting,
                                       core::async::QueueSender<Inbox> inbox) {
  auto finished = co_await waiting->finished();
  inbox.try_send(Inbox(WaitingOver{std::move(finished)}));
}

// Typing and resizing go on while a command waits on terminals; their answers wait their turn.
bool applies_while_waiting(const ClientCommand &c) {
  return std::holds_alternative<core::shared::command::Input>(c.value) ||
         std::holds_alternative<core::shared::command::Resize>(c.value) ||
         std::holds_alternative<core::shared::command::ResizeView>(c.value);
}

// Commands after which the client is always sent the workspace.
bool wants_workspace(const ClientCommand &c) {
  return std::holds_alternative<core::shared::command::GetWorkspace>(c.value) ||
         std::holds_alternative<core::shared::command::SaveView>(c.value) ||
         std::holds_alternative<core::shared::command::SaveLayout>(c.value);
}

asio::awaitable<void> forward_listening(std::shared_ptr<listening::ConnectionListening> listening,
                                        core::async::QueueSender<Inbox> inbox) {
  while (auto answer = co_await listening->next()) inbox.try_send(Inbox(std::move(*answer)));
}

// Owns copies of everything it reads: it may outlive the writer by the time its cancellation takes.
asio::awaitable<void> answer_beside(ClientCommand command, WriterSetup setup,
                                    std::shared_ptr<ConnectionSessions> sessions,
                                    core::async::QueueSender<Inbox> inbox) {
  const Peer peer{setup.client_id, setup.access, setup.hello, *sessions};
  auto events = co_await apply_command(std::move(command), *setup.host, peer, setup.blocking);
  inbox.try_send(Inbox(Answer{std::move(events)}));
}

// A plain function: GCC 12 destroys a closure made inside a coroutine twice.
std::shared_ptr<listening::ConnectionListening> listening_for(const asio::any_io_executor &executor,
                                                              const WriterSetup &setup) {
  listening::ConnectionListening::Source source{
      [host = setup.host] { return host->shells(); }, listening::kernel_program_name,
      setup.blocking};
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
  w.machine = co_await host_info::machine(setup.blocking);
  w.platform = co_await host_info::platform(setup.blocking);
  co_return w;
}

} // namespace

namespace {

asio::awaitable<bool> send_command(core::async::QueueSender<Inbox> inbox,
                                   core::async::QueueSender<std::monostate> room,
                                   core::Result<ClientCommand> command) {
  const bool room_found = co_await room.send(std::monostate{});
  if (!room_found) co_return false;
  co_return inbox.try_send(Inbox(std::move(command))) == core::async::SendStatus::Sent;
}

} // namespace

// Not a coroutine itself: GCC 12 gives a member coroutine called on a coroutine's by-value
// parameter the address of the parameter before its copy into the frame.
asio::awaitable<bool> CommandSender::send(core::Result<ClientCommand> command) {
  return send_command(inbox_, room_, std::move(command));
}

void CommandSender::end() { inbox_.try_send(Inbox(CommandsEnded{})); }

ConnectionWriter::ConnectionWriter(WriterSetup setup)
    : setup_(std::move(setup)), inbox_(core::async::make_unbounded<Inbox>()),
      room_(core::async::make_bounded<std::monostate>(kCommandQueue)) {}

asio::awaitable<core::Status> ConnectionWriter::run(quic::Stream &stream) {
  const auto executor = co_await asio::this_coro::executor;
  auto &[inbox_tx, inbox] = inbox_;
  // Whatever way the writer ends, the reader learns it ("session writer stopped").
  struct CloseOnEnd {
    ConnectionWriter &w;
    ~CloseOnEnd() {
      w.room_.second.close();
      w.inbox_.second.close();
    }
  } close_on_end{*this};

  SessionHost &host = *setup_.host;
  clients::Registry &registry = host.registry();
  const auto sessions = host.open(setup_.client_id);
  const Peer peer{setup_.client_id, setup_.access, setup_.hello, *sessions};
  TaskGroup beside;
  auto connection = CO_TRY(registry.connect(setup_.client_id));
  if (setup_.hello.view_control) {
    beside.spawn(executor, forward(CO_TRY(registry.enable_view_control(setup_.client_id)), inbox_tx));
  }
  if (setup_.hello.execution_view) {
    beside.spawn(executor,
                 forward(CO_TRY(registry.enable_execution_view(setup_.client_id)), inbox_tx));
  }
  auto listening = listening_for(executor, setup_);
  beside.spawn(executor, forward_listening(listening, inbox_tx));

  // Subscribed before the Welcome, so no change between the two is missed.
  HostEvents host_state(host, setup_.hello);
  beside.spawn(executor,
               forward_changes<WorkspaceMoved>(host_state.workspace_changes(), inbox_tx));
  beside.spawn(executor, forward_changes<CatalogMoved>(host_state.catalog_changes(), inbox_tx));
  if (setup_.hello.attention) {
    beside.spawn(executor, forward_attention(host.watch_attention(), inbox_tx));
  }
  ConnectionViews views(setup_.host);
  beside.spawn(executor, forward_views(views.wake(), inbox_tx));
  // A later WatchLifecycle replaces the subscription: news of older ones are let pass.
  TaskGroup lifecycle;
  std::uint64_t lifecycle_generation = 0;

  const bool raw = setup_.loopback;
  auto greeting = co_await welcome(setup_, host_state);
  if (!greeting.ok()) co_return std::move(greeting).error();
  std::vector<ServerEvent> first{std::move(greeting).value()};
  for (auto &e : host_state.workspace()) first.push_back(std::move(e));
  for (const auto &e : first) {
    auto sent = co_await send(stream, e, raw);
    if (!sent.ok()) co_return std::move(sent).error();
  }

  std::size_t answering = 0;
  bool commands_ended = false;
  bool ending = false;
  // The one command waiting on terminals, the answers held behind it, and the commands taken
  // after it that wait their turn (they keep their room in the reader's queue until applied).
  bool waiting = false;
  std::vector<ServerEvent> held;
  std::deque<core::Result<ClientCommand>> parked;
  while (!ending && (!commands_ended || answering > 0 || waiting || !parked.empty())) {
    std::optional<Inbox> item;
    if (!waiting && !parked.empty()) {
      item.emplace(std::move(parked.front()));
      parked.pop_front();
    } else {
      item = co_await inbox.recv();
    }
    if (!item) co_return core::Error("connection writer stopped");
    std::vector<ServerEvent> events;
    if (auto *incoming = std::get_if<core::Result<ClientCommand>>(&*item)) {
      if (waiting && (!parked.empty() || !incoming->ok() || !applies_while_waiting(**incoming))) {
        parked.push_back(std::move(*incoming));
        continue;
      }
      room_.second.try_recv();
      // Answers of commands taken while one waits go out after its own.
      std::vector<ServerEvent> &answers = waiting ? held : events;
      bool always_workspace = false;
      if (!incoming->ok()) {
        answers.push_back(event::Error::from(incoming->error()));
      } else if (std::holds_alternative<core::shared::command::WatchLifecycle>(
                     (*incoming)->value)) {
        auto [receiver, ready] = host_state.watch_lifecycle();
        lifecycle.cancel_all();
        lifecycle.spawn(executor,
                        forward_lifecycle(std::move(receiver), ++lifecycle_generation, inbox_tx));
        answers.push_back(std::move(ready));
      } else if (auto *ports = std::get_if<core::shared::command::ListListening>(&(*incoming)->value);
                 ports && setup_.access.may_open_pages()) {
        listening->start(ports->request);
      } else if (is_search_command(**incoming)) {
        if (auto reply = views.handle(std::move(**incoming))) answers.push_back(std::move(*reply));
      } else if (runs_beside(**incoming)) {
        ++answering;
        beside.spawn(executor, answer_beside(std::move(**incoming), setup_, sessions, inbox_tx));
      } else {
        always_workspace = wants_workspace(**incoming);
        auto routed = host.waits_on_terminals(std::move(**incoming));
        if (auto *work = std::get_if<WaitingWork>(&routed)) {
          waiting = true;
          auto started = std::make_shared<Waiting>(executor, std::move(*work));
          beside.spawn(executor, answer_when_over(std::move(started), inbox_tx));
        } else {
          auto applied = co_await apply_command(std::move(std::get<ClientCommand>(routed)), host,
                                                peer, setup_.blocking);
          if (applied) {
            for (auto &e : *applied) answers.push_back(std::move(e));
          } else {
            answers.push_back(event::Error::from(applied.error()));
          }
        }
      }
      for (auto &e : host_state.workspace_if_newer(always_workspace)) events.push_back(std::move(e));
    } else if (auto *over = std::get_if<WaitingOver>(&*item)) {
      waiting = false;
      if (!over->finished) {
        events.push_back(event::Error::from(over->finished.error()));
      } else {
        sessions->forget(over->finished->ended);
        events = std::move(over->finished->events);
        for (auto &e : host_state.workspace_if_newer()) events.push_back(std::move(e));
      }
      for (auto &e : held) events.push_back(std::move(e));
      held.clear();
    } else if (std::holds_alternative<WorkspaceMoved>(*item)) {
      events = host_state.workspace_if_newer();
    } else if (std::holds_alternative<CatalogMoved>(*item)) {
      events = host_state.catalog_changed();
    } else if (auto *attention = std::get_if<sessions::AttentionResult>(&*item)) {
      events = host_state.attention(*attention);
    } else if (auto *news = std::get_if<LifecycleFor>(&*item)) {
      if (news->generation == lifecycle_generation) {
        if (auto e = HostEvents::lifecycle(news->news)) {
          events.push_back(std::move(*e));
        } else {
          // Never resynchronised in place: the client starts again from a new connection.
          events.push_back(HostEvents::lifecycle_behind());
          ending = true;
        }
      }
    } else if (std::holds_alternative<ViewsReady>(*item)) {
      while (auto e = views.try_next()) events.push_back(std::move(*e));
    } else if (std::holds_alternative<CommandsEnded>(*item)) {
      commands_ended = true;
    } else if (auto *view = std::get_if<core::shared::ViewControl>(&*item)) {
      events.push_back(event::ControlView{*view});
    } else if (auto *run_view = std::get_if<core::shared::ExecutionViewControl>(&*item)) {
      events.push_back(event::ControlExecutionView{std::move(*run_view)});
    } else if (auto *ports_found = std::get_if<listening::ListeningAnswer>(&*item)) {
      events.push_back(event::Listening{ports_found->request, std::move(ports_found->ports)});
    } else if (auto *beside_done = std::get_if<Answer>(&*item)) {
      --answering;
      if (beside_done->events) events = std::move(*beside_done->events);
      else events.push_back(event::Error::from(beside_done->events.error()));
      for (auto &e : host_state.workspace_if_newer()) events.push_back(std::move(e));
    }
    for (const auto &e : events) {
      auto sent = co_await send(stream, e, raw);
      if (!sent.ok()) co_return std::move(sent).error();
    }
  }
  beside.cancel_all();
  lifecycle.cancel_all();
  asio::steady_timer timer(executor, kFinishWait);
  auto finished = co_await (stream.finish() || timer.async_wait(asio::use_awaitable));
  if (finished.index() == 0) CO_TRY(std::get<0>(std::move(finished)));
  co_return core::ok();
}

} // namespace terminal_host::shared_server
