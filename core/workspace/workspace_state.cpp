#include "core/workspace/workspace_state.h"

#include "core/json/json.h"

namespace core::workspace {

bool read_json(json::Reader& r, WorkspaceState& v) {
  return r.read_struct("WorkspaceState",
                       {
                           json::field("version", v.version),
                           json::field("id", v.id).defaulted(),
                           json::field("revision", v.revision),
                           json::field("next_terminal_id", v.next_terminal_id),
                           json::field("next_tab_id", v.next_tab_id).defaulted(),
                           json::field("terminals", v.terminals),
                           json::field("sessions", v.sessions),
                           json::field("views", v.views),
                           json::field("default_folder", v.default_folder).defaulted(),
                           json::field("owners", v.owners).defaulted(),
                       });
}

void write_json(json::Writer& w, const WorkspaceState& v) {
  w.begin_object();
  w.field("version", v.version);
  w.field_if_not_empty("id", v.id);
  w.field("revision", v.revision);
  w.field("next_terminal_id", v.next_terminal_id);
  w.field("next_tab_id", v.next_tab_id);
  w.field("terminals", v.terminals);
  w.field("sessions", v.sessions);
  w.field("views", v.views);
  w.field_if_some("default_folder", v.default_folder);
  w.field_if_not_empty("owners", v.owners);
  w.end_object();
}

Result<std::uint16_t> read_workspace_version(std::string_view text) {
  std::uint16_t version = 0;
  json::Reader r(text);
  if (r.read_struct("Version", {json::field("version", version)}) && r.finish()) return version;
  return r.to_error().context("read workspace version");
}

Result<WorkspaceState> read_workspace_state(std::string_view text) {
  WorkspaceState state;
  if (Status s = json::parse_into(text, state); !s.ok()) {
    return std::move(s).error().context("read workspace state");
  }
  state.version = 4;
  return state;
}

} // namespace core::workspace
