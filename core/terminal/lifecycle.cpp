/*
 * Checks a command's argv before it may run, testing for an empty list and an empty name before
 * looking at the first character.
 */
#include "core/terminal/lifecycle.h"

namespace core::terminal {

Status TerminalCommand::check() const {
  if (argv.empty() || argv.front().empty() || argv.front().front() == '-') {
    return Error("a command needs a program; use a path for a program name beginning with a dash");
  }
  if (argv.size() > kMaxArguments) return Error("a command has too many arguments");
  std::size_t total = 0;
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      return Error("command arguments cannot contain NUL bytes");
    }
    // The extra byte stands for a terminator: {"ls", "-l"} counts 3 + 3 = 6.
    total += arg.size() + 1;
    if (total > kMaxBytes) return Error("command arguments exceed 64 KiB");
  }
  return ok();
}

} // namespace core::terminal
