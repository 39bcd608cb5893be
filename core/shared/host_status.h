#pragma once
// What a client learns about the host as a whole: its status and the automation features it serves.

#include <cstdint>
#include <optional>
#include <string>

#include "core/host/host_info.h"

namespace core::shared {

struct HostStatus {
  std::string version;
  std::uint64_t started_at_ms = 0;
  std::uint64_t uptime_ms = 0;
  // "address:port", an IPv6 address in square brackets.
  std::string listen_address;
  // The machine description; a malformed one fails the whole status.
  std::optional<::core::host_info::HostInfo> host_info;

  bool operator==(const HostStatus&) const = default;
};

// Each flag announces one automation feature of the protocol. A host sets them all.
struct AutomationCapabilities {
  bool process_info = false;
  bool dump = false;
  bool clients = false;
  bool server_status = false;
  bool command_execution = false;
  bool lifecycle = false;
  bool view_control = false;
  bool stop = false;
  bool managed_executions = false;
  bool execution_stdin = false;
  bool artifact_transfer = false;
  bool execution_view = false;
  bool tty_control = false;
  bool execution_watch = false;
  bool execution_errors_name_run = false;
  bool set_folder = false;
  bool moves = false;

  bool operator==(const AutomationCapabilities&) const = default;
  bool is_empty() const { return *this == AutomationCapabilities{}; }
  static AutomationCapabilities all();
};

} // namespace core::shared
