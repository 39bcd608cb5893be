#pragma once
// A host as a browser is offered it: its id and its label.

#include <string>

#include "core/json/json.h"

namespace gateway::web_account {

struct HostInfo {
  std::string id;
  std::string label;
  bool operator==(const HostInfo &) const = default;
};

inline void write_json(core::json::Writer &w, const HostInfo &v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("label", v.label);
  w.end_object();
}

} // namespace gateway::web_account
