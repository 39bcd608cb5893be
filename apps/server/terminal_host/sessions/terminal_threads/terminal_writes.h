#pragma once
// Terminal state writes: every write of terminal state to disk (a terminal's folder and program
// in the workspace, finished histories and completions, parked checkpoints) runs on one writer
// thread, "terminal-writes", one job at a time in queue order. Terminal threads and the session
// manager's tasks never block on a file; a caller may wait for its write asynchronously.
//
//   co_await terminal_threads::write([=] { save(...); }, asio::use_awaitable);
//   terminal_threads::write([=] { save(...); }, asio::detached);   // nobody waits
//   co_await terminal_threads::flush_writes();                     // everything queued so far

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "apps/server/terminal_host/sessions/terminal_threads/unique_function.h"

namespace terminal_host::sessions::terminal_threads {

using WriteJob = UniqueFunction<void()>;

// Queues a job for the writer thread, starting the thread when there is none; never waits. When
// no thread can be started the job runs here, on the caller's thread.
void write_later(WriteJob job);

// Queues `work` like write_later and completes `token` once it has run (on the handler's own
// executor). The work reports its own failures; an exception escaping it is logged.
template <class Work, class Token> auto write(Work work, Token &&token) {
  return boost::asio::async_initiate<Token, void()>(
      [](auto handler, Work work) {
        auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        write_later([work = std::move(work), handler = std::move(handler),
                     guard = std::move(guard)]() mutable {
          struct Done { // fires the handler also when the work throws
            decltype(handler) &h;
            decltype(guard) &g;
            ~Done() {
              boost::asio::post(g.get_executor(), std::move(h));
              g.reset();
            }
          } done{handler, guard};
          work();
        });
      },
      token, std::move(work));
}

// Completes once every job queued before it has run.
boost::asio::awaitable<void> flush_writes();

} // namespace terminal_host::sessions::terminal_threads
