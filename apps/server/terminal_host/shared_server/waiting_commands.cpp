/*
 * Routes commands at compile time and runs the waiting ones as detached tasks. The visitor in
 * waits_on_terminals reads each command type's kRoute and calls the matching overload of work, so
 * a command given that route without an overload here does not compile. The coroutine made this
 * way starts when a Waiting is built from it; run then passes its outcome through a oneshot
 * channel to finished or try_finished.
 */
#include "apps/server/terminal_host/shared_server/waiting_commands.h"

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

// One for each command that waits on terminals. Each takes its manager handle and command by
// value: the work starts only once it is spawned.
WaitingWork work(SessionManager manager, command::Close c, std::uint64_t) {
  const std::uint64_t id = c.session_id;
  // Only failure matters here: an error leaves the coroutine at this point, before a Closed event
  // is made.
  CO_TRY_AWAIT(manager.close(id));
  co_return Finished{{event::Closed{id}}, {id}};
}

WaitingWork work(SessionManager manager, command::Stop c, std::uint64_t) {
  const std::uint64_t id = c.session_id;
  CO_TRY_AWAIT(auto exit, manager.stop(id));
  co_return Finished{{event::Stopped{id, exit.exit_code}}, {}};
}

WaitingWork work(SessionManager manager, command::DeleteSession c, std::uint64_t) {
  CO_TRY_AWAIT(auto closed, manager.delete_session(c.group_id));
  Finished finished;
  // Gives one Closed event for each id, in the manager's order, and must run before the ids are
  // moved into ended.
  for (const auto id : closed)
    finished.events.emplace_back(event::Closed{id});
  finished.ended = std::move(closed);
  co_return finished;
}

WaitingWork work(SessionManager manager, command::MoveBlocks move, std::uint64_t) {
  CO_TRY_AWAIT(auto landing, manager.move_blocks(std::move(move.what), std::move(move.to)));
  // Moving what and to away leaves move.request intact, so the answer can still carry it. The
  // closed ids go into the event, not into ended.
  co_return Finished{
      {event::Moved{move.request, landing.session, landing.tab, landing.index, landing.closed}},
      {}};
}

WaitingWork work(SessionManager manager, command::ProcessInfo c, std::uint64_t) {
  const std::uint64_t id = c.session_id;
  CO_TRY_AWAIT(auto info, manager.process_info(id));
  co_return Finished{{event::ProcessInfo{id, std::move(info)}}, {}};
}

// The one overload that uses the window: it is passed on so the manager knows which client the
// dump is for.
WaitingWork work(SessionManager manager, command::Dump c, std::uint64_t window) {
  const std::uint64_t id = c.session_id;
  CO_TRY_AWAIT(auto text, manager.dump(id, c.format, window));
  co_return Finished{{event::Dump{id, std::move(text)}}, {}};
}

// Holds the work and the sender by value, since the constructor that spawns it returns at once.
asio::awaitable<void> run(WaitingWork work,
                          core::async::OneshotSender<core::Result<Finished>> out) {
  auto outcome = co_await std::move(work);
  out.send(std::move(outcome));
}

} // namespace

Routed waits_on_terminals(core::shared::ClientCommand c, const SessionManager &manager,
                          std::uint64_t window) {
  // The lambda names its return type because its two branches yield different types, and both must
  // become Routed.
  return std::visit(
      [&manager, &c, window]<class C>(C &v) -> Routed {
        if constexpr (C::kRoute == core::shared::Route::waits_on_terminals) {
          // Empties the command inside c, which is not given back on this branch. The manager is
          // copied into the coroutine.
          return work(manager, std::move(v), window);
        } else {
          // Returns the whole command, not v, which is just a reference into it.
          return std::move(c);
        }
      },
      c.value);
}

// Makes the channel first, then delegates so that its two ends can be split between the task and
// this object.
Waiting::Waiting(const asio::any_io_executor &executor, WaitingWork work)
    : Waiting(core::async::make_oneshot<core::Result<Finished>>(), executor, std::move(work)) {}

Waiting::Waiting(Channel channel, const asio::any_io_executor &executor, WaitingWork work)
    : outcome_(std::move(channel.second)) {
  // Detached on purpose: the work is not the connection's to cancel.
  asio::co_spawn(executor, run(std::move(work), std::move(channel.first)), asio::detached);
}

asio::awaitable<core::Result<Finished>> Waiting::finished() {
  auto outcome = co_await outcome_.recv();
  // Reached when the task ended without sending, for example by an exception; the waiting
  // connection gets an error instead of waiting on.
  if (!outcome) co_return core::Error("the command's work ended without an answer");
  co_return std::move(*outcome);
}

// Never suspends, so it suits a caller that only wants to look.
std::optional<core::Result<Finished>> Waiting::try_finished() { return outcome_.try_recv(); }

} // namespace terminal_host::shared_server
