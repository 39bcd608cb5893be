/*
 * Reads facts about a process from /proc and parses them. The functions taking a pid fetch the
 * text and pass it to parsers that work on plain strings and need no live process. The naming path
 * takes the first argument's file name, looks past an interpreter to its script, and shortens the
 * result for display. Failures come back as an absent value, which suits processes that may exit
 * between two reads.
 */
#include "apps/server/terminal_host/sessions/process_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "apps/server/terminal_host/process/proc.h"
#include "core/text/fit_text.h"

namespace terminal_host::sessions {

namespace {

constexpr std::size_t kNameChars = 64;

// Matches exact names, plus "python" followed by nothing but digits and dots: "python3.11" passes,
// "python-config" does not.
bool is_interpreter(std::string_view base) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "sh", "zsh", "fish", "bash", "dash", "node", "nodejs", "deno", "bun", "ruby", "perl", "php"};
  for (std::string_view name : kNames) {
    if (base == name) return true;
  }
  if (base.starts_with("python")) {
    for (char c : base.substr(6)) {
      if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
    }
    return true;
  }
  return false;
}

bool is_script_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 13> kExtensions = {
      "sh", "zsh", "bash", "fish", "js", "mjs", "cjs", "ts", "mts", "py", "rb", "pl", "php"};
  for (std::string_view known : kExtensions) {
    if (ext == known) return true;
  }
  return false;
}

// The text after the last '/', with one leading '-' removed.
std::string file_name(const std::string &piece) {
  const std::size_t slash = piece.rfind('/');
  // The dash goes because login shells are started under names such as "-bash", which must still
  // match the interpreter list.
  std::string name = slash == std::string::npos ? piece : piece.substr(slash + 1);
  if (name.starts_with('-')) name.erase(0, 1);
  return name;
}

// At most 64 characters; none when what is kept is empty or only white space.
std::optional<std::string> fitted(const std::string &name) {
  std::string out;
  std::size_t chars = 0;
  bool visible = false;
  // Counts code points, not bytes, so the cut never splits a character. The white-space test
  // matters only for refusing names with nothing visible; spaces inside a name are kept.
  for (std::size_t at = 0; at < name.size() && chars < kNameChars;) {
    char32_t cp = 0;
    std::size_t len = core::decode_utf8(name, at, cp);
    if (len == 0) len = 1; // cannot happen: the name is already lossy-decoded
    out.append(name, at, len);
    if (!(cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
          (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
          cp == 0x205F || cp == 0x3000)) {
      visible = true;
    }
    at += len;
    ++chars;
  }
  if (!visible) return std::nullopt;
  return out;
}

} // namespace

// For the arguments "/usr/bin/python3", "-u", "/app/tool.py" the base is "python3", an
// interpreter; "-u" is skipped as an option, and "tool.py" loses its extension to give "tool".
std::optional<std::string> program_name(std::string_view command_line) {
  std::size_t at = command_line.find('\0');
  const bool single = at == std::string_view::npos;
  const std::string first = core::lossy_utf8(command_line.substr(0, at));
  const std::string base = file_name(first);
  if (base.empty()) return std::nullopt;
  // A line without any NUL has no separate arguments to search, so even an interpreter is shown
  // under its own name.
  if (single || !is_interpreter(base)) return fitted(base);

  // Pieces after the first: the last one runs to the end, empty when the line ends with NUL.
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    at = command_line.find('\0', start);
    const std::string piece = core::lossy_utf8(command_line.substr(
        start, at == std::string_view::npos ? std::string_view::npos : at - start));
    // After these flags comes code or a module name instead of a script path, so the search stops
    // and the interpreter's own name is used.
    if (piece == "-c" || piece == "-e" || piece == "-m" || piece == "--eval") break;
    if (!piece.empty() && piece.starts_with('-')) continue;
    // The script argument.
    const std::string script = file_name(piece);
    const std::size_t dot = script.rfind('.');
    // A dot in first place is not an extension: ".py" has no name in front of it to show.
    if (dot != std::string::npos && dot != 0 && is_script_extension(script.substr(dot + 1))) {
      return fitted(script.substr(0, dot));
    }
    // Without a known extension, only a piece with a slash is taken for a script: "bash
    // ./bin/serve" shows "serve", while "bash deploy" shows "bash". Either way the first piece
    // that is not an option settles the search.
    if (piece.find('/') != std::string::npos && !script.empty()) return fitted(script);
    break;
  }
  return fitted(base);
}

std::optional<std::string> process_name(std::uint32_t pid) {
  auto cmdline = process::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline || cmdline->empty()) return std::nullopt;
  return program_name(*cmdline);
}

// Takes the first field after the key: "Uid:", a tab, "1000", a tab, "0" gives 1000, even though
// the effective id is 0.
std::optional<std::uint32_t> status_real_uid(std::string_view status) {
  if (!core::is_valid_utf8(status)) return std::nullopt;
  while (!status.empty()) {
    const std::size_t end = status.find('\n');
    std::string_view line = status.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    status = end == std::string_view::npos ? std::string_view() : status.substr(end + 1);
    if (!line.starts_with("Uid:")) continue;
    // The fields after the key: real, effective, saved and file-system user ids.
    line.remove_prefix(4);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    line.remove_prefix(first);
    line = line.substr(0, line.find_first_of(" \t"));
    if (line.starts_with('+')) line.remove_prefix(1);
    std::uint32_t uid = 0;
    const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), uid);
    // The whole field must be a number that fits 32 bits; trailing letters, an overflow or a lone
    // "+" give no result instead of a partial id.
    if (ec != std::errc() || rest != line.data() + line.size() || line.empty()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> process_owner(std::uint32_t pid) {
  auto status = process::read_proc_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  return status_real_uid(*status);
}

std::optional<std::vector<std::string>> command_arguments(std::string_view command_line) {
  // Only one final NUL is the terminator; a further one marks an empty last argument. "a" followed
  // by two NULs gives "a" and "", while a lone NUL counts as empty.
  if (command_line.ends_with('\0')) command_line.remove_suffix(1);
  if (command_line.empty()) return std::nullopt;
  std::vector<std::string> args;
  for (;;) {
    const std::size_t end = command_line.find('\0');
    std::string_view piece = command_line.substr(0, end);
    if (!core::is_valid_utf8(piece)) return std::nullopt;
    args.emplace_back(piece);
    if (end == std::string_view::npos) return args;
    command_line.remove_prefix(end + 1);
  }
}

std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) {
  auto cmdline = process::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) return std::nullopt;
  return command_arguments(*cmdline);
}

std::optional<std::string> environment_value(std::string_view environ, std::string_view key) {
  while (!environ.empty()) {
    const std::size_t end = environ.find('\0');
    const std::string_view entry = environ.substr(0, end);
    environ = end == std::string_view::npos ? std::string_view() : environ.substr(end + 1);
    // Splitting at the first "=" keeps later ones in the value: "OPTS=a=b" gives "a=b" for "OPTS".
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos || !core::is_valid_utf8(entry)) continue;
    if (entry.substr(0, equals) == key) return std::string(entry.substr(equals + 1));
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> process_directory(std::uint32_t pid) {
  std::error_code ec;
  std::filesystem::path folder =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  // Linux marks the link of a removed working folder with " (deleted)", so the check for an
  // existing directory normally turns that case into no result.
  if (ec || !std::filesystem::is_directory(folder, ec) || ec) return std::nullopt;
  return folder;
}

// Compares the text of the paths only, without touching the disk: "/srv//app/./" equals
// "/srv/app", but ".." is not resolved and links are not followed.
bool same_folder(const std::filesystem::path &a, const std::filesystem::path &b) {
  auto next = [](std::filesystem::path::const_iterator it,
                 std::filesystem::path::const_iterator end) {
    while (it != end && (it->empty() || *it == "."))
      ++it;
    return it;
  };
  auto i = next(a.begin(), a.end());
  auto j = next(b.begin(), b.end());
  for (; i != a.end() && j != b.end(); i = next(++i, a.end()), j = next(++j, b.end())) {
    if (i->native() != j->native()) return false;
  }
  // Both paths must be used up, otherwise "/srv" would equal "/srv/app". Ignored trailing
  // components were already skipped by the last advance.
  return i == a.end() && j == b.end();
}

} // namespace terminal_host::sessions
