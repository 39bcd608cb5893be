#include "apps/server/terminal_host/folders/gitignore.h"

#include <cctype>
#include <cstring>

namespace terminal_host::folders {
namespace {

// Matches a bracket class at pattern[at] ("[" already seen at at - 1) against `c`. Gives the
// position after the closing "]", or npos for a class that never closes.
std::size_t match_class(std::string_view p, std::size_t at, char c, bool &matched) {
  bool negated = false;
  if (at < p.size() && (p[at] == '!' || p[at] == '^')) {
    negated = true;
    ++at;
  }
  matched = false;
  bool first = true;
  while (at < p.size() && (first || p[at] != ']')) {
    first = false;
    if (p[at] == '[' && at + 1 < p.size() && p[at + 1] == ':') {
      const auto end = p.find(":]", at + 2);
      if (end != std::string_view::npos) {
        const std::string name(p.substr(at + 2, end - at - 2));
        const auto u = static_cast<unsigned char>(c);
        const struct {
          const char *name;
          int (*test)(int);
        } classes[] = {{"alnum", isalnum}, {"alpha", isalpha}, {"blank", isblank},
                       {"cntrl", iscntrl}, {"digit", isdigit}, {"graph", isgraph},
                       {"lower", islower}, {"print", isprint}, {"punct", ispunct},
                       {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit}};
        bool known = false;
        for (const auto &k : classes) {
          if (name == k.name) {
            known = true;
            if (k.test(u)) matched = true;
          }
        }
        if (!known) return std::string_view::npos;
        at = end + 2;
        continue;
      }
    }
    char low = p[at];
    if (low == '\\') {
      if (++at >= p.size()) return std::string_view::npos;
      low = p[at];
    }
    ++at;
    char high = low;
    if (at + 1 < p.size() && p[at] == '-' && p[at + 1] != ']') {
      high = p[at + 1];
      at += 2;
      if (high == '\\') {
        if (at >= p.size()) return std::string_view::npos;
        high = p[at++];
      }
    }
    if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(low) &&
        static_cast<unsigned char>(c) <= static_cast<unsigned char>(high)) {
      matched = true;
    }
  }
  if (at >= p.size()) return std::string_view::npos;
  if (negated) matched = !matched;
  return at + 1;
}

bool match_from(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti) {
  while (pi < p.size()) {
    const char c = p[pi];
    if (c == '*') {
      std::size_t stars = pi;
      while (stars < p.size() && p[stars] == '*') ++stars;
      const bool whole = stars - pi >= 2 && (pi == 0 || p[pi - 1] == '/') &&
                         (stars == p.size() || p[stars] == '/');
      if (whole) {
        if (stars == p.size()) return true; // "/**" at the end: everything below
        // "**/": no folder, or any number of whole folders.
        if (match_from(p, stars + 1, t, ti)) return true;
        for (std::size_t k = ti; k < t.size(); ++k) {
          if (t[k] == '/' && match_from(p, stars + 1, t, k + 1)) return true;
        }
        return false;
      }
      for (std::size_t k = ti;; ++k) {
        if (match_from(p, stars, t, k)) return true;
        if (k >= t.size() || t[k] == '/') return false;
      }
    }
    if (ti >= t.size()) return false;
    if (c == '?') {
      if (t[ti] == '/') return false;
      ++pi;
      ++ti;
      continue;
    }
    if (c == '[') {
      bool matched = false;
      const std::size_t next = match_class(p, pi + 1, t[ti], matched);
      if (next == std::string_view::npos) return false;
      if (!matched || t[ti] == '/') return false;
      pi = next;
      ++ti;
      continue;
    }
    char literal = c;
    if (c == '\\') {
      if (pi + 1 >= p.size()) return false;
      literal = p[++pi];
    }
    if (t[ti] != literal) return false;
    ++pi;
    ++ti;
  }
  return ti == t.size();
}

// Every "[" opens a class that closes, and no "\" stands last.
bool well_formed(std::string_view p) {
  for (std::size_t at = 0; at < p.size(); ++at) {
    if (p[at] == '\\') {
      if (++at >= p.size()) return false;
    } else if (p[at] == '[') {
      bool matched = false;
      const std::size_t next = match_class(p, at + 1, 'a', matched);
      if (next == std::string_view::npos) return false;
      at = next - 1;
    }
  }
  return true;
}

} // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
  return match_from(pattern, 0, text, 0);
}

bool Gitignore::add(std::string_view line) {
  if (line.empty() || line.front() == '#') return false;
  // Trailing spaces go unless the last is escaped.
  while (!line.empty() && line.back() == ' ') {
    std::size_t slashes = 0;
    for (std::size_t at = line.size() - 1; at > 0 && line[at - 1] == '\\'; --at) ++slashes;
    if (slashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  Pattern pattern;
  if (!line.empty() && line.front() == '!') {
    pattern.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    std::size_t slashes = 0;
    for (std::size_t at = line.size() - 1; at > 0 && line[at - 1] == '\\'; --at) ++slashes;
    if (slashes % 2 == 0) {
      pattern.folder_only = true;
      line.remove_suffix(1);
    }
  }
  if (line.empty() || !well_formed(line)) return false;
  pattern.anchored = line.find('/') != std::string_view::npos;
  if (line.front() == '/') line.remove_prefix(1);
  if (line.empty()) return false;
  pattern.glob = std::string(line);
  patterns_.push_back(std::move(pattern));
  return true;
}

void Gitignore::add_text(std::string_view text) {
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    add(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::optional<bool> Gitignore::decide(std::string_view relative, bool folder) const {
  const auto slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->folder_only && !folder) continue;
    if (glob_matches(it->glob, it->anchored ? relative : name)) return !it->negated;
  }
  return std::nullopt;
}

} // namespace terminal_host::folders
