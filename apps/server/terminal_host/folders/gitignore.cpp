#include "apps/server/terminal_host/folders/gitignore.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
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

// The glob runs as a set of states advanced together over the text, one character at a time:
// each character costs at most one step per live state, and there are at most two states per
// pattern position, so no pattern can make the matcher backtrack. A state is a pattern position,
// where a position on a star run stands for "inside the run"; a run of whole folders ("**/") has
// a second state, "inside a folder name", numbered after the positions.
class Positions {
public:
  explicit Positions(std::string_view p) : p_(p), inside_(p.size() + 1) {
    Scratch &s = scratch();
    if (s.seen.size() < 2 * inside_) s.seen.assign(2 * inside_, 0);
    s.live.clear();
    s.next.clear();
  }
  Positions(const Positions &) = delete;
  Positions &operator=(const Positions &) = delete;
  ~Positions() {
    // A pathological pattern's scratch is not kept for the thread's life.
    Scratch &s = scratch();
    if (s.seen.size() > kKeptScratch) s = Scratch{};
  }

  // Whether the whole text matches.
  bool run(std::string_view t) {
    Scratch &s = scratch();
    next_stamp(s);
    if (enter(0, s.live)) return true;
    for (const char c : t) {
      next_stamp(s);
      s.next.clear();
      for (const std::uint32_t state : s.live) {
        if (step(state, c)) return true;
      }
      if (s.next.empty()) return false;
      s.live.swap(s.next);
    }
    for (const std::uint32_t state : s.live) {
      if (state == p_.size()) return true;
    }
    return false;
  }

private:
  static constexpr std::size_t kKeptScratch = 64 * 1024;
  struct Scratch {
    std::vector<std::uint32_t> seen; // the stamp of the step that last entered each state
    std::uint32_t stamp = 0;
    std::vector<std::uint32_t> live;
    std::vector<std::uint32_t> next;
  };
  // Kept per thread: a listing tests many names against the same few patterns.
  static Scratch &scratch() {
    static thread_local Scratch s;
    return s;
  }
  static void next_stamp(Scratch &s) {
    if (++s.stamp == 0) {
      std::fill(s.seen.begin(), s.seen.end(), 0);
      s.stamp = 1;
    }
  }

  std::size_t run_end(std::size_t pi) const {
    while (pi < p_.size() && p_[pi] == '*') ++pi;
    return pi;
  }
  // A run of two or more stars between folder separators (or the ends) stands for whole folders.
  bool whole(std::size_t pi, std::size_t stars) const {
    return stars - pi >= 2 && (pi == 0 || p_[pi - 1] == '/') &&
           (stars == p_.size() || p_[stars] == '/');
  }

  // Adds `state` and the states a star run reaches from it without a character to `into`. True
  // when a "/**" at the end is reached: whatever follows matches.
  bool enter(std::size_t state, std::vector<std::uint32_t> &into) {
    Scratch &s = scratch();
    while (true) {
      if (s.seen[state] == s.stamp) return false;
      s.seen[state] = s.stamp;
      into.push_back(static_cast<std::uint32_t>(state));
      if (state >= p_.size() || p_[state] != '*') return false;
      const std::size_t stars = run_end(state);
      if (whole(state, stars)) {
        if (stars == p_.size()) return true;
        state = stars + 1; // "**/" standing for no folder at all
      } else {
        state = stars;
      }
    }
  }

  // Moves `state` over `c`; true when that reaches a match of whatever follows.
  bool step(std::size_t state, char c) {
    Scratch &s = scratch();
    if (state >= inside_) {
      // Inside a folder name of a "**/" run: a "/" ends the folder.
      const std::size_t run = state - inside_;
      return enter(c == '/' ? run : state, s.next);
    }
    if (state >= p_.size()) return false;
    const char at = p_[state];
    if (at == '*') {
      const std::size_t stars = run_end(state);
      if (whole(state, stars)) return enter(c == '/' ? state : state + inside_, s.next);
      return c != '/' && enter(state, s.next);
    }
    if (at == '?') return c != '/' && enter(state + 1, s.next);
    if (at == '[') {
      bool matched = false;
      const std::size_t after = match_class(p_, state + 1, c, matched);
      if (after == std::string_view::npos || !matched || c == '/') return false;
      return enter(after, s.next);
    }
    std::size_t literal = state;
    if (at == '\\') {
      if (state + 1 >= p_.size()) return false;
      literal = state + 1;
    }
    return p_[literal] == c && enter(literal + 1, s.next);
  }

  std::string_view p_;
  // The number of pattern positions (the end included): states from here on are "inside a
  // folder name" of the "**/" run at (state - inside_).
  std::size_t inside_;
};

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

// The glob with every run of stars cut to two at most (two or more stand for the same) and a
// "**" folder run that follows another dropped ("**/**/" is "**/"): the same matches, and states
// that no longer grow with such runs.
std::string normalized(std::string_view p) {
  std::string stars;
  stars.reserve(p.size());
  int run = 0;
  for (std::size_t at = 0; at < p.size(); ++at) {
    if (p[at] == '\\') {
      stars.push_back(p[at]);
      if (at + 1 < p.size()) stars.push_back(p[++at]);
      run = 0;
    } else if (p[at] == '*') {
      if (run++ < 2) stars.push_back('*');
    } else {
      stars.push_back(p[at]);
      run = 0;
    }
  }
  std::string out;
  out.reserve(stars.size());
  std::string_view rest = stars;
  bool after_folders = false; // the last segment kept is a "**" folder run
  for (bool first = true;; first = false) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    const bool folders = segment == "**";
    if (!(folders && after_folders)) {
      if (!first) out.push_back('/');
      out.append(segment);
    }
    after_folders = folders;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// What matching knows of a normalized glob before it runs one: the fewest characters a match
// takes, the literal text every match starts and ends with, and whether the glob is a literal
// (`text` unescaped) or a star and then a literal ending (`text` the ending).
struct Shape {
  std::uint32_t shortest = 0;
  std::string head;
  std::string tail;
  std::string text;
  bool literal = false;
  bool ending = false;
};

Shape shape_of(std::string_view p) {
  Shape shape;
  std::size_t specials = 0;
  bool starts_with_stars = false;
  const auto literal = [&](char c) {
    ++shape.shortest;
    if (specials == 0) shape.head.push_back(c);
    shape.tail.push_back(c);
  };
  const auto special = [&] {
    ++specials;
    shape.tail.clear();
  };
  for (std::size_t at = 0; at < p.size();) {
    const char c = p[at];
    if (c == '\\') {
      literal(p[at + 1]); // well formed: an escape is never last
      at += 2;
    } else if (c == '*') {
      std::size_t end = at;
      while (end < p.size() && p[end] == '*') ++end;
      const bool whole =
          end - at >= 2 && (at == 0 || p[at - 1] == '/') && (end == p.size() || p[end] == '/');
      if (at == 0 && !whole) starts_with_stars = true;
      special();
      // The "/" after a run of whole folders may match nothing.
      at = whole && end < p.size() ? end + 1 : end;
    } else if (c == '?') {
      special();
      ++shape.shortest;
      ++at;
    } else if (c == '[') {
      bool matched = false;
      special();
      ++shape.shortest;
      at = match_class(p, at + 1, 'a', matched); // well formed: the class closes
    } else {
      literal(c);
      ++at;
    }
  }
  shape.literal = specials == 0;
  shape.ending = specials == 1 && starts_with_stars;
  if (shape.literal) shape.text = shape.head;
  if (shape.ending) shape.text = shape.tail;
  return shape;
}

} // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
  const std::string glob = normalized(pattern);
  return Positions(glob).run(text);
}

void Gitignore::note(Keyed &keyed, std::string key, std::int64_t number, bool folder_only) {
  Latest &latest = keyed[std::move(key)];
  latest.any = number;
  if (!folder_only) latest.files = number;
}

std::int64_t Gitignore::latest(const Keyed &keyed, std::string_view key, bool folder) {
  const auto it = keyed.find(key);
  if (it == keyed.end()) return -1;
  return folder ? it->second.any : it->second.files;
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

  std::string glob = normalized(line);
  Shape shape = shape_of(glob);
  const auto number = static_cast<std::int64_t>(patterns_.size());
  if (shape.literal) {
    note(pattern.anchored ? paths_ : names_, std::move(shape.text), number, pattern.folder_only);
  } else if (shape.ending && !pattern.anchored) {
    const std::size_t length = shape.text.size();
    if (ending_lengths_.size() <= length) ending_lengths_.resize(length + 1, false);
    ending_lengths_[length] = true;
    note(endings_, std::move(shape.text), number, pattern.folder_only);
  } else {
    patterns_.push_back(pattern);
    globs_.push_back(Glob{static_cast<std::uint32_t>(number), shape.shortest, std::move(glob),
                          std::move(shape.head), std::move(shape.tail)});
    const auto [place, fresh] = glob_places_.try_emplace(glob_key(globs_.back()), globs_.size() - 1);
    if (!fresh) {
      globs_[place->second].live = false;
      place->second = globs_.size() - 1;
      if (++dead_globs_ > globs_.size() / 2) compact();
    }
    return true;
  }
  patterns_.push_back(pattern);
  return true;
}

std::string Gitignore::glob_key(const Glob &glob) const {
  const Pattern &pattern = patterns_[glob.pattern];
  std::string key = glob.glob;
  key.push_back(pattern.anchored ? 'a' : '-');
  key.push_back(pattern.folder_only ? 'f' : '-');
  return key;
}

void Gitignore::compact() {
  std::erase_if(globs_, [](const Glob &glob) { return !glob.live; });
  for (std::size_t at = 0; at < globs_.size(); ++at) glob_places_[glob_key(globs_[at])] = at;
  dead_globs_ = 0;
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
  // The last pattern that matches decides: the latest found by lookup, unless a later glob
  // matches too.
  std::int64_t last = std::max(latest(names_, name, folder), latest(paths_, relative, folder));
  const std::size_t lengths = std::min(ending_lengths_.size(), name.size() + 1);
  for (std::size_t length = 0; length < lengths; ++length) {
    if (ending_lengths_[length]) {
      last = std::max(last, latest(endings_, name.substr(name.size() - length), folder));
    }
  }
  for (auto it = globs_.rbegin(); it != globs_.rend() && it->pattern > last; ++it) {
    const Pattern &pattern = patterns_[it->pattern];
    if (!it->live || (pattern.folder_only && !folder)) continue;
    const std::string_view text = pattern.anchored ? relative : name;
    if (text.size() < it->shortest || !text.starts_with(it->head) || !text.ends_with(it->tail)) {
      continue;
    }
    if (Positions(it->glob).run(text)) {
      last = it->pattern;
      break;
    }
  }
  if (last < 0) return std::nullopt;
  return !patterns_[static_cast<std::size_t>(last)].negated;
}

} // namespace terminal_host::folders
