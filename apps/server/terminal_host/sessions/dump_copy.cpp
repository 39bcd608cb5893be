/*
 * Copies an emulator's screen in bounded slices, going back through its executor's queue between
 * them, and sends the finished copy as the Dump's reply, or nothing once that reply is closed.
 */
#include "apps/server/terminal_host/sessions/dump_copy.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace terminal_host::sessions {

namespace asio = boost::asio;

asio::awaitable<void> answer_dump(const terminal_engine::Emulator &emulator,
                                  SessionCommand::Dump dump) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  terminal_engine::ScreenCopier copier(emulator);
  for (;;) {
    // Tested again after every post, since the reply may close meanwhile.
    if (dump.reply.is_closed()) co_return;
    if (copier.copy_slice(emulator, kDumpCopyCells)) break;
    // The thread's other terminals first.
    co_await asio::post(executor, asio::use_awaitable);
  }
  dump.reply.send(std::move(copier).take());
}

} // namespace terminal_host::sessions
