#pragma once
// The command reader of every client stream, a native window's or a browser's, a command stream
// or a search stream: frames read one by one, each decoded as a command and admitted, then queued
// for the code that applies it. One loop for every transport, generic over the stream's reader
// and the queue, so that a command costs no allocation beyond its own frame.
//
// A reader offers
//   awaitable<Result<optional<string>>> next();    // the next frame's message; none at the
//                                                  // client's clean end; an error ends the stream
//   static Result<ClientCommand> decode(string_view message);
// (NativeCommands in wire.h, the gateway's BrowserCommands).
//
// What a refused command does (one that does not decode or that `admit` refuses) is the caller's
// explicit choice:
//   OnRefusal::Answer  the refusal is queued in the command's place, so the window is answered with
//                      an Error event and reads on (a native window's command stream);
//   OnRefusal::End     the refusal ends the stream as its error (a browser's command stream, and
//                      every search stream).
//
//   auto reading = read_commands<OnRefusal::End>(NativeCommands{stream}, admit_search, queue,
//                                                core::Error("the search queue closed"));
//   core::Status read = co_await std::move(reading);

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "core/commands/client_command.h"
#include "core/error/result.h"

namespace terminal_host::shared_server {

enum class OnRefusal { Answer, End };

// Reads until the client's clean end (success) or the first error: the reader's, a refusal under
// OnRefusal::End, or `closed` once the queue's receiving side has gone. The queue's
// `awaitable<bool> send(…)` takes a core::Result<ClientCommand> under OnRefusal::Answer, a
// ClientCommand under OnRefusal::End, and waits while the queue is full.
template <OnRefusal kRefused, class Reader, class Admit, class Queue>
boost::asio::awaitable<core::Status> read_commands(Reader reader, Admit admit, Queue &queue,
                                                   core::Error closed) {
  while (true) {
    auto read = co_await reader.next();
    if (!read.ok()) co_return std::move(read).error();
    if (!*read) co_return core::ok();
    core::Result<core::shared::ClientCommand> command = Reader::decode(**read);
    if (command) {
      if (auto admitted = admit(*command); !admitted.ok()) command = std::move(admitted).error();
    }
    bool sent = false;
    if constexpr (kRefused == OnRefusal::End) {
      if (!command) co_return std::move(command).error();
      sent = co_await queue.send(std::move(*command));
    } else {
      sent = co_await queue.send(std::move(command));
    }
    if (!sent) co_return std::move(closed);
  }
}

} // namespace terminal_host::shared_server
