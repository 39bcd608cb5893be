/*
 * Reads a parsed status document into a flat list of machines and writes such machines as JSON.
 * parse_machines picks the entries and hands each to add_machine, which appends a machine or
 * silently skips an unusable entry, so one bad entry does not spoil the rest.
 */
#include "apps/server/gateway/web_account/discovery.h"

namespace gateway::web_account {
namespace {

using core::json::Value;

std::string string_member(const Value &entry, std::string_view key) {
  const Value *member = entry.find(key);
  return member && member->is_string() ? member->as_string() : std::string();
}

// Name and address list are checked before anything is built, so a rejected entry leaves the
// output unchanged.
void add_machine(const Value &entry, std::vector<DiscoveredMachine> &out) {
  if (!entry.is_object()) return;
  const Value *host_name = entry.find("HostName");
  const Value *addresses = entry.find("TailscaleIPs");
  if (!host_name || !host_name->is_string() || !addresses || !addresses->is_array()) return;
  DiscoveredMachine machine;
  machine.name = host_name->as_string();
  machine.dns_name = string_member(entry, "DNSName");
  // "box.example.net." becomes "box.example.net"; an empty name ends the loop at once.
  while (machine.dns_name.ends_with('.'))
    machine.dns_name.pop_back();
  for (const Value &address : addresses->as_array()) {
    // Non-string items are dropped, so the list may end up empty while the machine is kept.
    if (address.is_string()) machine.addresses.push_back(address.as_string());
  }
  const Value *online = entry.find("Online");
  // The type is tested before as_bool, so a missing or non-boolean member reads as offline.
  machine.online = online && online->type() == Value::Type::Bool && online->as_bool();
  machine.os = string_member(entry, "OS");
  out.push_back(std::move(machine));
}

} // namespace

void write_json(core::json::Writer &w, const DiscoveredMachine &v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("dns_name", v.dns_name);
  w.field("addresses", v.addresses);
  w.field("online", v.online);
  w.field("os", v.os);
  w.end_object();
}

std::vector<DiscoveredMachine> parse_machines(const Value &status) {
  std::vector<DiscoveredMachine> machines;
  if (const Value *self = status.find("Self")) add_machine(*self, machines);
  if (const Value *peers = status.find("Peer"); peers && peers->is_object()) {
    for (const Value::Member &peer : peers->as_object())
      add_machine(peer.value, machines);
  }
  return machines;
}

} // namespace gateway::web_account
