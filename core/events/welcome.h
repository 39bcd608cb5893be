#pragma once
// Welcome: a host's answer to Hello and every connection's first event. It gives the client its
// id, the session catalog, the default and home folders, terminal limits, who owns the host, its
// build, automation features, machine and platform, and the capability flags of the protocol
// features it serves.
//
// Read tolerantly: only `client_id` and `sessions` are required; every other field has a default
// and a capability flag is false when missing. The writer writes a flag only when true, except
// `native_selection`, which it always writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host/grant.h"
#include "core/host/host_info.h"
#include "core/host/platform.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/shared/catalog.h"
#include "core/shared/host_status.h"
#include "core/terminal/size.h"

namespace core::shared::event {

struct Welcome {
  static constexpr std::string_view kName = "Welcome";

  bool attention = false;
  std::uint64_t client_id = 0;
  std::vector<SessionInfo> sessions;
  std::optional<std::string> default_cwd;
  std::optional<std::string> home;
  bool native_selection = false;
  terminal::TerminalLimits terminal_limits;
  // None when the host has no identity store; both lists empty while it is not enrolled.
  std::optional<grant::HostIdentity> identity;
  bool folders = false;
  bool paths = false;
  bool search_stream = false;
  bool empty_sessions = false;
  bool default_folder = false;
  bool pinned_tabs = false;
  bool pinned_blocks = false;
  bool worktrees = false;
  bool worktrees_by_folder = false;
  bool removals = false;
  bool tags = false;
  bool changes = false;
  bool pull_requests = false;
  bool history = false;
  bool history_scope = false;
  bool branch_diff = false;
  bool files = false;
  bool file_locations = false;
  bool file_writes = false;
  bool workflow_sources = false;
  bool terraform_sources = false;
  bool workflow_watch = false;
  bool kamal = false;
  bool arranged_tabs = false;
  bool unknown_blocks = false;
  bool tabs = false;
  bool tunnel = false;
  bool listening = false;
  bool agent_turns = false;
  std::optional<std::uint64_t> build;
  AutomationCapabilities automation;
  // Left out when unknown; a name a reader does not know reads as unknown.
  host_info::Machine machine = host_info::Machine::Unknown;
  // Left out when both its operating system and its cloud are unknown.
  platform::Platform platform;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Welcome&) const = default;

  // The build number this host announces.
  static constexpr std::uint64_t kBuild = 172;
  // What this host sends every connection before its own facts are filled in: every capability
  // flag and automation feature on, the host's terminal bounds (1000 columns, 500 rows) with its
  // terminal limit, and its build. A connection that may not open pages on the host turns
  // `tunnel` and `listening` off.
  static Welcome offered(std::uint32_t max_terminals);
};

} // namespace core::shared::event
