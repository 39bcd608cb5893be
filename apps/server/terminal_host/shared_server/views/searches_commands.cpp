// The window's folder and path searches: each command handed to the window's searches, or, on a
// host that does not run them, answered as finding nothing.

#include "apps/server/terminal_host/shared_server/command_checks.h"
#include "apps/server/terminal_host/shared_server/validate.h"
#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "core/events/files_events.h"

namespace terminal_host::shared_server {
namespace {

namespace command = core::shared::command;

} // namespace

core::Status check(const command::FindFolders &find) { return validate_paged_search(find); }

ConnectionViews::Reply ConnectionViews::serve(command::FindFolders c) {
  if (searches_) return searches_->handle(c);
  core::shared::event::Folders none;
  none.request = c.request;
  none.done = true;
  return queued_or_reply(search_.sender, std::move(none));
}

core::Status check(const command::OpenPaths &open) {
  return validate_place(open.terminal, open.folder, "a list of paths is opened on");
}

ConnectionViews::Reply ConnectionViews::serve(command::OpenPaths c) {
  if (searches_) return searches_->handle(c);
  return core::shared::event::PathsOpened{std::nullopt, host_->home()};
}

core::Status check(const command::FindPaths &find) { return validate_paged_search(find); }

ConnectionViews::Reply ConnectionViews::serve(command::FindPaths c) {
  if (searches_) return searches_->handle(c);
  core::shared::event::Paths none;
  none.request = c.request;
  none.done = true;
  return none;
}

ConnectionViews::Reply ConnectionViews::serve(command::ClosePaths c) {
  // Without the search service no list is open.
  if (searches_) return searches_->handle(c);
  return std::nullopt;
}

} // namespace terminal_host::shared_server
