#pragma once
// The reads behind a window's Files block: finding the block's folder, showing one file as the
// FileText event that carries it, and the one sentence a person sees when a file operation fails.
// Blocking file work; nothing is kept between calls.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/error/error.h"
#include "core/events/files_events.h"

namespace terminal_host::files {

// The most a file shown as text (or as binary) may hold, and an image preview.
inline constexpr std::size_t kTextLimit = 1048576;
inline constexpr std::size_t kImageLimit = 2 * kTextLimit;
// Enough of a file's start for every image signature.
inline constexpr std::size_t kHeadSize = 12;
inline constexpr std::size_t kSentenceLimit = 1024;

inline constexpr std::string_view kNotAFile = "Only files are shown here, and this is not one.";
// Another file took the name between its look and its opening.
inline constexpr std::string_view kReplacedWhileRead =
    "This file was replaced while it was read. Open it again.";

// "This host cannot {verb}: {reason}." fitted to 1024 bytes. The reason names the common kinds
// (gone, permission denied, not a folder) and is otherwise the error's own text.
std::string cannot(std::string_view verb, std::error_code error);
// The same for an error of the chain: its system error when it has one, else its message.
std::string cannot(std::string_view verb, const core::Error &error);

// The canonical folder a block opens on, or the sentence for the window.
std::variant<std::filesystem::path, std::string> find(const std::filesystem::path &folder);

// Reads the file `path` (relative to the block's canonical `folder`; empty is the folder itself)
// and always gives the event showing it: a text with its saving terms, an image preview, the
// binary or too-large marks, or why it cannot be shown. A special file is refused before it is
// opened and opening never blocks nor takes a terminal.
core::shared::event::FileText read_event(std::uint32_t files, const std::filesystem::path &folder,
                                         std::string path);

// Test builds only: `hook` runs with the file's full path between the look at a file and its
// open, so a test can swap the file there; none clears it. Other builds ignore it, and
// `before_open_hook_honoured` says which kind this is.
void set_before_open_hook(std::function<void(const std::filesystem::path &)> hook);
bool before_open_hook_honoured();

} // namespace terminal_host::files
