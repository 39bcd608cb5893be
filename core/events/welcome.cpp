/*
 * Turns the first event of a connection into JSON and back, and builds the starting value a host
 * sends. offered fills in what is the same for every connection, the caller adds its own facts,
 * and write then leaves out most members that hold their default. read accepts such gaps and puts
 * the default back, so host and client can differ in the features they know. A new capability flag
 * needs a line in read, in write and in the list inside offered.
 */
#include "core/events/welcome.h"

#include "core/shared/shared_json.h"
#include "core/terminal/terminal_json.h"

namespace core::shared::event {

using json::field;

bool Welcome::read(json::VariantReader& v) {
  // The list follows the order in write, with the two required fields near the front. Each other
  // field is marked defaulted because the writer may omit it or a host may not know it: a message
  // with only client_id and sessions still reads, with every flag false.
  return v.fields({
      field("attention", attention).defaulted(),
      field("client_id", client_id),
      field("sessions", sessions),
      field("default_cwd", default_cwd).defaulted(),
      field("home", home).defaulted(),
      field("native_selection", native_selection).defaulted(),
      field("terminal_limits", terminal_limits).defaulted(),
      field("identity", identity).defaulted(),
      field("folders", folders).defaulted(),
      field("paths", paths).defaulted(),
      field("search_stream", search_stream).defaulted(),
      field("empty_sessions", empty_sessions).defaulted(),
      field("default_folder", default_folder).defaulted(),
      field("pinned_tabs", pinned_tabs).defaulted(),
      field("pinned_blocks", pinned_blocks).defaulted(),
      field("worktrees", worktrees).defaulted(),
      field("worktrees_by_folder", worktrees_by_folder).defaulted(),
      field("removals", removals).defaulted(),
      field("tags", tags).defaulted(),
      field("changes", changes).defaulted(),
      field("pull_requests", pull_requests).defaulted(),
      field("history", history).defaulted(),
      field("history_scope", history_scope).defaulted(),
      field("branch_diff", branch_diff).defaulted(),
      field("files", files).defaulted(),
      field("file_locations", file_locations).defaulted(),
      field("file_writes", file_writes).defaulted(),
      field("workflow_sources", workflow_sources).defaulted(),
      field("terraform_sources", terraform_sources).defaulted(),
      field("workflow_watch", workflow_watch).defaulted(),
      field("kamal", kamal).defaulted(),
      field("arranged_tabs", arranged_tabs).defaulted(),
      field("unknown_blocks", unknown_blocks).defaulted(),
      field("tabs", tabs).defaulted(),
      field("tunnel", tunnel).defaulted(),
      field("listening", listening).defaulted(),
      field("agent_turns", agent_turns).defaulted(),
      field("build", build).defaulted(),
      field("automation", automation).defaulted(),
      field("machine", machine).defaulted(),
      field("platform", platform).defaulted(),
  });
}

void Welcome::write(json::Writer& w) const {
  // field_if_true drops a false flag. No information is lost, since a missing flag reads as false.
  w.field_if_true("attention", attention);
  w.field("client_id", client_id);
  w.field("sessions", sessions);
  w.field_if_some("default_cwd", default_cwd);
  w.field_if_some("home", home);
  w.field("native_selection", native_selection);
  // Written without a condition although read could do without it, so the client sees the limits
  // the host really applies.
  w.field("terminal_limits", terminal_limits);
  w.field_if_some("identity", identity);
  w.field_if_true("folders", folders);
  w.field_if_true("paths", paths);
  w.field_if_true("search_stream", search_stream);
  w.field_if_true("empty_sessions", empty_sessions);
  w.field_if_true("default_folder", default_folder);
  w.field_if_true("pinned_tabs", pinned_tabs);
  w.field_if_true("pinned_blocks", pinned_blocks);
  w.field_if_true("worktrees", worktrees);
  w.field_if_true("worktrees_by_folder", worktrees_by_folder);
  w.field_if_true("removals", removals);
  w.field_if_true("tags", tags);
  w.field_if_true("changes", changes);
  w.field_if_true("pull_requests", pull_requests);
  w.field_if_true("history", history);
  w.field_if_true("history_scope", history_scope);
  w.field_if_true("branch_diff", branch_diff);
  w.field_if_true("files", files);
  w.field_if_true("file_locations", file_locations);
  w.field_if_true("file_writes", file_writes);
  w.field_if_true("workflow_sources", workflow_sources);
  w.field_if_true("terraform_sources", terraform_sources);
  w.field_if_true("workflow_watch", workflow_watch);
  w.field_if_true("kamal", kamal);
  w.field_if_true("arranged_tabs", arranged_tabs);
  w.field_if_true("unknown_blocks", unknown_blocks);
  w.field_if_true("tabs", tabs);
  w.field_if_true("tunnel", tunnel);
  w.field_if_true("listening", listening);
  w.field_if_true("agent_turns", agent_turns);
  w.field_if_some("build", build);
  // The last three members have no optional around them, so each is compared with its own empty or
  // unknown value to decide whether the key is written. Leaving it out gives the reader that same
  // value through its default.
  if (!automation.is_empty()) w.field("automation", automation);
  // The enum travels as its name, not as a number, so the order of its values is not part of the
  // message.
  if (machine != host_info::Machine::Unknown) w.field("machine", host_info::name(machine));
  if (!platform.empty()) w.field("platform", platform);
}

// The result is not ready to send: client_id is still 0, sessions is empty, and the folders,
// identity, machine and platform are unset until the caller fills them in.
Welcome Welcome::offered(std::uint32_t max_terminals) {
  Welcome w;
  // Walks pointers to the members so that one loop can set them all. A flag left out of this list
  // stays false, and write then drops its key, so clients would take the feature as not served;
  // native_selection would go out as false.
  for (bool* flag : {
           &w.attention,         &w.native_selection, &w.folders,          &w.paths,
           &w.search_stream,     &w.empty_sessions,   &w.default_folder,   &w.pinned_tabs,
           &w.pinned_blocks,     &w.worktrees,        &w.worktrees_by_folder, &w.removals,
           &w.tags,              &w.changes,          &w.pull_requests,    &w.history,
           &w.history_scope,     &w.branch_diff,      &w.files,            &w.file_locations,
           &w.file_writes,       &w.workflow_sources, &w.terraform_sources, &w.workflow_watch,
           &w.kamal,             &w.arranged_tabs,    &w.unknown_blocks,   &w.tabs,
           &w.tunnel,            &w.listening,        &w.agent_turns,
       }) {
    *flag = true;
  }
  // The values are taken by position: columns, rows, then the number of terminals. With
  // max_terminals 64 the limits are 1000, 500 and 64.
  w.terminal_limits = {1000, 500, max_terminals};
  w.build = kBuild;
  w.automation = AutomationCapabilities::all();
  return w;
}

} // namespace core::shared::event
