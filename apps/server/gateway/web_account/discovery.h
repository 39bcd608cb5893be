#pragma once
// The machines of the Tailscale network the gateway runs in, as `tailscale status --json`
// reports them: the gateway's own machine, then its peers in the order the document lists them.

#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/json/writer.h"

namespace gateway::web_account {

struct DiscoveredMachine {
  std::string name;
  std::string dns_name; // without trailing dots
  std::vector<std::string> addresses;
  bool online = false;
  std::string os;
};
void write_json(core::json::Writer &w, const DiscoveredMachine &v);

// "Self", then every value of "Peer", each kept when it has a string "HostName" and an array
// "TailscaleIPs"; other members of the wrong type read as empty or false. Nothing is sorted or
// merged.
std::vector<DiscoveredMachine> parse_machines(const core::json::Value &status);

} // namespace gateway::web_account
