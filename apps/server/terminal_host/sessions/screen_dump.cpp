#include "apps/server/terminal_host/sessions/screen_dump.h"

namespace terminal_host::sessions {

core::Result<std::string> render_dump(const terminal_engine::ScreenCopy &screen,
                                      core::shared::dump::DumpFormat format) {
  const core::terminal::TerminalSnapshot snapshot = screen.snapshot();
  std::string text = format == core::shared::dump::DumpFormat::Html
                         ? core::shared::dump::html(snapshot, kMaxDumpBytes)
                         : core::shared::dump::text(snapshot, kMaxDumpBytes);
  if (text.size() > kMaxDumpBytes) {
    return core::make_error(
        "This terminal's screen is too large to dump as {}: it passes {} bytes, the most one "
        "answer carries.",
        format == core::shared::dump::DumpFormat::Html ? "HTML" : "text", kMaxDumpBytes);
  }
  return text;
}

} // namespace terminal_host::sessions
