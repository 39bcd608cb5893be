/*
 * Turns each worktree command of a connection into a detached coroutine and gathers the results in
 * one bounded queue, which try_next empties. A listing runs as two coroutines: one reads the
 * repository into an unbounded channel, the other forwards from there to the bounded queue, so a
 * full queue holds back only the forwarder. A listing's number and its stop flag together decide
 * which of its events still go out; answers to other commands carry 0 and pass unfiltered. The
 * check functions test a command's fields without touching the service's state.
 */
#include "apps/server/terminal_host/shared_server/connection_worktrees.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "apps/server/terminal_host/shared_server/command_checks.h"
#include "apps/server/terminal_host/shared_server/validate.h"
#include "apps/server/terminal_host/shared_server/views/view_table.h"
#include "apps/server/terminal_host/worktrees/listing.h"
#include "apps/server/terminal_host/worktrees/tasks.h"
#include "core/events/worktree_events.h"
#include "core/host/blocking_call.h"
#include "core/text/fit_text.h"
#include "core/worktrees/checks.h"

namespace terminal_host::shared_server {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace tasks = worktrees::tasks;

namespace {

using Stop = std::shared_ptr<std::atomic<bool>>;

using Made = ConnectionWorktrees::Made;

// The room a failure's text takes in the listing's answer.
constexpr std::size_t kMaxListingError = 1024;

// The folder a listing looks in: the one named, or the terminal's now (read from /proc on the
// blocking pool); none when the terminal has no folder; the failure's text when it threw.
using LookedFolder = std::variant<std::optional<std::filesystem::path>, std::string>;

// The closure owns the host pointer and the terminal's number, so it can run after this function
// has returned. The outer optional comes from blocking_call, and read_listing takes an empty one
// as a failure; an exception of the lookup arrives as the string instead.
asio::awaitable<std::optional<LookedFolder>> listed_folder(asio::any_io_executor blocking,
                                                           std::shared_ptr<SessionHost> host,
                                                           std::uint64_t terminal) {
  return core::host::blocking_call(std::move(blocking),
                                   [host = std::move(host), terminal]() -> LookedFolder {
                                     try {
                                       return host->terminal_folder(terminal);
                                     } catch (const std::exception &e) {
                                       return std::string(e.what());
                                     }
                                   });
}

// Reads the listing into `sender`, which it closes when done.
asio::awaitable<void>
read_listing(command::ListWorktrees list, Stop stop, std::shared_ptr<std::atomic<bool>> gone,
             core::async::QueueSender<ServerEvent> sender, std::shared_ptr<SessionHost> host,
             asio::any_io_executor blocking, repository::worker::Owner owner) {
  // Set once the sink has passed an event on. A failure after that adds no refusal here, so an
  // answer already begun is not followed by a second one.
  bool answered = false;
  // Answers false once nobody wants more events: `gone` is set by the forwarder, `stop` by the
  // connection. The captured references point into this coroutine's frame, which lasts until the
  // listing below has been awaited.
  worktrees::Sink sink = [&sender, &gone, &stop, &answered](ServerEvent e) {
    if (gone->load() || stop->load()) return false;
    answered = true;
    sender.try_send(std::move(e));
    return true;
  };
  std::optional<std::string> failed;
  // The folder named in the command is the starting value; when a terminal is given, its folder
  // replaces this one, and may be none.
  std::optional<std::filesystem::path> folder = std::filesystem::path(list.folder);
  if (list.terminal) {
    // Held in a variable first, so that no temporary lives inside the co_await expression.
    auto looking = listed_folder(std::move(blocking), host, *list.terminal);
    std::optional<LookedFolder> looked = co_await std::move(looking);
    if (!looked)
      failed = "an unexpected failure";
    else if (auto *why = std::get_if<std::string>(&*looked))
      failed = std::move(*why);
    else
      folder = std::get<0>(std::move(*looked));
  }
  if (!failed) {
    // The coroutine is spawned with asio::detached, which discards an exception that leaves it:
    // without these handlers the request would end with no answer.
    try {
      // The asker gets a bare pointer to the stop flag. The shared pointer in this coroutine's
      // frame keeps the flag alive until the listing has been awaited.
      auto listing = worktrees::run(list.request, std::move(folder), list.branches,
                                    repository::worker::Asker{owner, stop.get()}, sink);
      co_await std::move(listing);
    } catch (const std::exception &e) {
      failed = e.what();
    } catch (...) {
      failed = "an unexpected failure";
    }
  }
  // A listing that fails on the host still answers its request, unless its answer is out.
  if (failed && !answered) {
    core::shared::event::Worktrees refused;
    refused.request = list.request;
    refused.error = core::fit_text(
        fmt::format("This host could not list the worktrees: {}.", *failed), kMaxListingError);
    // The refusal takes the same way as other events, so a listing that was stopped meanwhile
    // sends no refusal either.
    sink(std::move(refused));
  }
}

// Holds the turn from before the reading starts until the channel is closed and empty, so two
// listings of a connection never read at once. Its arguments are its own copies or shared
// pointers, because the ConnectionWorktrees may be destroyed while it waits.
asio::awaitable<void> listing(command::ListWorktrees list, std::uint64_t number, Stop stop,
                              std::shared_ptr<core::async::Mutex> turn, ViewSender<Made> events,
                              std::shared_ptr<SessionHost> host, asio::any_io_executor blocking,
                              core::async::TaskGroup::Member member,
                              repository::worker::Owner owner) {
  auto my_turn = co_await turn->lock();
  // Much can change during the wait for the turn. If listings 2 and 3 are asked for while 1 is
  // reading, 3 has set the stop flag of 2 by the time 2 gets its turn, so 2 returns here without
  // reading and 3 goes on.
  if (!my_turn || stop->load() || member.ending()) co_return;
  // The listing's events wait here, unbounded, while the window takes them: the worker goes
  // back as soon as the repository has been read.
  auto [sender, receiver] = core::async::make_unbounded<ServerEvent>();
  auto gone = std::make_shared<std::atomic<bool>>(false);
  const auto executor = co_await asio::this_coro::executor;
  // The reader runs beside this coroutine and can go on filling the channel while the loop below
  // is suspended in `send`.
  asio::co_spawn(executor,
                 read_listing(std::move(list), stop, gone, std::move(sender), std::move(host),
                              std::move(blocking), owner),
                 asio::detached);
  // A stopped listing sends nothing more: what it made already is dropped here, and what still
  // waits in the window's queue is dropped by `try_next`.
  while (auto e = co_await receiver.recv()) {
    // The channel is emptied to its end even when nobody wants the events: the loop ends only when
    // the reader has dropped its sender, so the turn is not given up while the reader still works.
    if (gone->load()) continue;
    if (stop->load() || !co_await events.send(Made{number, std::move(*e)})) gone->store(true);
  }
}

} // namespace

// The coroutines run on `executor`; `blocking` takes the terminal folder lookups and goes to the
// tasks through where().
ConnectionWorktrees::ConnectionWorktrees(asio::any_io_executor executor,
                                         asio::any_io_executor blocking,
                                         std::shared_ptr<SessionHost> host,
                                         std::shared_ptr<core::async::Notify> wake,
                                         repository::worker::Owner owner)
    : executor_(std::move(executor)), blocking_(std::move(blocking)), host_(std::move(host)),
      owner_(owner), events_(kWorktreeEvents, wake) {}

// Only the newest flag needs setting, since stop_listing has already set those of earlier
// listings.
ConnectionWorktrees::~ConnectionWorktrees() {
  if (listing_stop_) listing_stop_->store(true);
}

void ConnectionWorktrees::stop_listing() {
  // The exchange leaves the member null, so a second call sets no flag.
  if (auto stop = std::exchange(listing_stop_, nullptr)) stop->store(true);
  // No listing has the number 0, so from here try_next drops every queued event that a listing
  // made.
  listing_ = 0;
}

std::optional<ServerEvent> ConnectionWorktrees::try_next() {
  while (auto made = events_.receiver.try_recv()) {
    // With listing_ at 3 and events numbered 2, 0 and 3 in the queue, the first call drops 2 and
    // returns 0, and the next returns 3.
    if (made->listing == 0 || made->listing == listing_) return std::move(made->event);
  }
  return std::nullopt;
}

// The overload of the command's type; a command of another route changes nothing.
void ConnectionWorktrees::handle(ClientCommand c) {
  std::visit(
      [this]<class C>(C &v) {
        if constexpr (C::kRoute == core::shared::Route::worktrees) serve(std::move(v));
      },
      c.value);
}

// The closures hold the host's shared pointer and not `this`, so a removal can still ask for
// folders and close terminals after the connection has gone.
tasks::Terminals ConnectionWorktrees::terminals() const {
  return {[host = host_] { return host->live_terminal_folders(); },
          [host = host_](std::uint64_t id) { return host->close_terminal(id); }};
}

// Every task gets these two; only check_removal and remove get terminals() as well.
tasks::Where ConnectionWorktrees::where() const { return {blocking_, owner_}; }

// co_spawn keeps the closure alive while its coroutine runs, so the captured sender and task stay
// valid without this object. The send can wait for room in the queue, which delays this answer but
// not the caller.
template <class Task> void ConnectionWorktrees::answer(Task task) {
  asio::co_spawn(
      executor_,
      [events = events_.sender, task = std::move(task)]() mutable -> asio::awaitable<void> {
        auto reply = co_await std::move(task);
        co_await events.send(Made{0, ServerEvent(std::move(reply))});
      },
      asio::detached);
}

// --- Listings: one at a time, the newest replacing the one under way.

core::Status check(const command::ListWorktrees &list) {
  return validate_place(list.terminal, list.folder, "a list is asked about");
}

void ConnectionWorktrees::serve(command::ListWorktrees list) {
  // Must come before the two assignments below: it acts on the current flag, and would otherwise
  // stop the new listing and leave the old one running.
  stop_listing();
  listing_stop_ = std::make_shared<std::atomic<bool>>(false);
  // Counting up before use makes the first number 1, which keeps 0 free for the answers of other
  // commands.
  listing_ = ++listings_;
  asio::co_spawn(executor_,
                 listing(std::move(list), listing_, listing_stop_, listing_turn_, events_.sender,
                         host_, blocking_, join_view_tasks(), owner_),
                 asio::detached);
}

void ConnectionWorktrees::serve(command::StopWorktrees) { stop_listing(); }

// --- Changes: each answered once, in the order the tasks finish.

core::Status check(const command::CreateWorktree &create) {
  TRY(validate_folder(create.from));
  TRY(validate_folder(create.path));
  TRY(refuse_unless(core::worktrees::valid_branch_name(create.branch),
                    "a new worktree's branch must be a name git takes"));
  // A start commit is optional. When given, it must be a full id and `existing` must be false;
  // either fault gives the same message.
  if (create.start) {
    return refuse_unless(!create.existing && full_commit(*create.start),
                         "a new worktree starts at a full commit id, and only on a new branch");
  }
  return core::ok();
}

void ConnectionWorktrees::serve(command::CreateWorktree create) {
  answer(tasks::create(std::move(create), where()));
}

core::Status check(const command::SwitchWorktree &change) {
  TRY(validate_folder(change.path));
  return refuse_unless(core::worktrees::valid_branch_name(change.branch),
                       "a branch to switch to must be a name git takes");
}

void ConnectionWorktrees::serve(command::SwitchWorktree change) {
  answer(tasks::switch_to(std::move(change), where()));
}

core::Status check(const command::CheckRemoval &removal) {
  TRY(validate_target(removal.from, "a delete is weighed in"));
  // A path, when given, decides alone and the branch is not looked at. With an empty path the
  // branch is required, so a command with neither is refused.
  if (!removal.path.empty()) return validate_target(removal.path, "a delete is weighed for");
  return refuse_unless(removal.branch && core::worktrees::valid_branch_name(*removal.branch),
                       "a delete is weighed for a worktree, or a branch git takes");
}

void ConnectionWorktrees::serve(command::CheckRemoval removal) {
  answer(tasks::check_removal(std::move(removal), terminals(), where()));
}

core::Status check(const command::RemoveWorktree &remove) {
  TRY(validate_target(remove.from, "a worktree is deleted from"));
  TRY(validate_target(remove.path, "a worktree to delete is"));
  // Without a branch the two targets are all there is to check.
  if (remove.branch) {
    return refuse_unless(remove.branch->is_valid(),
                         "a branch deleted with its worktree is named with its full commit");
  }
  return core::ok();
}

void ConnectionWorktrees::serve(command::RemoveWorktree remove) {
  answer(tasks::remove(std::move(remove), terminals(), where()));
}

core::Status check(const command::DeleteBranch &remove) {
  TRY(validate_target(remove.from, "a branch is deleted from"));
  return refuse_unless(remove.branch.is_valid(),
                       "a branch to delete is named with its full commit");
}

void ConnectionWorktrees::serve(command::DeleteBranch remove) {
  answer(tasks::delete_branch(std::move(remove), where()));
}

core::Status check(const command::CreateTag &tag) {
  TRY(validate_target(tag.from, "a tag is made from"));
  TRY(refuse_unless(bounded_printable(tag.name, 1, 256), "a tag is named"));
  return refuse_unless(full_commit(tag.commit), "a commit is tagged by its full id");
}

void ConnectionWorktrees::serve(command::CreateTag tag) {
  answer(tasks::create_tag(std::move(tag), where()));
}

} // namespace terminal_host::shared_server
