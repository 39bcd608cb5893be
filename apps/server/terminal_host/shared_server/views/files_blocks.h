#pragma once
// The task of each open Files block of a window: it finds the block's folder (given, or the
// terminal's), watches it, answers the window's listing and reading requests at once, and after
// changes on disk that have settled (75 ms quiet, at most 500 ms after the first) sends only what
// changed. Its file work runs on the blocking pool.

#include <boost/asio/any_io_executor.hpp>

#include <string_view>

#include "apps/server/terminal_host/shared_server/views/view_table.h"

namespace terminal_host::shared_server {

inline constexpr std::string_view kNoTerminalFolder =
    "That terminal's shell has no folder to look in.";
inline constexpr std::string_view kFolderNotUtf8 =
    "That folder's name is not UTF-8, so it cannot be shown.";
inline constexpr std::string_view kFolderStopped = "This host cannot open this folder: stopped.";

// Starts Files block tasks on `executor` with their file work on `blocking`.
ViewStarter files_blocks(boost::asio::any_io_executor executor,
                         boost::asio::any_io_executor blocking);

} // namespace terminal_host::shared_server
