// Watching the host's attention and lifecycle events, and questions answered by a terminal's
// owner (its foreground process, a dump of its screen), each waited for at most 5 s.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/sessions/manager_inner.h"
#include "apps/server/terminal_host/sessions/screen_dump.h"
#include "core/async/recv_unless.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;

namespace {

constexpr int kReplySeconds = 5;

// The owner's answer, or an error when it gives none in time or ends without one. An answer that
// comes as the time runs out is taken; a later one is dropped, and the command stays queued.
template <class T>
asio::awaitable<core::Result<T>> owner_reply(std::uint64_t id, core::async::OneshotReceiver<T> reply,
                                             std::string closed) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(kReplySeconds));
  const auto late = [&] { return timer.async_wait(asio::use_awaitable); };
  auto answered = co_await core::async::recv_unless(reply, late);
  if (answered.index() == 1) {
    co_return core::Error(fmt::format(
        "block {} did not answer within {} s; it may be busy or being upgraded, so try again", id,
        kReplySeconds));
  }
  std::optional<T> &got = std::get<0>(answered);
  if (!got) co_return core::Error("the reply channel closed").context(std::move(closed));
  co_return std::move(*got);
}

// The dump's text, built from the copy on the dumps' threads. A plain function: GCC 12 destroys
// a closure that is a temporary of a co_await expression twice.
asio::awaitable<core::Result<std::string>> rendered(asio::any_io_executor threads,
                                                    terminal_engine::ScreenCopy screen,
                                                    core::shared::dump::DumpFormat format) {
  return core::host::blocking_result(
      std::move(threads),
      [screen = std::move(screen), format] { return render_dump(screen, format); },
      "rendering a terminal's dump failed");
}

} // namespace

asio::awaitable<core::Result<std::optional<core::shared::ProcessInfo>>>
SessionManager::process_info(std::uint64_t id) {
  TerminalRef terminal = CO_TRY(inner_->find(id));
  if (terminal->closing() || terminal->shell_exited()) co_return std::nullopt;
  auto [sender, receiver] = core::async::make_oneshot<std::optional<core::shared::ProcessInfo>>();
  CO_TRY(terminal->task->commands().try_send({SessionCommand::ProcessInfo{std::move(sender)}}));
  auto waiting = owner_reply(id, std::move(receiver),
                             "session closed before it could report its foreground process");
  co_return co_await std::move(waiting);
}

asio::awaitable<core::Result<std::string>>
SessionManager::dump(std::uint64_t id, core::shared::dump::DumpFormat format,
                     std::uint64_t window) {
  TerminalRef terminal = CO_TRY(inner_->find(id));
  if (terminal->closing()) co_return core::Error("terminal is closing");
  auto [sender, receiver] = core::async::make_oneshot<core::Result<terminal_engine::ScreenCopy>>();
  CO_TRY(terminal->task->commands().try_send({SessionCommand::Dump{std::move(sender)}}));
  auto waiting = owner_reply(id, std::move(receiver), "session closed before it could render a dump");
  auto answered = co_await std::move(waiting);
  if (!answered.ok()) co_return std::move(answered).error();
  if (!answered->ok()) co_return std::move(*answered).error();
  const std::shared_ptr<ManagerInner> inner = inner_; // the places live in it
  const core::terminal::TerminalSize size = (*answered)->size();
  auto taking = inner->dump_places.take(window, std::size_t(size.rows) * size.cols);
  auto place = co_await std::move(taking);
  if (!place.ok()) co_return std::move(place).error();
  auto rendering = rendered(inner->dump_places.threads(), std::move(**answered), format);
  co_return co_await std::move(rendering);
}

AttentionReceiver SessionManager::watch_attention() const { return inner_->attention.watch(); }

std::pair<core::async::BroadcastReceiver<core::terminal::TerminalLifecycle>,
          core::workspace::WorkspaceState>
SessionManager::watch_lifecycle() const {
  // Under the manager lock no terminal enters or leaves between the copy and the subscription.
  std::lock_guard lock(inner_->terminals_mutex);
  auto receiver = inner_->lifecycle->subscribe();
  return {std::move(receiver), inner_->store->snapshot()};
}

} // namespace terminal_host::sessions
