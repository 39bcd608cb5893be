#pragma once
// The open-file limit a host of `terminal_limit` terminals wants: every terminal holds about two
// descriptors, and 64 more are kept for everything else.

#include <sys/resource.h>

#include <cstdint>

namespace terminal_host::sessions {

struct DescriptorPlan {
  rlim_t wanted = 0; // open descriptors + 2 per terminal + 64, saturating
  rlim_t target = 0; // what the soft limit is raised to: wanted, within the hard limit and 24096
};

DescriptorPlan plan_descriptors(rlim_t open, rlim_t hard, std::uint32_t terminal_limit);

} // namespace terminal_host::sessions
