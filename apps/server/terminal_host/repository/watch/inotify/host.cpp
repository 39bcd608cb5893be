/*
 * Makes the one watcher of the process and runs its thread. `host()` hands out the live queue or,
 * under a lock, spawns a new watcher when the last queue is closed. On the thread two coroutines
 * share one event loop, one taking commands and one reading kernel events, so the watcher's tables
 * need no lock. When reading fails the loop stops, the queue is closed and emptied, and only then
 * does the watcher tell its owners that it has ended.
 */
#include "apps/server/terminal_host/repository/watch/inotify/host.h"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "apps/server/terminal_host/repository/watch/inotify/watcher.h"
#include "apps/server/terminal_host/repository/watch/inotify/log.h"

namespace terminal_host::repository::watch::inotify {

namespace asio = boost::asio;

namespace {


std::atomic<std::uint64_t> NEXT_ROOT{1};

// The mutex guards both the current queue and the way the next watcher is made.
struct HostSlot {
  std::mutex mutex;
  std::optional<Sender> sender;
  Making making;
};
HostSlot &HOST() {
  static HostSlot *slot = new HostSlot; // lives to the end of the process, threads use it late
  return *slot;
}

asio::awaitable<void> take_commands(Watcher &watcher, Receiver &commands) {
  while (auto command = co_await commands.recv()) {
    watcher.command(std::move(*command));
    // Leaves room for the kernel's events between commands.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

asio::awaitable<void> read_events(Watcher &watcher, Kernel &kernel,
                                  asio::posix::stream_descriptor &readable) {
  std::vector<std::byte> buffer(65536);
  for (;;) {
    // `as_tuple` returns the error as a value instead of throwing it out of the coroutine.
    auto [ec] = co_await readable.async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
      kLog.warn("read the worktree watches' events error=\"{}\"", ec.message());
      co_return;
    }
    // Reads until the non-blocking descriptor has nothing left, then waits again.
    for (;;) {
      const ssize_t n = kernel.read(buffer);
      if (n >= 0) {
        watcher.events(std::span(buffer.data(), static_cast<std::size_t>(n)));
        // Gives queued commands a turn between two full buffers, so a flood of events cannot hold
        // them up.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (n == 0) break;
        continue;
      }
      if (-n == EAGAIN || -n == EWOULDBLOCK) break;
      if (-n == EINTR) continue;
      kLog.warn("read the worktree watches' events error=\"{}\"",
                std::error_code(static_cast<int>(-n), std::generic_category()).message());
      // Ending this coroutine stops the loop, and with it the whole watcher.
      co_return;
    }
  }
}

void run(std::unique_ptr<Kernel> kernel, std::uint64_t budget, Sender own, Receiver commands) {
  pthread_setname_np(pthread_self(), "worktree-watch");
  // A single thread, so refs walks run one after another without delaying events or commands.
  asio::thread_pool walks(1);
  {
    // Made before the watcher and gone after it stopped: the walks a worker does for the watcher
    // are awaited on it.
    asio::io_context loop(1);
    Watcher watcher(*kernel, budget, std::move(own), walks.get_executor(), loop.get_executor());
    {
      asio::posix::stream_descriptor readable(loop);
      boost::system::error_code ec;
      readable.assign(kernel->fd(), ec);
      if (ec) {
        kLog.warn("read the worktree watches' events error=\"{}\"", ec.message());
      } else {
        asio::co_spawn(loop, take_commands(watcher, commands), asio::detached);
        // Only the end of the reader stops the loop; the command coroutine is simply abandoned
        // with it.
        asio::co_spawn(loop, read_events(watcher, *kernel, readable),
                       [&loop](std::exception_ptr) { loop.stop(); });
        loop.run();
      }
      // Askers find the queue closed from now on; queued commands drop their replies.
      commands.close();
      while (commands.try_recv()) {
      }
      // Gives the descriptor up without closing it; otherwise it would be closed here and again by
      // its owner.
      readable.release(); // the kernel stand-in owns the descriptor
    }
    // Comes after the queue is closed, so a holder woken by this that asks `host()` again gets a
    // new watcher and not this one.
    watcher.ended();
  }
  // Walks still running hold their own copy of the sender, so they may finish after the watcher is
  // gone.
  walks.join();
}

} // namespace

// Relaxed order is enough, since only the uniqueness of the number matters.
std::uint64_t next_id() { return NEXT_ROOT.fetch_add(1, std::memory_order_relaxed); }

std::optional<Sender> spawn(std::unique_ptr<Kernel> kernel, std::uint64_t budget) {
  auto [sender, receiver] = core::async::make_unbounded<Command>();
  try {
    std::thread(run, std::move(kernel), budget, sender, std::move(receiver)).detach();
  } catch (const std::system_error &e) {
    kLog.warn("start watching worktrees error=\"{}\"", e.what());
    return std::nullopt;
  }
  return sender;
}

std::optional<Sender> host() {
  HostSlot &slot = HOST();
  // Held while a watcher is being made, so two first callers cannot each start one.
  std::lock_guard lock(slot.mutex);
  if (slot.sender && !slot.sender->is_closed()) return *slot.sender;
  auto kernel = slot.making.kernel ? slot.making.kernel() : open_inotify();
  if (!kernel) {
    kLog.warn("start watching worktrees error=\"{}\"", kernel.error().joined());
    // The slot stays as it was, so the next call tries again.
    return std::nullopt;
  }
  const std::uint64_t budget = slot.making.budget ? slot.making.budget() : host_budget();
  auto sender = spawn(std::move(*kernel), budget);
  if (!sender) return std::nullopt;
  slot.sender = *sender;
  return sender;
}

// A live watcher is not replaced; the new functions count from the next time one has to be made.
void set_making(Making making) {
  HostSlot &slot = HOST();
  std::lock_guard lock(slot.mutex);
  slot.making = std::move(making);
}

} // namespace terminal_host::repository::watch::inotify
