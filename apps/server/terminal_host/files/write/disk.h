#pragma once
// A save on disk never writes into the file: it finds the target again, reads the file as it is
// now without following a link, writes the new text into a private file beside it that gets the
// old file's owner, group, mode and extended attributes, flushes it, checks once more that the
// file is still the one the window read, renames the new file over it and flushes the folder. A
// reader sees the whole old text or the whole new one; every refusal leaves the file untouched
// and no temporary file behind.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "core/error/result.h"
#include "core/storage/unique_fd.h"

namespace terminal_host::files::write {

inline constexpr std::size_t kSaveLimit = 1048576;

inline constexpr std::string_view kNulText = "Text with a NUL character cannot be saved here.";
inline constexpr std::string_view kTooLarge =
    "This file is larger than Files saves. Nothing was written.";
inline constexpr std::string_view kGone = "This file is gone. Nothing was written.";
inline constexpr std::string_view kMoved =
    "This file's path now leads somewhere else. Nothing was written.";
inline constexpr std::string_view kNotAFileToSave = "Only files are saved here, and this is not one.";
inline constexpr std::string_view kNotText = "This file is not UTF-8 text, so it is not saved here.";
inline constexpr std::string_view kConflict =
    "This file changed on disk since it was read. Nothing was written.";
inline constexpr std::string_view kOwner =
    "This file belongs to a user or group this host cannot give a new file to, so saving would "
    "change its owner. Nothing was written.";
inline constexpr std::string_view kAttributes =
    "This file's extended attributes could not be kept, so it was not saved.";

// Why a save wrote nothing: a sentence for a person; `conflict` only when the file changed since
// the window read it.
struct Refused {
  std::string message;
  bool conflict = false;

  static Refused because(std::string_view message) { return {std::string(message), false}; }
  static Refused conflicted() { return {std::string(kConflict), true}; }
  // The sentence for a failure of the system while saving.
  static Refused failed(std::error_code error);
  static Refused failed(const core::Error &error);
  bool operator==(const Refused &) const = default;
};

template <class T> using Outcome = std::variant<T, Refused>;

// What a save's path resolved to when the save began.
struct Target {
  std::filesystem::path folder; // the block's canonical folder
  std::string path;             // as the window gave it, relative to the folder
  std::filesystem::path real;   // the file's canonical path, inside the folder
};

// The file at the window's `path` in the block's canonical `folder`: a regular file whose
// canonical path lies inside the folder.
Outcome<Target> resolve(const std::filesystem::path &folder, std::string_view path);

namespace disk {

// The file as it is now: a regular single-named UTF-8 text of at most 1 MiB, with the metadata
// of the descriptor it was read from.
struct Current {
  std::string bytes;
  struct stat meta {};
  // The descriptor read: the owner, mode and attributes a save keeps come from it.
  storage::UniqueFd fd;
};

// Reads the file `name` in the open folder `dir` without following a link.
Outcome<Current> read_current(int dir, const std::string &name);

// Writes `text` into the temporary file `fd`, gives it the owner, group, permission bits and
// extended attributes of `current` (read from the descriptor the checks were made on, never by
// opening the name again) and flushes it.
Outcome<std::monostate> fill(int fd, std::string_view text, const Current &current);

// One extended attribute's value.
core::Result<std::string> attribute(int fd, const char *name);

} // namespace disk

// A save's outcome on success: the new revision (empty when the new file's metadata could not be
// read), the bytes written, and `uncertain` when the folder could not be flushed after the
// rename.
struct Written {
  std::string revision;
  std::uint64_t received = 0;
  bool uncertain = false;
};

// The whole save, blocking: nothing is written unless the file still has the `expected` revision
// up to the rename.
Outcome<Written> commit(const Target &target, std::string_view text, std::string_view expected);

} // namespace terminal_host::files::write
