#pragma once
// The saving terms shown with an editable text: the revision that names the text and its file's
// state as read, the file's identity, and why it is shown read only, if it is. A save quotes the
// revision and is refused when the file on disk no longer has it.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/files/records.h"

namespace terminal_host::files::write {

inline constexpr std::string_view kLinkOutside =
    "This file is a link to a file outside the folder, so it is shown read only.";
inline constexpr std::string_view kHardLinks =
    "This file has other names (hard links), so it is shown read only.";
inline constexpr std::string_view kCannotWriteFile =
    "You cannot write this file, so it is shown read only.";
inline constexpr std::string_view kCannotWriteFolder =
    "This file's folder cannot be written, so it is shown read only.";

// 32 lowercase hex digits: the first 16 bytes of SHA-256 over the text followed by the device,
// inode, link count, owner, group, mode, size and modification and change times (seconds and
// nanoseconds), each as 8 bytes little-endian. Touching the file changes it.
std::string revision(std::string_view text, const struct stat &meta);

// Whether `path` lies within `folder`, compared component by component (a path is within itself).
bool within(const std::filesystem::path &folder, const std::filesystem::path &path);

// `access` with the daemon's real user and group (2 write, 1 search); false for a path holding a
// zero byte.
bool access(const std::filesystem::path &path, int mode);

// The terms of the text read from `path` (as opened) in the block's `folder`: none when the path
// cannot be made canonical or is not UTF-8.
std::optional<core::files::FileEdit> edit_of(const std::filesystem::path &folder,
                                             const std::filesystem::path &path,
                                             const struct stat &meta, std::string_view text);

} // namespace terminal_host::files::write
