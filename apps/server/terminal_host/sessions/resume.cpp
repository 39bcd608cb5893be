/*
 * Decides how a program from a saved record comes back and writes that decision into a terminal's
 * start settings. resume() rejects command lines it cannot offer, takes the program's name and
 * sorts it into run at once or only type. bring_back() then either replaces the argv of a terminal
 * that runs a program directly, or builds a notice and one quoted command line for a shell. The
 * argv stays a list of separate words until quote_argument() turns each into shell text, so
 * quoting happens in one place.
 */
#include "apps/server/terminal_host/sessions/resume.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "apps/server/terminal_host/sessions/process_table.h"
#include "core/text/controls.h"
#include "core/text/fit_text.h"

namespace terminal_host::sessions {

namespace resume {

namespace {

constexpr std::array<std::string_view, 10> kRunAgain = {
    "top", "man", "k9s", "btop", "htop", "less", "tail", "nvtop", "lazygit", "lazydocker"};
constexpr std::array<std::string_view, 6> kEditors = {"vi", "hx", "vim", "nvim", "nano", "micro"};

bool one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Quoting does not remove control characters, and the command line is later typed at a prompt,
// where a newline inside an argument would act as Enter. Bytes that do not decode are stepped over
// one at a time, so the scan always advances.
bool has_control_character(const std::string &text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = core::decode_utf8(text, at, c);
    if (length == 0) {
      ++at; // not UTF-8: not a control character either
      continue;
    }
    if (core::is_control(c)) return true;
    at += length;
  }
  return false;
}

// A conversation identifier that may be typed unquoted: ASCII letters, digits and "-".
bool plain_session(const std::optional<std::string> &session) {
  if (!session || session->empty()) return false;
  return std::all_of(session->begin(), session->end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

} // namespace

std::optional<Resume> resume(const core::workspace::RunningProgram &running) {
  const std::vector<std::string> &argv = running.argv;
  if (argv.empty()) return std::nullopt;
  if (std::any_of(argv.begin(), argv.end(), has_control_character)) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    // The words are joined by NUL with none at the end, so {"vim", "a.txt"} becomes vim, NUL,
    // a.txt, and a space inside an argument does not split it.
    if (i > 0) joined.push_back('\0');
    joined += argv[i];
  }
  const std::optional<std::string> name = program_name(joined);
  if (!name) return std::nullopt;

  if (one_of(*name, kRunAgain)) return Resume{argv, true};
  // An editor started without arguments also runs at once, because all_of is true for an empty
  // range.
  if (one_of(*name, kEditors)) {
    // Only files: an option could ask for anything (a command, a session file).
    const bool files_only = std::all_of(argv.begin() + 1, argv.end(), [](const std::string &a) {
      return !a.empty() && a.front() != '-' && a.front() != '+';
    });
    return Resume{argv, files_only};
  }
  if (*name == "codex") return Resume{{"codex", "resume"}, true};
  // Without a plain session identifier this falls through to the last return, so the saved command
  // line is typed but not run.
  if (*name == "claude" && plain_session(running.session)) {
    return Resume{claude_resume(argv, *running.session), true};
  }
  return Resume{argv, false};
}

std::vector<std::string> claude_resume(const std::vector<std::string> &saved,
                                       const std::string &session) {
  std::vector<std::string> out{"claude"};
  // Both spellings of an option end up as two words: "--model=x" and "--model x" each give
  // "--model", "x". The second form advances i past the value so that it is not examined as an
  // option itself.
  for (std::size_t i = 1; i < saved.size(); ++i) {
    const std::string &argument = saved[i];
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const bool takes_value = name == "--model" || name == "--permission-mode";
    if (!takes_value && name != "--dangerously-skip-permissions") continue;
    out.push_back(name);
    if (!takes_value) continue;
    if (equals != std::string::npos) {
      out.push_back(argument.substr(equals + 1));
    } else if (i + 1 < saved.size()) {
      out.push_back(saved[++i]);
    } else {
      out.pop_back(); // an option that lost its value
      break;
    }
  }
  out.push_back("--resume");
  out.push_back(session);
  return out;
}

} // namespace resume

std::string quote_argument(const std::string &argument, bool fish) {
  constexpr std::string_view kPlain = "_@%+=:,./-";
  // An empty argument must be quoted or it would vanish from the line. A leading "=" is quoted
  // because zsh expands a word such as =ls to a path.
  const bool plain =
      !argument.empty() && argument.front() != '=' &&
      std::all_of(argument.begin(), argument.end(), [&](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kPlain.find(static_cast<char>(c)) != std::string_view::npos;
      });
  if (plain) return argument;
  std::string quoted = "'";
  for (char c : argument) {
    // Inside single quotes fish reads backslash escapes and a POSIX shell does not. So it's
    // becomes 'it\'s' for fish, and 'it'\''s' elsewhere, which closes the quotes, adds a literal
    // quote and opens them again.
    if (fish && c == '\\') {
      quoted += "\\\\";
    } else if (fish && c == '\'') {
      quoted += "\\'";
    } else if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

void bring_back(SessionConfig &settings, const resume::Resume &decision) {
  // With no shell there is no prompt to type at, so a decision not to run at once leaves the saved
  // argv as it is.
  if (!settings.startup_argv.empty()) {
    if (decision.run_now) settings.startup_argv = decision.argv;
    return;
  }
  bool fish = false;
  if (settings.shell) {
    const std::string shell = settings.shell->native();
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare "fish" is compared
    // whole.
    fish = core::is_valid_utf8(shell) && shell.substr(shell.rfind('/') + 1) == "fish";
  }
  std::string text;
  for (const std::string &argument : decision.argv) {
    if (!text.empty()) text.push_back(' ');
    text += quote_argument(argument, fish);
  }
  const std::string_view message = decision.run_now
                                       ? "Running again after the host stopped"
                                       : "Running when the host stopped; press Enter to run it again";
  BroughtBack back;
  back.notice = "\x1b[2m\u21bb " + std::string(message) + ": " + text + "\x1b[0m\r\n";
  // The trailing newline is what runs the command; without it the text waits at the prompt for
  // Enter.
  back.command = decision.run_now ? text + "\n" : text;
  settings.startup_command.reset();
  settings.brought_back = std::move(back);
}

} // namespace terminal_host::sessions
