/*
 * Picks a check for a received event by its type, through overload resolution inside std::visit,
 * and returns the check's Status. Event types with no overload of their own fall to the template,
 * which accepts them.
 */
#include "core/events/event_checks.h"

#include <algorithm>

namespace core::shared {

namespace {

Status check(const event::TerminalAttention& e) {
  if (!e.value.valid()) return Error("invalid terminal attention event");
  return ok();
}

Status check(const event::Welcome&) { return Error("duplicate WELCOME"); }

Status check(const event::Catalog& e) {
  if (!valid_catalog(e.sessions)) return Error("invalid catalog");
  return ok();
}

Status check(const event::Snapshot& e) { return e.value.check_for_client(); }

Status check(const event::Clipboard& e) {
  // The size counts bytes, not characters; a text of exactly 524288 bytes passes.
  if (e.text.size() > kMaxClipboardBytes) return Error("clipboard write exceeds byte limit");
  return ok();
}

// A non-template overload wins over this one. It must stand above validate_event, since one
// declared below is not found and its event would pass unchecked.
template <class E> Status check(const E&) { return ok(); }

} // namespace

bool valid_catalog(const std::vector<SessionInfo>& sessions) {
  // The count comes first, so an oversized list is not walked. A session without git passes, as
  // does an empty list.
  return sessions.size() <= kMaxCatalogSessions &&
         std::all_of(sessions.begin(), sessions.end(),
                     [](const SessionInfo& s) { return !s.git || s.git->is_valid(); });
}

Status validate_event(const ServerEvent& event) {
  return std::visit([](const auto& e) { return check(e); }, event.value);
}

} // namespace core::shared
