#pragma once
// How a program that was running in a terminal when the host stopped comes back in the restored
// terminal: viewers and monitors (top, less, tail, ...) and editors opening plain files run again
// at once; Codex and Claude Code resume their conversation; anything else is typed at the new
// shell's prompt for the person to confirm with Enter.
//
//   if (auto decision = resume::resume(*record.running)) bring_back(settings, *decision);

#include <optional>
#include <string>
#include <vector>

#include "apps/server/terminal_host/sessions/session_task.h"
#include "core/workspace/terminal_record.h"

namespace terminal_host::sessions {

namespace resume {

struct Resume {
  std::vector<std::string> argv;
  bool run_now = false; // run at once, or only type the command line at the prompt
};

// None for an empty command line, one holding a control character, or one without a program name.
std::optional<Resume> resume(const core::workspace::RunningProgram &running);

// Claude Code's command line that resumes conversation `session`, keeping only the model and
// permission options of the saved one.
std::vector<std::string> claude_resume(const std::vector<std::string> &saved,
                                       const std::string &session);

} // namespace resume

// Applies a decision to a restored terminal's start settings. A terminal that runs a program in
// place of a shell takes the program (when run at once) and no notice; a shell gets a dimmed notice
// line and the quoted command line typed at its prompt.
void bring_back(SessionConfig &settings, const resume::Resume &decision);

// The argument as a POSIX shell (or fish) reads it back as one word.
std::string quote_argument(const std::string &argument, bool fish);

} // namespace terminal_host::sessions
