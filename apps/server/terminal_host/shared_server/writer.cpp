#include "apps/server/terminal_host/shared_server/writer.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/host_info/platform.h"
#include "apps/server/terminal_host/shared_server/dispatch.h"
#include "apps/server/terminal_host/shared_server/task_group.h"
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

asio::awaitable<core::Result<event::Welcome>> welcome(const WriterSetup &setup) {
  SessionHost &host = *setup.host;
  auto w = event::Welcome::offered(host.terminal_limit());
  w.client_id = setup.client_id;
  w.sessions = host.list();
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

  const bool raw = setup_.loopback;
  auto greeting = co_await welcome(setup_);
  if (!greeting.ok()) co_return std::move(greeting).error();
  const ServerEvent greeting_event(std::move(greeting).value());
  auto welcomed = co_await send(stream, greeting_event, raw);
  if (!welcomed.ok()) co_return std::move(welcomed).error();

  std::size_t answering = 0;
  bool commands_ended = false;
  while (!commands_ended || answering > 0) {
    auto item = co_await inbox.recv();
    if (!item) co_return core::Error("connection writer stopped");
    std::vector<ServerEvent> events;
    if (auto *incoming = std::get_if<core::Result<ClientCommand>>(&*item)) {
      room_.second.try_recv();
      if (!incoming->ok()) {
        events.push_back(event::Error::from(incoming->error()));
      } else if (auto *ports = std::get_if<core::shared::command::ListListening>(&(*incoming)->value);
                 ports && setup_.access.may_open_pages()) {
        listening->start(ports->request);
      } else if (runs_beside(**incoming)) {
        ++answering;
        beside.spawn(executor, answer_beside(std::move(**incoming), setup_, sessions, inbox_tx));
      } else {
        auto applied = co_await apply_command(std::move(**incoming), host, peer, setup_.blocking);
        if (applied) events = std::move(*applied);
        else events.push_back(event::Error::from(applied.error()));
      }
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
    }
    for (const auto &e : events) {
      auto sent = co_await send(stream, e, raw);
      if (!sent.ok()) co_return std::move(sent).error();
    }
  }
  beside.cancel_all();
  asio::steady_timer timer(executor, kFinishWait);
  auto finished = co_await (stream.finish() || timer.async_wait(asio::use_awaitable));
  if (finished.index() == 0) CO_TRY(std::get<0>(std::move(finished)));
  co_return core::ok();
}

} // namespace terminal_host::shared_server
