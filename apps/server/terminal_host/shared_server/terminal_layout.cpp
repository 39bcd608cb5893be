// Names, folders and layout: renaming a terminal or a session, a terminal's folder and the
// host's default one, and the saved views and layout of the workspace.

#include "apps/server/terminal_host/shared_server/command_checks.h"
#include "apps/server/terminal_host/shared_server/subscribed.h"
#include "apps/server/terminal_host/shared_server/validate.h"
#include "core/events/connection_events.h"
#include "core/folders/query.h"
#include "core/text/fit_text.h"

namespace terminal_host::shared_server {
namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;

} // namespace

core::Status check(const command::Rename &rename) { return validate_name(rename.name); }

core::Status check(const command::RenameSession &rename) { return validate_name(rename.name); }

// Only the form of the folder is checked here; the manager can still refuse it when the handler
// below passes it on.
core::Status check(const command::SetDefaultFolder &folder) {
  return validate_folder(folder.folder);
}

// Success is answered with no events, unlike renaming a session, which returns the catalog.
Subscribed::Answer Subscribed::serve(command::Rename rename, const Peer &) {
  CO_TRY_AWAIT(manager_.rename(rename.session_id, std::move(rename.name)));
  co_return std::vector<ServerEvent>{};
}

// The catalog is listed only after the awaited rename has succeeded; a failed rename returns its
// error and no catalog.
Subscribed::Answer Subscribed::serve(command::RenameSession rename_group, const Peer &) {
  auto renamed =
      co_await manager_.rename_session(rename_group.group_id, std::move(rename_group.name));
  if (!renamed.ok()) co_return std::move(renamed).error();
  co_return std::vector<ServerEvent>{event::Catalog{manager_.list()}};
}

Subscribed::Answer Subscribed::serve(command::SetFolder set_folder, const Peer &) {
  // A path that is not full is refused before the manager is called, so a relative folder never
  // reaches the terminal.
  if (!core::folders::valid_full_path(set_folder.folder)) {
    co_return core::Error("name the folder in full, from the host's root");
  }
  // The answer carries the folder the manager returned, not the text the client sent, so the two
  // may differ. A native path need not be valid UTF-8, hence the lossy conversion before it goes
  // into an event.
  auto folder = CO_TRY(manager_.set_folder(set_folder.session_id, set_folder.folder));
  co_return std::vector<ServerEvent>{
      event::FolderSet{set_folder.session_id, core::lossy_utf8(folder.native())}};
}

// The manager's work is awaited before answering, so the empty answer means the folder was
// accepted; a failure comes back as the command's error.
Subscribed::Answer Subscribed::serve(command::SetDefaultFolder default_folder, const Peer &) {
  auto set = co_await manager_.set_default_folder(std::move(default_folder.folder));
  if (!set.ok()) co_return std::move(set).error();
  co_return std::vector<ServerEvent>{};
}

// The view is stored under the key in the command itself; the window's own view_key_ is not
// consulted, so this works before the view is identified.
Subscribed::Answer Subscribed::serve(command::SaveView save_view, const Peer &) {
  auto saved = co_await manager_.save_view(std::move(save_view.key), std::move(save_view.view));
  if (!saved.ok()) co_return std::move(saved).error();
  co_return std::vector<ServerEvent>{};
}

// The client's revision goes to the manager with the layout, along with what its hello said about
// unknown blocks and tabs. The manager decides whether to accept the save, and its refusal is
// returned as the error.
Subscribed::Answer Subscribed::serve(command::SaveLayout save_layout, const Peer &peer) {
  auto saved = co_await manager_.save_layout(save_layout.revision, std::move(save_layout.layout),
                                             peer.hello.unknown_blocks, peer.hello.tabs);
  if (!saved.ok()) co_return std::move(saved).error();
  co_return std::vector<ServerEvent>{};
}

} // namespace terminal_host::shared_server
