#pragma once
// Which ref names may scope a history. (Which refs may appear in a row is CommitRef::is_valid.)

#include <string_view>

namespace core::history {

// 1 to 256 bytes without control characters, under "refs/heads/", "refs/remotes/" or
// "refs/tags/" with at least one byte after the namespace. Nothing else is examined.
bool valid_scope_ref(std::string_view name);

} // namespace core::history
