#include "apps/server/terminal_host/shared_server/connection_worktrees.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "apps/server/terminal_host/shared_server/views/view_table.h"
#include "apps/server/terminal_host/worktrees/listing.h"
#include "apps/server/terminal_host/worktrees/tasks.h"
#include "core/events/worktree_events.h"
#include "core/host/blocking_call.h"
#include "core/text/fit_text.h"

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
  bool answered = false;
  worktrees::Sink sink = [&sender, &gone, &stop, &answered](ServerEvent e) {
    if (gone->load() || stop->load()) return false;
    answered = true;
    sender.try_send(std::move(e));
    return true;
  };
  std::optional<std::string> failed;
  std::optional<std::filesystem::path> folder = std::filesystem::path(list.folder);
  if (list.terminal) {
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
    try {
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
    sink(std::move(refused));
  }
}

asio::awaitable<void> listing(command::ListWorktrees list, std::uint64_t number, Stop stop,
                              std::shared_ptr<core::async::Mutex> turn, ViewSender<Made> events,
                              std::shared_ptr<SessionHost> host, asio::any_io_executor blocking,
                              core::async::TaskGroup::Member member,
                              repository::worker::Owner owner) {
  auto my_turn = co_await turn->lock();
  if (!my_turn || stop->load() || member.ending()) co_return;
  // The listing's events wait here, unbounded, while the window takes them: the worker goes
  // back as soon as the repository has been read.
  auto [sender, receiver] = core::async::make_unbounded<ServerEvent>();
  auto gone = std::make_shared<std::atomic<bool>>(false);
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 read_listing(std::move(list), stop, gone, std::move(sender), std::move(host),
                              std::move(blocking), owner),
                 asio::detached);
  // A stopped listing sends nothing more: what it made already is dropped here, and what still
  // waits in the window's queue is dropped by `try_next`.
  while (auto e = co_await receiver.recv()) {
    if (gone->load()) continue;
    if (stop->load() || !co_await events.send(Made{number, std::move(*e)})) gone->store(true);
  }
}

template <class Task> void answer(asio::any_io_executor executor, ViewSender<Made> events, Task task) {
  asio::co_spawn(
      executor,
      [events = std::move(events), task = std::move(task)]() mutable -> asio::awaitable<void> {
        auto reply = co_await std::move(task);
        co_await events.send(Made{0, ServerEvent(std::move(reply))});
      },
      asio::detached);
}

} // namespace

ConnectionWorktrees::ConnectionWorktrees(asio::any_io_executor executor,
                                         asio::any_io_executor blocking,
                                         std::shared_ptr<SessionHost> host,
                                         std::shared_ptr<core::async::Notify> wake,
                                         repository::worker::Owner owner)
    : executor_(std::move(executor)), blocking_(std::move(blocking)), host_(std::move(host)),
      owner_(owner), events_(kWorktreeEvents, wake) {}

ConnectionWorktrees::~ConnectionWorktrees() {
  if (listing_stop_) listing_stop_->store(true);
}

void ConnectionWorktrees::stop_listing() {
  if (auto stop = std::exchange(listing_stop_, nullptr)) stop->store(true);
  listing_ = 0;
}

void ConnectionWorktrees::start_listing(command::ListWorktrees list) {
  stop_listing();
  listing_stop_ = std::make_shared<std::atomic<bool>>(false);
  listing_ = ++listings_;
  asio::co_spawn(executor_,
                 listing(std::move(list), listing_, listing_stop_, listing_turn_, events_.sender,
                         host_, blocking_, join_view_tasks(), owner_),
                 asio::detached);
}

std::optional<ServerEvent> ConnectionWorktrees::try_next() {
  while (auto made = events_.receiver.try_recv()) {
    if (made->listing == 0 || made->listing == listing_) return std::move(made->event);
  }
  return std::nullopt;
}

void ConnectionWorktrees::handle(ClientCommand c) {
  // Removals weigh the terminals where they are now, not where the sampler last saw them.
  const tasks::Terminals terminals{
      [host = host_] { return host->live_terminal_folders(); },
      [host = host_](std::uint64_t id) { return host->close_terminal(id); }};
  const tasks::Where on{blocking_, owner_};
  std::visit(
      [&](auto &v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, command::ListWorktrees>) {
          start_listing(std::move(v));
        } else if constexpr (std::is_same_v<T, command::StopWorktrees>) {
          stop_listing();
        } else if constexpr (std::is_same_v<T, command::CreateWorktree>) {
          answer(executor_, events_.sender, tasks::create(std::move(v), on));
        } else if constexpr (std::is_same_v<T, command::SwitchWorktree>) {
          answer(executor_, events_.sender, tasks::switch_to(std::move(v), on));
        } else if constexpr (std::is_same_v<T, command::CheckRemoval>) {
          answer(executor_, events_.sender, tasks::check_removal(std::move(v), terminals, on));
        } else if constexpr (std::is_same_v<T, command::RemoveWorktree>) {
          answer(executor_, events_.sender, tasks::remove(std::move(v), terminals, on));
        } else if constexpr (std::is_same_v<T, command::DeleteBranch>) {
          answer(executor_, events_.sender, tasks::delete_branch(std::move(v), on));
        } else if constexpr (std::is_same_v<T, command::CreateTag>) {
          answer(executor_, events_.sender, tasks::create_tag(std::move(v), on));
        }
      },
      c.value);
}

} // namespace terminal_host::shared_server
