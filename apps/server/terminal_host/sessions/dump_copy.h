#pragma once
// A window's Dump, as the terminal's owner answers it: with a copy of the visible screen made on
// the terminal's thread a slice of rows at a time. Between two slices the thread's other
// terminals have their turns, so that the copy of the largest screen holds them up no longer than
// one slice; the owner itself does nothing else until the copy is made, so the screen stays as it
// was when the Dump was taken. A window that stopped waiting costs no further slice.
//
//   co_await answer_dump(emulator, std::move(dump));

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/sessions/session_command.h"
#include "terminal-engine/emulator.h"

namespace terminal_host::sessions {

// Cells copied in one slice (a few hundred microseconds at most).
inline constexpr std::size_t kDumpCopyCells = 64 * 1024;

boost::asio::awaitable<void> answer_dump(const terminal_engine::Emulator &emulator,
                                         SessionCommand::Dump dump);

} // namespace terminal_host::sessions
