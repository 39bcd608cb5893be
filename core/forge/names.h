#pragma once
// The texts that name forges outside JSON: the kinds' lower-case names (file names, addresses)
// and the public GitHub site that remote parsing reports and GitHub requests require.

#include <string_view>

#include "core/forge/repository.h"

namespace core::forge {

inline constexpr std::string_view kGitHubSite = "github.com";

// "github", "gitlab", "bitbucket", "unknown".
std::string_view forge_name(Forge forge);

} // namespace core::forge
