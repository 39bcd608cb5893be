/*
 * Validates git names, formats a session group for debugging and makes two-word session names.
 * random_session_name() draws two bytes from the kernel and session_name_from() maps them to
 * words, so a given pair of bytes gives the same name every time.
 */
#include "core/shared/catalog.h"

#include <sys/random.h>

#include <array>

#include "core/text/escape.h"
#include "core/text/fit_text.h"

namespace core::shared {

namespace {

constexpr std::array<std::string_view, 32> kAdjectives = {
    "amber",  "autumn", "bold",   "bright", "calm",    "clear",  "cosmic", "crimson",
    "distant", "early", "gentle", "golden", "hidden",  "jolly",  "lively", "lunar",
    "mellow", "misty",  "nimble", "open",   "patient", "quiet",  "rapid",  "silver",
    "solar",  "steady", "still",  "sunny",  "swift",   "violet", "warm",   "wild"};
constexpr std::array<std::string_view, 32> kNouns = {
    "badger", "bay",    "birch",  "brook", "cedar",  "cloud",  "comet",   "cove",
    "dawn",   "dune",   "falcon", "fern",  "field",  "forest", "fox",     "grove",
    "harbor", "hill",   "island", "lake",  "maple",  "meadow", "moon",    "orbit",
    "otter",  "pine",   "ridge",  "river", "shore",  "sparrow", "summit", "valley"};

} // namespace

std::string SessionGroup::debug_string() const {
  return "SessionGroup { id: " + std::to_string(id) + ", name: " + debug_quote(name) + " }";
}

bool valid_git_name(std::string_view name) {
  // The UTF-8 check must precede the loop, which advances by the decoded length: an invalid byte
  // decodes to length 0 and would never be passed.
  if (name.empty() || name.size() > 256 || !is_valid_utf8(name)) return false;
  for (std::size_t at = 0; at < name.size();) {
    char32_t c;
    at += decode_utf8(name, at, c);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

bool GitPlace::is_valid() const {
  return valid_git_name(head) && (!worktree || valid_git_name(*worktree));
}

std::string session_name_from(std::uint8_t adjective, std::uint8_t noun) {
  // The mask fits lists of exactly 32 words, so it has to change with their size. Byte 37 picks
  // index 5, "clear".
  std::string out(kAdjectives[adjective & 31]);
  out += '-';
  out += kNouns[noun & 31];
  return out;
}

Result<std::string> random_session_name() {
  std::uint8_t bytes[2];
  // A short read counts as failure too, so no name is built from an unfilled byte.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return Error("operating system randomness is unavailable");
  }
  return session_name_from(bytes[0], bytes[1]);
}

} // namespace core::shared
