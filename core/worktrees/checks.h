#pragma once
// The names and paths a client sends about a repository, judged before anything touches git.
// Lengths count UTF-8 bytes; a control character is one of U+0000..U+001F, U+007F..U+009F.

#include <string_view>

namespace core::worktrees {

// A branch name git takes: 1 to 256 bytes, no control or white-space character, none of
// "*:?[\^~", not "HEAD" or "@", no leading "-", no ".." or "@{", no empty component, none that
// begins with "." or ends with ".lock", and no trailing ".".
bool valid_branch_name(std::string_view name);

// A path beneath a folder: 1 to 4096 bytes, no control character, no empty, "." or ".."
// component (so neither absolute nor climbing out).
bool valid_relative_path(std::string_view path);

// A full object id: 40 or 64 lower-case hexadecimal digits.
bool full_object_id(std::string_view id);

} // namespace core::worktrees
