#pragma once
// What kind of machine this host is and which platform it runs, decided once per process and
// named in every Welcome. Detection reads a few container markers, DMI, hypervisor, os-release
// and kernel files; it never fails (an unreadable file is an empty text).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "core/host/host_info.h"
#include "core/host/platform.h"

namespace terminal_host::host_info {

using core::host_info::Machine;
using core::platform::Platform;

// The first caller runs the detection on `blocking`; callers meanwhile wait for that result;
// later callers get the stored value at once.
boost::asio::awaitable<Machine> machine(boost::asio::any_io_executor blocking);
boost::asio::awaitable<Platform> platform(boost::asio::any_io_executor blocking);

// Blocking detections.
Machine detect_machine();
Platform detect_platform();
bool omarchy_installed();

// The SMBIOS chassis type's text (an unsigned 8-bit decimal number, white space around it): laptop,
// desktop, or server for anything else.
Machine machine_of_chassis(std::string_view chassis_type);

} // namespace terminal_host::host_info
