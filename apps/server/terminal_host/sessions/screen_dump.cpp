#include "apps/server/terminal_host/sessions/screen_dump.h"

namespace terminal_host::sessions {

namespace {

core::Error too_large(core::shared::dump::DumpFormat format) {
  return core::make_error(
      "This terminal's screen is too large to dump as {}: it passes {} bytes, the most one "
      "answer carries.",
      format == core::shared::dump::DumpFormat::Html ? "HTML" : "text", kMaxDumpBytes);
}

} // namespace

core::Result<std::string> render_dump(const terminal_engine::ScreenCopy &screen,
                                      core::shared::dump::DumpFormat format) {
  const bool html = format == core::shared::dump::DumpFormat::Html;
  // HTML that would pass the bound by its least size is refused before anything is built: a
  // large screen of many colours takes a while to build, all for a refusal.
  if (html) {
    const auto [cells, runs] = screen.runs();
    if (core::shared::dump::html_least_bytes(cells, runs) > kMaxDumpBytes) return too_large(format);
  }
  terminal_engine::ScreenCopy::Rows rows(screen);
  std::string text = html ? core::shared::dump::html(rows, kMaxDumpBytes)
                          : core::shared::dump::text(rows, kMaxDumpBytes);
  if (text.size() > kMaxDumpBytes) return too_large(format);
  return text;
}

} // namespace terminal_host::sessions
