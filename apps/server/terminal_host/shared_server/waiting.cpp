/*
 * Splits commands into those applied at once and those that have to wait for a terminal, and runs
 * the latter apart from the connection. waits_on_terminals builds a coroutine that has not
 * started; the Waiting constructor spawns it through run, which puts the outcome into a oneshot
 * channel. The connection collects it with finished or try_finished. An error from the manager
 * travels the same way as a success, as the Result inside the channel.
 */
#include "apps/server/terminal_host/shared_server/waiting.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "apps/server/terminal_host/sessions/manager.h"
#include "core/events/connection_events.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace event = core::shared::event;
using sessions::SessionManager;

// Each takes its manager handle and fields by value: the work starts only once it is spawned.
WaitingWork close(SessionManager manager, std::uint64_t id) {
  auto closed = co_await manager.close(id);
  // On failure no Closed event is made and no terminal is listed as ended, so the connection keeps
  // its subscription.
  if (!closed.ok()) co_return std::move(closed).error();
  co_return Finished{{event::Closed{id}}, {id}};
}

WaitingWork stop(SessionManager manager, std::uint64_t id) {
  auto stopped = co_await manager.stop(id);
  auto exit = CO_TRY(std::move(stopped));
  // The ended list stays empty: a stopped terminal keeps its subscriptions, unlike a closed one.
  co_return Finished{{event::Stopped{id, exit.exit_code}}, {}};
}

WaitingWork delete_session(SessionManager manager, std::uint64_t session) {
  auto deleted = co_await manager.delete_session(session);
  auto closed = CO_TRY(std::move(deleted));
  Finished finished;
  // If the manager closed 3 and 5, the events are Closed 3 and Closed 5 and ended is {3, 5}. The
  // ids are moved into ended only after this loop has read them.
  for (const auto id : closed) finished.events.emplace_back(event::Closed{id});
  finished.ended = std::move(closed);
  co_return finished;
}

WaitingWork move_blocks(SessionManager manager, command::MoveBlocks move) {
  auto moved = co_await manager.move_blocks(std::move(move.what), std::move(move.to));
  auto landing = CO_TRY(std::move(moved));
  co_return Finished{{event::Moved{move.request, landing.session, landing.tab, landing.index,
                                   landing.closed}},
                     {}};
}

WaitingWork process_info(SessionManager manager, std::uint64_t id) {
  auto asked = co_await manager.process_info(id);
  auto info = CO_TRY(std::move(asked));
  co_return Finished{{event::ProcessInfo{id, std::move(info)}}, {}};
}

WaitingWork dump(SessionManager manager, std::uint64_t id, core::shared::dump::DumpFormat format) {
  auto dumped = co_await manager.dump(id, format);
  auto text = CO_TRY(std::move(dumped));
  co_return Finished{{event::Dump{id, std::move(text)}}, {}};
}

// Owns the work and the sending end, so both survive the Waiting that started them. If the work
// throws, nothing is sent and the sender is destroyed with this frame.
asio::awaitable<void> run(WaitingWork work, core::async::OneshotSender<core::Result<Finished>> out) {
  auto outcome = co_await std::move(work);
  out.send(std::move(outcome));
}

} // namespace

// The pointers below point into the local c, which is gone on return, so fields are handed to the
// coroutines by value. Calling one only creates it.
Routed waits_on_terminals(core::shared::ClientCommand c, const SessionManager &manager) {
  auto &v = c.value;
  if (const auto *e = std::get_if<command::Close>(&v)) return close(manager, e->session_id);
  if (const auto *e = std::get_if<command::Stop>(&v)) return stop(manager, e->session_id);
  if (const auto *e = std::get_if<command::DeleteSession>(&v)) {
    return delete_session(manager, e->group_id);
  }
  if (auto *e = std::get_if<command::MoveBlocks>(&v)) return move_blocks(manager, std::move(*e));
  if (const auto *e = std::get_if<command::ProcessInfo>(&v)) {
    return process_info(manager, e->session_id);
  }
  if (const auto *e = std::get_if<command::Dump>(&v)) return dump(manager, e->session_id, e->format);
  // No branch above matched, so nothing was moved out and the command goes back whole.
  return c;
}

// Delegates so that both ends of one channel are at hand: the sender goes to the work, the
// receiver stays here.
Waiting::Waiting(const asio::any_io_executor &executor, WaitingWork work)
    : Waiting(core::async::make_oneshot<core::Result<Finished>>(), executor, std::move(work)) {}

Waiting::Waiting(Channel channel, const asio::any_io_executor &executor, WaitingWork work)
    : outcome_(std::move(channel.second)) {
  // Detached on purpose: the work is not the connection's to cancel.
  asio::co_spawn(executor, run(std::move(work), std::move(channel.first)), asio::detached);
}

// An empty optional means the sender went away without sending; an error inside it means the
// command itself failed.
asio::awaitable<core::Result<Finished>> Waiting::finished() {
  auto outcome = co_await outcome_.recv();
  if (!outcome) co_return core::Error("the command's work ended without an answer");
  co_return std::move(*outcome);
}

std::optional<core::Result<Finished>> Waiting::try_finished() { return outcome_.try_recv(); }

} // namespace terminal_host::shared_server
