#pragma once
// The native client's fixed sanity limits on the events a host sends, checked after reading and
// before an event reaches the window. Events without a rule pass as read.

#include <cstddef>
#include <vector>

#include "core/error/result.h"
#include "core/events/server_event.h"

namespace core::shared {

inline constexpr std::size_t kMaxCatalogSessions = 10000;
inline constexpr std::size_t kMaxClipboardBytes = 512u << 10;

// Refuses, with the first failing check's message:
//   TerminalAttention  a zero terminal, sequence or epoch  "invalid terminal attention event"
//   Welcome            always: the greeting is read once   "duplicate WELCOME"
//   Catalog            > 10000 sessions, a bad git place    "invalid catalog"
//   Snapshot           TerminalSnapshot::check_for_client's messages
//   Clipboard          text above 512 KiB                   "clipboard write exceeds byte limit"
Status validate_event(const ServerEvent& event);

// The Catalog rule, also applied to the sessions a Welcome lists.
bool valid_catalog(const std::vector<SessionInfo>& sessions);

} // namespace core::shared
