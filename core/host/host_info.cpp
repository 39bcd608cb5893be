#include "core/host/host_info.h"

#include <array>

namespace core::host_info {
namespace {
constexpr std::array<std::string_view, 6> kMachineNames = {"laptop",  "mac_mini", "mac_studio",
                                                           "desktop", "server",   ""};
constexpr std::array<std::string_view, 3> kReachabilityNames = {"reachable", "unreachable",
                                                                "unknown"};
} // namespace

std::string_view name(Machine machine) { return kMachineNames[static_cast<std::size_t>(machine)]; }
std::string_view name(Reachability r) { return kReachabilityNames[static_cast<std::size_t>(r)]; }

} // namespace core::host_info
