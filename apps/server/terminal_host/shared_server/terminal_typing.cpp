// What a window sends while it shows a terminal: keys, text and pastes, its size, the size of its
// view, and selections. Each needs the terminal subscribed first; each passed its check at the
// door (the checks are here, beside their handlers).

#include "apps/server/terminal_host/shared_server/command_checks.h"
#include "apps/server/terminal_host/shared_server/subscribed.h"
#include "apps/server/terminal_host/shared_server/validate.h"
#include "core/terminal/selection.h"

namespace terminal_host::shared_server {
namespace {

namespace command = core::shared::command;

} // namespace

core::Status check(const command::Input &input) { return validate_input(input.event); }

core::Status check(const command::Resize &resize) { return validate_size(resize.size); }

core::Status check(const command::ResizeView &resize) { return validate_size(resize.size); }

core::Status check(const command::Select &select) {
  return core::terminal::check_selection_event(select.event);
}

Subscribed::Answer Subscribed::serve(command::Input input, const Peer &) {
  if (!subscribed(input.session_id)) co_return core::Error("attach to a session before typing");
  CO_TRY(manager_.input_for(input.session_id, client_, std::move(input.event)));
  manager_.note_typing(input.session_id, client_);
  co_return std::vector<ServerEvent>{};
}

Subscribed::Answer Subscribed::serve(command::Resize resize, const Peer &) {
  if (!subscribed(resize.session_id)) {
    co_return core::Error("attach to a session before resizing");
  }
  CO_TRY_AWAIT(manager_.resize_from_view(resize.session_id, client_, resize.size, true));
  co_return std::vector<ServerEvent>{};
}

Subscribed::Answer Subscribed::serve(command::ResizeView view_size, const Peer &) {
  if (!subscribed(view_size.session_id)) co_return std::vector<ServerEvent>{};
  auto reported =
      co_await manager_.resize_from_view(view_size.session_id, client_, view_size.size, false);
  if (!reported.ok()) co_return std::move(reported).error();
  co_return std::vector<ServerEvent>{};
}

Subscribed::Answer Subscribed::serve(command::Select select, const Peer &) {
  if (!subscribed(select.session_id)) {
    co_return core::Error("attach to a session before selecting");
  }
  if (!view_key_) co_return core::Error("identify the view before selecting");
  CO_TRY(manager_.select(select.session_id, *view_key_, std::move(select.event)));
  co_return std::vector<ServerEvent>{};
}

} // namespace terminal_host::shared_server
