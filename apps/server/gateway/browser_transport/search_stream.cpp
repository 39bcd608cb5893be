/*
 * Waits for a browser session's search stream, then runs the shared server's search service over
 * it, with the browser's frame reader on one side and a draining, memory-conscious writer on the
 * other. The caller races this work against the session's other tasks, so completing means ending
 * the session. A missing stream or a clean finish therefore parks until cancelled, and an error
 * returns at once.
 */
#include "apps/server/gateway/browser_transport/search_stream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/sessions/memory_release.h"
#include "apps/server/terminal_host/shared_server/search_stream.h"
#include "core/async/until_cancelled.h"

namespace gateway::browser_transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// After this long without an answer following a burst, freed memory is given back.
constexpr std::chrono::milliseconds kGiveBackAfter{100};

// A browser's search answers: each queued and drained before the next step; once a burst of
// answers is followed by a quiet moment, freed memory may be given back.
class SearchWriter {
public:
  SearchWriter(BrowserEventWriter &writer, asio::any_io_executor executor, bool give_back_memory)
      : writer_(writer), executor_(executor), quiet_(std::move(executor)),
        give_back_memory_(give_back_memory) {}

  asio::awaitable<core::Status> send(const ServerEvent &e) {
    if (auto sent = co_await writer_.send(e); !sent.ok()) co_return sent;
    if (auto drained = co_await writer_.drain(); !drained.ok()) co_return drained;
    // Set after both steps succeed; a failed send or drain returns before it.
    give_back_ = true;
    co_return core::ok();
  }

  asio::awaitable<core::Status> finish() { return writer_.finish(); }

  // Returns on a wake or after the quiet time, whichever comes first. Each call restarts the
  // timer: if it is called again after an answer at 60 ms, the release comes at about 160 ms.
  // Clearing the flag makes later calls wait for the wake alone, so one burst asks for one
  // release.
  asio::awaitable<void> idle(core::async::Notify &wake) {
    if (!give_back_ || !give_back_memory_) {
      co_await wake.notified();
      co_return;
    }
    quiet_.expires_after(kGiveBackAfter);
    auto woke = co_await (wake.notified() || quiet_.async_wait(asio::use_awaitable));
    if (woke.index() == 1) {
      give_back_ = false;
      terminal_host::sessions::parking::give_back_soon(
          executor_, terminal_host::sessions::parking::trim_executor());
    }
  }

private:
  BrowserEventWriter &writer_;
  // Must stay declared before `quiet_`: members are initialised in this order, and the constructor
  // copies its executor here before moving it into the timer.
  asio::any_io_executor executor_;
  asio::steady_timer quiet_;
  bool give_back_memory_;
  bool give_back_ = false;
};

} // namespace

asio::awaitable<core::Status> searches_here(std::optional<SearchStreamReceiver> receiver,
                                            Framing framing, bool binary_replicas,
                                            SearchHost host) {
  std::optional<SearchStream> stream;
  if (receiver) stream = co_await receiver->recv();
  // Covers both a session without a receiver and a receiver that yielded no stream.
  if (!stream) {
    co_await core::async::until_cancelled();
    co_return core::ok();
  }
  // The writer and the reader below borrow from `stream`, which this coroutine's frame keeps alive
  // until serving is over.
  BrowserEventWriter writer(*stream->writer, *stream->writer, framing, binary_replicas);
  const auto executor = co_await asio::this_coro::executor;
  SearchWriter answers(writer, executor, host.give_back_memory);
  auto serving = terminal_host::shared_server::serve_search_stream(
      BrowserCommands{*stream->reader}, answers, std::nullopt, host.host, host.services);
  core::Status result = co_await std::move(serving);
  if (!result.ok()) co_return result;
  co_await core::async::until_cancelled();
  co_return core::ok();
}

} // namespace gateway::browser_transport
