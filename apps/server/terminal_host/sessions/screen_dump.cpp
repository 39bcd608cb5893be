#include "apps/server/terminal_host/sessions/screen_dump.h"

namespace terminal_host::sessions {

core::Result<std::string> screen_dump(terminal_engine::Emulator &emulator,
                                      core::shared::dump::DumpFormat format) {
  auto snapshot = TRY(emulator.snapshot_inner(false, true).context("take the screen to dump"));
  std::string text = format == core::shared::dump::DumpFormat::Html
                         ? core::shared::dump::html(snapshot)
                         : core::shared::dump::text(snapshot);
  if (text.size() > kMaxDumpBytes) {
    return core::make_error("This terminal's screen is too large to dump ({} bytes; at most {}).",
                            text.size(), kMaxDumpBytes);
  }
  return text;
}

} // namespace terminal_host::sessions
