/*
 * Keeps the set of terminals still owed a replica and calls set_window_ just when it stops being
 * empty or becomes empty again. sending adds a terminal, received removes it, and mutex_ guards
 * the set between them.
 */
#include "client/tls/receive_window.h"

#include <optional>

namespace tls {

namespace command = core::shared::command;
namespace event = core::shared::event;

void ReceiveWindow::sending(const core::shared::ClientCommand& command) {
  std::optional<std::uint64_t> terminal;
  if (const auto* attach = std::get_if<command::Attach>(&command.value)) {
    terminal = attach->session_id;
  } else if (const auto* resync = std::get_if<command::Resync>(&command.value)) {
    terminal = resync->session_id;
  }
  if (!terminal) return;
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    was_empty = owed_.empty();
    // A set counts a terminal once, so one settling event covers repeated requests.
    owed_.insert(*terminal);
  }
  if (was_empty) set_window_(kWide);
}

void ReceiveWindow::received(const core::shared::ServerEvent& event) {
  std::optional<std::uint64_t> terminal;
  if (const auto* detached = std::get_if<event::Detached>(&event.value)) {
    terminal = detached->session_id;
  } else if (const auto* closed = std::get_if<event::Closed>(&event.value)) {
    terminal = closed->session_id;
  } else if (const auto* replica = std::get_if<event::Replica>(&event.value)) {
    const auto& metadata = replica->value->metadata;
    if (!metadata.history_follows) terminal = metadata.session_id;
  }
  if (!terminal) return;
  bool narrowed;
  {
    std::lock_guard lock(mutex_);
    // With 3 and 5 owed, settling 3 changes nothing and settling 5 narrows; a terminal not owed
    // erases nothing and never narrows.
    narrowed = owed_.erase(*terminal) == 1 && owed_.empty();
  }
  if (narrowed) set_window_(kNarrow);
}

} // namespace tls
