// What a window sends while it shows a terminal: keys, text and pastes, its size, the size of its
// view, and selections. Each needs the terminal subscribed first.

#include "apps/server/terminal_host/shared_server/subscribed.h"
#include "apps/server/terminal_host/shared_server/validate.h"

namespace terminal_host::shared_server {
namespace {

namespace command = core::shared::command;

} // namespace

Subscribed::Answer Subscribed::serve(command::Input input, const Peer &) {
  if (!subscribed(input.session_id)) co_return core::Error("attach to a session before typing");
  CO_TRY(validate_input(input.event));
  CO_TRY(manager_.input_for(input.session_id, client_, std::move(input.event)));
  manager_.note_typing(input.session_id, client_);
  co_return std::vector<ServerEvent>{};
}

Subscribed::Answer Subscribed::serve(command::Resize resize, const Peer &) {
  if (!subscribed(resize.session_id)) {
    co_return core::Error("attach to a session before resizing");
  }
  CO_TRY(validate_size(resize.size));
  CO_TRY_AWAIT(manager_.resize_from_view(resize.session_id, client_, resize.size, true));
  co_return std::vector<ServerEvent>{};
}

Subscribed::Answer Subscribed::serve(command::ResizeView view_size, const Peer &) {
  CO_TRY(validate_size(view_size.size));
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
