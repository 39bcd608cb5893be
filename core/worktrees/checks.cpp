/*
 * Judges branch names, paths and object ids by their text alone, without asking git or the disk.
 * Length and control characters are tested first through bounded_text, whose lower bound of 1 also
 * makes the later front() and back() calls legal. Branch names and relative paths are then split
 * at "/" and judged by component.
 */
#include "core/worktrees/checks.h"

#include <algorithm>

#include "core/host/unicode_space.h"
#include "core/text/controls.h"
#include "core/text/fit_text.h"
#include "core/worktrees/branch_tip.h"
#include "core/worktrees/records.h"

namespace core::worktrees {
namespace {

constexpr std::size_t kMaxBranch = 256;
constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMaxLockReason = 512;

// Calls `part` with each "/"-separated component; false as soon as it answers false.
template <class F> bool components(std::string_view text, F&& part) {
  // Empty components are handed over too: "a/" gives "a" and then "", and an empty text gives one
  // empty component.
  for (;;) {
    const std::size_t slash = text.find('/');
    if (!part(text.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    text.remove_prefix(slash + 1);
  }
}

bool has_space(std::string_view text) {
  // Advances by whole code points, so that a space of several bytes, such as U+3000, is
  // recognised.
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = decode_utf8(text, i, c);
    if (len == 0) return false; // not UTF-8 at all: has_control already refused it
    if (host::is_unicode_space(c)) return true;
    i += len;
  }
  return false;
}

bool bounded_text(std::string_view text, std::size_t low, std::size_t high) {
  return text.size() >= low && text.size() <= high && !has_control(text);
}

} // namespace

bool valid_branch_name(std::string_view name) {
  if (!bounded_text(name, 1, kMaxBranch)) return false;
  if (name == "HEAD" || name == "@" || name.front() == '-') return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) {
    return false;
  }
  if (has_space(name) || name.find_first_of("*:?[\\^~") != std::string_view::npos) return false;
  const bool parts_ok = components(name, [](std::string_view part) {
    // The ".lock" rule holds for each component, so "a.lock/b" is refused as well as "a.lock".
    return !part.empty() && part.front() != '.' && !part.ends_with(".lock");
  });
  // The trailing dot counts only at the end of the whole name: "a./b" passes, "a/b." does not.
  return parts_ok && name.back() != '.';
}

bool valid_relative_path(std::string_view path) {
  return bounded_text(path, 1, kMaxPath) && components(path, [](std::string_view part) {
           return !part.empty() && part != "." && part != "..";
         });
}

bool full_object_id(std::string_view id) {
  return (id.size() == 40 || id.size() == 64) && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool BranchTip::is_valid() const { return valid_branch_name(name) && full_object_id(tip); }

bool WorktreeRow::is_valid() const {
  // The length test must precede front(), which is undefined on an empty path. An empty lock
  // reason passes, unlike an empty branch.
  return bounded_text(path, 1, kMaxPath) && path.front() == '/' &&
         (!branch || bounded_text(*branch, 1, kMaxBranch)) && (!commit || full_object_id(*commit)) &&
         (!locked || bounded_text(*locked, 0, kMaxLockReason));
}

} // namespace core::worktrees
