#pragma once
// A finished terminal served from its archived history, without a shell or a PTY: its last screen
// and scrollback rebuilt from the archive, with selections and dumps. While nobody views it the
// history is parked (its emulator dropped, its checkpoint kept compressed). A history that cannot
// be read or rebuilt gives way to a screen that says so, under the title "History unavailable".

#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/sessions/session_task.h"

namespace terminal_host::sessions {

inline constexpr std::string_view kUnavailableHistoryText = "Terminal history is unavailable.\r\n";
inline constexpr std::string_view kUnavailableHistoryTitle = "History unavailable";

// Runs on the terminal's thread for the Archived origin; reports its start on the ready channel
// like any terminal and ends when the terminal is closed. Reads the history from
// `links.archive`; `archived_exit_code` stands for a history that cannot be read.
boost::asio::awaitable<void> archived_terminal_task(SessionTaskInputs inputs);

} // namespace terminal_host::sessions
