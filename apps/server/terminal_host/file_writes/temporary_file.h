#pragma once
// The private file a write of the host fills before it replaces a file: made beside the file in
// the same open folder, exclusively and never through a link, so the rename that puts it in place
// stays within the folder and a reader sees the whole old text or the whole new one.

#include <string>
#include <string_view>

#include "core/error/result.h"
#include "core/storage/unique_fd.h"

namespace terminal_host::file_writes {

// A new private file (mode 0600) beside `name` in `dir`, made exclusively and never through a
// link, named "." + the name's first 160 characters (at most 219 bytes for a save) + "." + 16
// random hex digits + ".calloverdine-" + `kind` ("save", or "restore" for a restore).
struct Created {
  storage::UniqueFd fd;
  std::string name;
};
core::Result<Created> create_beside(int dir, std::string_view name,
                                    std::string_view kind = "save");
// The temporary name for `name` with the random part `hex`.
std::string temporary_name(std::string_view name, std::string_view hex,
                           std::string_view kind = "save");

} // namespace terminal_host::file_writes
