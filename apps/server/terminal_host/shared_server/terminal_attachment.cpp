// The catalog and what a window follows: attaching to a terminal (again after a lost frame),
// detaching, and naming the window's view before it attaches.

#include "apps/server/terminal_host/shared_server/command_checks.h"
#include "apps/server/terminal_host/shared_server/subscribed.h"
#include "apps/server/terminal_host/shared_server/validate.h"
#include "core/events/connection_events.h"

namespace terminal_host::shared_server {
namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;

} // namespace

// The key must be 1 to kMaxName long and wholly printable; a key of exactly kMaxName still passes.
core::Status check(const command::IdentifyView &identify) {
  if (identify.key.empty() || identify.key.size() > kMaxName || !printable(identify.key)) {
    return core::Error("invalid view key");
  }
  return core::ok();
}

// Attaches first and adds only on success, so a failed attach leaves the subscriptions as they
// were and reports nothing. The report follows the add so that it covers the new terminal.
core::Status Subscribed::subscribe(std::uint64_t id) {
  auto attachment = manager_.attach(id);
  if (!attachment) return std::move(attachment).error();
  subscriptions_.add(id, std::move(*attachment));
  report();
  return core::ok();
}

// An id that is not followed returns early, so a repeated detach sends no second report.
void Subscribed::unsubscribe(std::uint64_t id) {
  if (!subscriptions_.contains(id)) return;
  subscriptions_.remove(id);
  report();
}

Subscribed::Answer Subscribed::serve(command::List, const Peer &) {
  co_return std::vector<ServerEvent>{event::Catalog{manager_.list()}};
}

Subscribed::Answer Subscribed::serve(command::Attach attach, const Peer &) {
  CO_TRY(subscribe(attach.session_id));
  co_return std::vector<ServerEvent>{};
}

// Takes the same path as Attach: the terminal is attached afresh and handed to the subscriptions
// again, even if it is already there.
Subscribed::Answer Subscribed::serve(command::Resync resync, const Peer &) {
  CO_TRY(subscribe(resync.session_id));
  co_return std::vector<ServerEvent>{};
}

// Detached is the answer even when the terminal was not followed, so detaching twice is no error.
Subscribed::Answer Subscribed::serve(command::Detach detach, const Peer &) {
  unsubscribe(detach.session_id);
  co_return std::vector<ServerEvent>{event::Detached{detach.session_id}};
}

// The key is set once and must come before the first subscription. The test for an existing key
// runs first, so repeating the same key succeeds even with terminals attached, while a different
// key is an error.
Subscribed::Answer Subscribed::serve(command::IdentifyView identify, const Peer &) {
  CO_TRY(sessions::validate_view_key(identify.key));
  if (view_key_) {
    if (*view_key_ != identify.key) co_return core::Error("view identity already set");
    co_return std::vector<ServerEvent>{};
  }
  if (!subscriptions_.empty()) co_return core::Error("identify the view before attaching");
  view_key_ = identify.key;
  co_return std::vector<ServerEvent>{};
}

} // namespace terminal_host::shared_server
