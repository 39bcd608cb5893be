#pragma once
// Which forge repository a git remote's address points at, and the name checks the host applies
// to remotes and forge paths before trusting them. Pure: nothing here reads a repository.

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/forge/repository.h"

namespace core::forge {

// The forge, canonical site and cleaned path of an address on one of the public forge hosts
// ("git@github.com:owner/name.git", "https://gitlab.com/group/sub/name"); `remote` is left empty.
// None for any other address: local paths, the file scheme, other hosts, paths a forge refuses.
std::optional<ForgeRepository> forge_repository(std::string_view address);

// Whether `path` follows the forge's rule for a repository path (at most 255 bytes).
bool valid_path(Forge forge, std::string_view path);
// The path split at every "/" gives `minimum` to 21 segments of 1 to 100 bytes, each of ASCII
// letters, digits, "-", "." and "_", none starting with "-" or ".".
bool valid_segments(std::string_view path, std::size_t minimum);
// A git remote name the host uses: 1 to 64 bytes of ASCII letters, digits, "-", "." and "_",
// not starting with "-".
bool valid_remote_name(std::string_view name);
// A GitHub login: 1 to 39 bytes of ASCII letters, digits and "-", not starting with "-".
bool valid_github_owner(std::string_view login);
// Same forge, and site and path equal ignoring ASCII case; the remote is not compared.
bool same_repository(const ForgeRepository &a, const ForgeRepository &b);

} // namespace core::forge
