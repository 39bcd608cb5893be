#pragma once
// Whole-file reads and writes of small local files (state files, certificates, keys, identity
// and configuration files).
//
// Opening and reading are separate steps because callers report them with different words.
// Errors are the operating system's (`Error::system_error()` tells "not found" apart).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/storage/unique_fd.h"
#include "core/error/result.h"

namespace storage {

// Opens `path` read-only, following symbolic links.
core::Result<UniqueFd> open_read_only(const std::filesystem::path &path);
// Reads everything from `fd` to its end, retrying interrupted reads.
core::Result<std::string> read_all(int fd);
// The same, stopping at `limit` + 1 bytes: a text that comes back longer than `limit` is what is
// left of a larger file (or one still growing), which the caller refuses.
core::Result<std::string> read_all(int fd, std::size_t limit);
// Both steps at once.
core::Result<std::string> read_file(const std::filesystem::path &path);

// Writes all of `bytes`, retrying interrupted and partial writes; a write that accepts nothing
// fails with "failed to write whole buffer".
core::Status write_all(int fd, std::string_view bytes);
// Flushes the file's data and metadata to disk, retrying when interrupted.
core::Status sync(int fd);

} // namespace storage
