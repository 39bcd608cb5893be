#include "apps/server/terminal_host/shared_server/connection_worktrees.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "apps/server/terminal_host/shared_server/views/view_table.h"
#include "apps/server/terminal_host/repository/jobs.h"
#include "apps/server/terminal_host/worktrees/listing.h"
#include "apps/server/terminal_host/worktrees/tasks.h"
#include "core/events/worktree_events.h"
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

asio::awaitable<void> listing(command::ListWorktrees list, std::uint64_t number, Stop stop,
                              std::shared_ptr<core::async::Mutex> turn,
                              ViewSender<Made> events, std::shared_ptr<SessionHost> host,
                              asio::any_io_executor blocking, core::async::TaskGroup::Member member) {
  auto my_turn = co_await turn->lock();
  auto permit = co_await repository::JOBS.acquire();
  if (!my_turn || !permit || stop->load() || member.ending()) co_return;
  // The listing's events wait here, unbounded, while the window takes them: the permit goes
  // back as soon as the repository has been read.
  auto [sender, receiver] = core::async::make_unbounded<ServerEvent>();
  auto gone = std::make_shared<std::atomic<bool>>(false);
  asio::post(blocking, [list = std::move(list), stop, host = std::move(host), gone,
                        sender = std::optional(std::move(sender)), permit = std::move(*permit)]() mutable {
    bool answered = false;
    const worktrees::Sink sink = [&sender, &gone, &stop, &answered](ServerEvent e) {
      if (gone->load() || stop->load()) return false;
      answered = true;
      sender->try_send(std::move(e));
      return true;
    };
    std::optional<std::string> failed;
    try {
      std::optional<std::filesystem::path> folder;
      if (list.terminal) folder = host->terminal_folder(*list.terminal);
      else folder = std::filesystem::path(list.folder);
      worktrees::run(list.request, folder, list.branches, *stop, sink);
    } catch (const std::exception &e) {
      failed = e.what();
    } catch (...) {
      failed = "an unexpected failure";
    }
    // A listing that fails on the host still answers its request, unless its answer is out.
    if (failed && !answered) {
      core::shared::event::Worktrees refused;
      refused.request = list.request;
      refused.error = core::fit_text(
          fmt::format("This host could not list the worktrees: {}.", *failed), kMaxListingError);
      sink(std::move(refused));
    }
    permit.reset();
    sender.reset();
  });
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
                                         std::shared_ptr<core::async::Notify> wake)
    : executor_(std::move(executor)), blocking_(std::move(blocking)), host_(std::move(host)),
      events_(kWorktreeEvents, wake) {}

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
                         host_, blocking_, join_view_tasks()),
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
  std::visit(
      [&](auto &v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, command::ListWorktrees>) {
          start_listing(std::move(v));
        } else if constexpr (std::is_same_v<T, command::StopWorktrees>) {
          stop_listing();
        } else if constexpr (std::is_same_v<T, command::CreateWorktree>) {
          answer(executor_, events_.sender, tasks::create(std::move(v), blocking_));
        } else if constexpr (std::is_same_v<T, command::SwitchWorktree>) {
          answer(executor_, events_.sender, tasks::switch_to(std::move(v), blocking_));
        } else if constexpr (std::is_same_v<T, command::CheckRemoval>) {
          answer(executor_, events_.sender, tasks::check_removal(std::move(v), terminals, blocking_));
        } else if constexpr (std::is_same_v<T, command::RemoveWorktree>) {
          answer(executor_, events_.sender, tasks::remove(std::move(v), terminals, blocking_));
        } else if constexpr (std::is_same_v<T, command::DeleteBranch>) {
          answer(executor_, events_.sender, tasks::delete_branch(std::move(v), blocking_));
        } else if constexpr (std::is_same_v<T, command::CreateTag>) {
          answer(executor_, events_.sender, tasks::create_tag(std::move(v), blocking_));
        }
      },
      c.value);
}

} // namespace terminal_host::shared_server
