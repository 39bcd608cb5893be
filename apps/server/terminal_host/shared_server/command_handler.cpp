// How the connection's command loop handles one command: the route its type declares sends it
// to the loop itself, the worktrees, the views, beside the loop, to the work that waits on
// terminals, to the connection's share of the sessions or to the dispatcher; then its answers go
// out in the order of the commands, held while a command waits, with the catalog, first frames and
// workspace they need.

#include <concepts>

#include "apps/server/terminal_host/shared_server/command_parts.h"
#include "apps/server/terminal_host/shared_server/dispatch.h"
#include "apps/server/terminal_host/shared_server/waiting_commands.h"
#include "apps/server/terminal_host/shared_server/writer_loop.h"
#include "core/events/connection_events.h"
#include "core/log/log.h"
#include "core/text/fit_text.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace event = core::shared::event;

// Stops after the first news that is not an event: the subscription is over then.
asio::awaitable<void> forward_lifecycle(LifecycleReceiver receiver, std::uint64_t generation,
                                        WriterQueue queue) {
  while (true) {
    auto news = co_await receiver.recv();
    const bool over = news.kind != LifecycleNews::Kind::Value;
    if (!co_await deliver(queue, Inbox(LifecycleFor{generation, std::move(news)}))) co_return;
    if (over) co_return;
  }
}

// Only the answer is the connection's: cancelling this leaves the work itself running.
asio::awaitable<void> answer_when_over(std::shared_ptr<Waiting> waiting, WriterQueue queue) {
  auto finished = co_await waiting->finished();
  queue.push(Inbox(WaitingOver{std::move(finished)}));
}

// Carries out a command the loop hands on, by the part its route names: the connection's share of
// the sessions serves terminals and managed runs (and, on a host without terminals, refuses the
// commands that wait on them) without a detour through the dispatcher, which carries out the
// host's own commands. A plain function: GCC 12 destroys a closure made inside a coroutine twice.
asio::awaitable<core::Result<std::vector<ServerEvent>>>
carry_out(ClientCommand c, Part part, SessionHost &host, const Peer &peer,
          const asio::any_io_executor &blocking) {
  if (part == Part::sessions || part == Part::waiting)
    return peer.sessions.apply(std::move(c), peer);
  return apply_command(std::move(c), host, peer, blocking);
}

// Owns copies of everything it reads: it may outlive the writer by the time its cancellation takes.
asio::awaitable<void> answer_beside(ClientCommand command, Part part, WriterSetup setup,
                                    std::shared_ptr<ConnectionSessions> sessions,
                                    WriterQueue queue) {
  const Peer peer{setup.client_id, setup.access, setup.hello, *sessions};
  auto events = co_await carry_out(std::move(command), part, *setup.host, peer, setup.blocking);
  StartRelease start;
  if (events) start = StartRelease(setup.host, *events);
  queue.push(Inbox(Answer{std::move(events), std::move(start)}));
}

core::Error watches_not_served(std::string_view command) {
  return core::make_error("{} is not served by this host yet", command);
}

// The terminal an Input types into: a key press, text or a paste (a key release types nothing).
std::optional<std::uint64_t> typed_into(const ClientCommand &c) {
  const auto *input = std::get_if<command::Input>(&c.value);
  if (!input) return std::nullopt;
  if (const auto *key = std::get_if<core::terminal::KeyInput>(&input->event)) {
    if (key->release) return std::nullopt;
    return input->session_id;
  }
  if (std::holds_alternative<core::terminal::TextInput>(input->event) ||
      std::holds_alternative<core::terminal::PasteInput>(input->event)) {
    return input->session_id;
  }
  return std::nullopt;
}

const core::log::Target kWriterLog("terminal_host::shared_server");
// Texts a log line quotes from an answer are fitted to this many bytes.
constexpr std::size_t kLoggedAnswer = 1024;

// What a window asks, for an operator who raises the level: every command by name (keys,
// sizes and selections, which come with every keystroke, only at trace level).
void note_command(std::uint64_t client, const ClientCommand &c, bool frequent) {
  kWriterLog.log(frequent ? core::log::Level::Trace : core::log::Level::Debug,
                 "Command client_id={} command={}", client, c.name());
}

// The terminal whose next frame must be a full one.
std::uint64_t fresh_frame_of(const ClientCommand &c) {
  return std::visit(
      []<class C>(const C &v) -> std::uint64_t {
        if constexpr (core::shared::handling_of<C>().fresh_frame) {
          return v.session_id;
        } else {
          return 0;
        }
      },
      c.value);
}

// An answer that refuses a command or reports a view's failure, with its text.
template <class Event>
concept ReportsError = requires(const Event &e) {
  { e.error } -> std::same_as<const std::optional<std::string> &>;
};

} // namespace

void note_answer(std::uint64_t client, const ServerEvent &e) {
  if (!kWriterLog.enabled(core::log::Level::Debug)) return;
  std::visit(
      [&]<class Event>(const Event &answer) {
        if constexpr (std::is_same_v<Event, event::Error>) {
          kWriterLog.debug("Command refused client_id={} error=\"{}\"", client,
                           core::fit_text(answer.message, kLoggedAnswer));
        } else if constexpr (ReportsError<Event>) {
          if (answer.error) {
            kWriterLog.debug("{} failed client_id={} error=\"{}\"", e.name(), client,
                             core::fit_text(*answer.error, kLoggedAnswer));
          }
        }
      },
      e.value);
}

inline constexpr std::string_view kNoPagesForListening =
    "This connection cannot open pages on the host, so it is not told what listens there.";

asio::awaitable<core::Status> WriterLoop::take_command(ClientCommand c) {
  const core::shared::Handling &how = core::shared::handling(c);
  note_command(setup_.client_id, c, how.frequent);
  // Deferred history rests wait while commands keep coming.
  rests_after_ = Clock::now() + kRestsQuiet;
  const Part part = part_of(how.route);
  switch (part) {
  case Part::loop:
    if (auto events = serve_own(std::move(c))) co_return co_await answer(std::move(*events));
    co_return core::ok();
  case Part::worktrees:
    worktrees_.handle(std::move(c));
    co_return core::ok();
  case Part::views: {
    std::vector<ServerEvent> events;
    if (auto reply = views_.handle(std::move(c))) events.push_back(std::move(*reply));
    co_return co_await answer(std::move(events));
  }
  default:
    break;
  }
  // The terminal's next frame is a full one.
  if (how.fresh_frame) writer_.encoder().forget(fresh_frame_of(c));
  // Its answer keeps its place: later commands wait behind it as behind a waiting command.
  if (how.beside) {
    ++answering_;
    waiting_ = true;
    creating_ = how.creates_terminal;
    beside_.spawn(executor_,
                  answer_beside(std::move(c), part, setup_, sessions_, owner_.commands_));
    co_return core::ok();
  }
  const bool always_workspace = how.wants_workspace;
  if (part == Part::waiting) {
    auto routed = host_.waits_on_terminals(std::move(c), setup_.client_id);
    if (auto *work = std::get_if<WaitingWork>(&routed)) {
      waiting_ = true;
      auto started = std::make_shared<Waiting>(executor_, std::move(*work));
      beside_.spawn(executor_, answer_when_over(std::move(started), owner_.commands_));
      std::vector<ServerEvent> none;
      co_return co_await answer(std::move(none), always_workspace);
    }
    // A host without terminals gives the command back: its sessions refuse it.
    c = std::move(std::get<ClientCommand>(routed));
  }
  const auto typed = typed_into(c);
  const Peer peer{setup_.client_id, setup_.access, setup_.hello, *sessions_};
  auto applied = co_await carry_out(std::move(c), part, host_, peer, setup_.blocking);
  std::vector<ServerEvent> events;
  StartRelease start;
  if (applied) {
    after_command(typed);
    events = std::move(*applied);
    start = StartRelease(setup_.host, events);
  } else {
    events.push_back(event::Error::from(applied.error()));
  }
  co_return co_await answer(std::move(events), always_workspace, std::move(start));
}

// A plain function: GCC 12 destroys a closure made inside a coroutine twice.
std::optional<std::vector<ServerEvent>> WriterLoop::serve_own(ClientCommand c) {
  return std::visit(
      [this]<class C>(C &v) -> std::optional<std::vector<ServerEvent>> {
        if constexpr (part_of(C::kRoute) == Part::loop) {
          return serve(std::move(v));
        } else {
          return std::nullopt;
        }
      },
      c.value);
}

std::optional<std::vector<ServerEvent>> WriterLoop::serve(command::ListListening ports) {
  if (setup_.access.may_open_pages()) {
    listening_->start(ports.request);
    return std::nullopt;
  }
  // A window carried for someone else is not told what runs on the host.
  std::vector<ServerEvent> refusal;
  refusal.emplace_back(
      event::Error{std::string(kNoPagesForListening), core::ErrorCode::Other, std::nullopt});
  return refusal;
}

std::optional<std::vector<ServerEvent>> WriterLoop::serve(command::WatchLifecycle) {
  auto [receiver, ready] = host_state_.watch_lifecycle();
  lifecycle_.cancel_all();
  lifecycle_.spawn(executor_,
                   forward_lifecycle(std::move(receiver), ++lifecycle_generation_, owner_.events_));
  std::vector<ServerEvent> events;
  events.push_back(std::move(ready));
  return events;
}

std::optional<std::vector<ServerEvent>> WriterLoop::serve(command::WatchExecution watch) {
  std::vector<ServerEvent> events;
  const auto runner = host_.runner();
  if (!runner) {
    events.push_back(event::Error::from(watches_not_served(command::WatchExecution::kName)));
    return events;
  }
  if (auto started = watches_.start(runner, watch.run_id, watch.streams, watch.follow); !started) {
    events.push_back(event::Error{started.error().joined(), std::nullopt, watch.run_id});
  }
  return events;
}

std::optional<std::vector<ServerEvent>> WriterLoop::serve(command::UnwatchExecution unwatch) {
  std::vector<ServerEvent> events;
  if (!host_.runner()) {
    events.push_back(event::Error::from(watches_not_served(command::UnwatchExecution::kName)));
    return events;
  }
  watches_.stop(unwatch.run_id);
  return events;
}

asio::awaitable<core::Status> WriterLoop::answer(std::vector<ServerEvent> events,
                                                 bool always_workspace, StartRelease start) {
  // Answers of commands taken while one waits go out after its own; the workspace goes out now.
  if (waiting_) {
    for (auto &e : events)
      held_.push_back(std::move(e));
    events.clear();
  }
  auto sending = send_answers(std::move(events), {}, always_workspace);
  core::Status sent = co_await std::move(sending);
  // The program starts only now (and also when a send failed: the terminal is not held back).
  start.release();
  co_return sent;
}

asio::awaitable<core::Status> WriterLoop::waiting_over(core::Result<Finished> finished) {
  std::vector<ServerEvent> events;
  if (!finished) {
    events.push_back(event::Error::from(finished.error()));
  } else {
    sessions_->forget(finished->ended);
    events = std::move(finished->events);
  }
  co_return co_await answers_over(std::move(events));
}

asio::awaitable<core::Status> WriterLoop::answers_over(std::vector<ServerEvent> events,
                                                       StartRelease start) {
  waiting_ = false;
  std::vector<ServerEvent> held = std::move(held_);
  held_.clear();
  auto sending = send_answers(std::move(events), std::move(held), false);
  core::Status sent = co_await std::move(sending);
  start.release();
  co_return sent;
}

asio::awaitable<core::Status> WriterLoop::send_answers(std::vector<ServerEvent> events,
                                                       std::vector<ServerEvent> after,
                                                       bool always_workspace) {
  writer_.view_key = sessions_->view_key();
  // A catalog published before the answers were made goes first, so that a window never learns
  // of a terminal from a catalog older than an answer it already has (a Closed terminal listed
  // again, a Created one not yet listed).
  for (const auto &e : host_state_.catalog_changed())
    CO_TRY_AWAIT(send_out(e));
  for (const auto &e : events) {
    note_answer(setup_.client_id, e);
    CO_TRY_AWAIT(send_answer(e));
  }
  // A new terminal's first frames, then the workspace that holds it; while a terminal is being
  // made (typing goes on meanwhile), both wait for its Created answer.
  if (!creating_) {
    CO_TRY_AWAIT(send_first_frames());
    workspace_after_frames_ = workspace_after_frames_.value_or(false) || always_workspace;
    CO_TRY_AWAIT(send_workspace_after_frames());
  }
  for (const auto &e : after) {
    note_answer(setup_.client_id, e);
    CO_TRY_AWAIT(send_answer(e));
  }
  co_return core::ok();
}

// An answer too large for a frame (a Dump of a screen that a program filled) is answered with
// why it could not be sent: the command still gets its answer, and the connection goes on.
asio::awaitable<core::Status> WriterLoop::send_answer(const ServerEvent &e) {
  auto sent = co_await writer_.send(e);
  if (sent.ok() || !is_unsendable(sent.error())) co_return sent;
  const ServerEvent refusal(
      event::Error::from(core::Error(sent.error().message())
                             .context(fmt::format("The {} answer could not be sent", e.name()))));
  co_return co_await writer_.send(refusal);
}

asio::awaitable<core::Status> WriterLoop::send_out(const Outgoing &out) {
  if (const auto *own = std::get_if<ServerEvent>(&out)) co_return co_await writer_.send(*own);
  const auto &shared = std::get<SharedPublication>(out);
  auto sent = co_await writer_.send_framed(*shared.frames, shared.make);
  if (!sent.ok()) co_return std::move(sent).error();
  co_return core::ok();
}

} // namespace terminal_host::shared_server
