#pragma once
// Terminal state writes: every write of terminal state to disk (a terminal's folder and program
// in the workspace, finished histories and completions, parked checkpoints) runs on one writer
// thread, "terminal-writes", one job at a time in queue order. Terminal threads and the session
// manager's tasks never block on a file; a caller may wait for its write asynchronously.
//
//   co_await terminal_threads::write([=] { save(...); }).recv();   // wait for it
//   terminal_threads::write([=] { save(...); });                   // or not
//   co_await terminal_threads::flush_writes();                     // everything queued so far

#include <variant>

#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/sessions/terminal_threads/unique_function.h"
#include "core/async/oneshot.h"

namespace terminal_host::sessions::terminal_threads {

using WriteJob = UniqueFunction<void()>;
// Fired after the job's work; closed without a value when the job was dropped unrun. Either way
// a waiter wakes.
using WriteDone = core::async::OneshotReceiver<std::monostate>;

// Queues a job for the writer thread, starting the thread when there is none; never waits. When
// no thread can be started the job runs here, on the caller's thread.
void write_later(WriteJob job);

// Queues `work` like write_later and returns its completion signal. The work reports its own
// failures; an exception escaping it is logged.
WriteDone write(WriteJob work);

// Completes once every job queued before it has run.
boost::asio::awaitable<void> flush_writes();

} // namespace terminal_host::sessions::terminal_threads
