/*
 * Parses what is typed into a finder and matches it against paths and entry names. A query becomes
 * a path split at its last slash, a list of words, a name or nothing; match_words then tests words
 * against a whole path, and match_segment tests a partial name against one entry. Text is walked
 * by code point, while the ranges returned are byte offsets, which hold for the original because
 * lowering never changes a length.
 */
#include "core/folders/query.h"

#include <utf8proc.h>

#include <algorithm>

#include "core/host/unicode_space.h"
#include "core/text/controls.h"

namespace core::folders {
namespace {

constexpr std::size_t kFullPathMost = 4096;

// The code point at `at` and its byte length; a byte that does not start a valid sequence reads
// as U+FFFD (neither blank nor control), length 1.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  utf8proc_int32_t c = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(text.data() + at),
                                  static_cast<utf8proc_ssize_t>(text.size() - at), &c);
  // A length of at least 1 keeps the loops that advance by it moving over malformed bytes.
  if (n <= 0) return {U'\uFFFD', 1};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(n)};
}

std::string_view trim_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto [c, n] = code_point_at(text, at);
    if (!host::is_unicode_space(c)) break;
    at += n;
  }
  return text.substr(at);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    // Bytes of multi-byte characters lie outside A to Z and pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

FolderQuery::Path split_path(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  // "/srv/ww" gives the folder "/srv/" and the partial "ww". Without a slash, npos + 1 wraps to 0,
  // so the folder is empty and the whole text is the partial.
  return {std::string(text.substr(0, slash + 1)), std::string(text.substr(slash + 1))};
}

} // namespace

FolderQuery FolderQuery::parse(std::string_view text) {
  // Only leading blanks go here; trailing ones may belong to the partial name.
  text = trim_start(text);
  if (text.starts_with('/')) return {split_path(text)};
  auto list = words(text);
  if (list.empty()) return {Empty{}};
  return {Words{std::move(list)}};
}

FolderQuery FolderQuery::parse_within(std::string_view text) {
  text = trim_start(text);
  // The slash is part of each start, so a lone "~" or ".." is taken as a name.
  for (std::string_view start : {"/", "~/", "./", "../"}) {
    if (text.starts_with(start)) return {split_path(text)};
  }
  if (auto name = host::trim_unicode_space(text); !name.empty()) return {Name{std::string(name)}};
  return {Path{}};
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  auto cut = [&](std::size_t end) {
    // Empty pieces are dropped, so "a//b" gives two words.
    if (end > start) out.push_back(ascii_lower(text.substr(start, end - start)));
  };
  for (std::size_t at = 0; at < text.size();) {
    auto [c, n] = code_point_at(text, at);
    if (c == '/' || host::is_unicode_space(c)) {
      cut(at);
      start = at + n;
    }
    at += n;
  }
  cut(text.size());
  return out;
}

// Walks the path's segments from the right and places the last unplaced word first. For "srv" and
// "www" in "/srv/www/", the trailing slash is dropped, "www" is found at 5 to 8, then "srv" at 1
// to 4 in the next segment, and the reversed list gives both in path order. Taking the rightmost
// place each time leaves the most room for the words still to come.
std::optional<std::vector<Range>> match_words(const std::vector<std::string> &words,
                                              std::string_view path) {
  if (words.empty()) return std::nullopt;
  const std::string lower = ascii_lower(path);
  const std::string_view view(lower);
  std::size_t end = view.size();
  while (end > 0 && view[end - 1] == '/') --end;

  std::vector<Range> found; // right to left
  std::size_t unplaced = words.size();
  bool own = true;
  while (true) {
    // With `end` at 0, end - 1 would wrap and search the whole path.
    const std::size_t slash = end == 0 ? std::string_view::npos : view.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::size_t entered = unplaced;
    std::size_t limit = end;
    while (unplaced > 0) {
      const std::string &word = words[unplaced - 1];
      const std::size_t at = view.substr(start, limit - start).rfind(word);
      if (at == std::string_view::npos) break;
      found.push_back({start + at, start + at + word.size()});
      // The next word must end before this one starts, so words keep their order and never
      // overlap: "a" typed twice does not match "/a".
      limit = start + at;
      --unplaced;
    }
    // Applies to the first segment tried, the folder's own name; later segments may take no word.
    if (own && unplaced == entered) return std::nullopt;
    if (unplaced == 0) {
      std::reverse(found.begin(), found.end());
      return found;
    }
    if (start == 0) return std::nullopt;
    // Steps over the slash, so the next segment ends just before it.
    end = start - 1;
    own = false;
  }
}

std::optional<SegmentMatch> match_segment(std::string_view partial, std::string_view name) {
  if (name.starts_with('.') && !partial.starts_with('.')) return std::nullopt;
  // Nothing typed yet: the entry matches with nothing to highlight.
  if (partial.empty()) return SegmentMatch{Closeness::Prefix, {}};
  const std::string p = ascii_lower(partial);
  const std::string n = ascii_lower(name);
  // The first occurrence is taken, so a match at the start wins over a later one: "ww" in "www" is
  // Prefix, not Contains.
  if (const std::size_t s = n.find(p); s != std::string::npos) {
    const Closeness closeness = s > 0                       ? Closeness::Contains
                                : p.size() == n.size() ? Closeness::Exact
                                                            : Closeness::Prefix;
    return SegmentMatch{closeness, {{s, s + p.size()}}};
  }
  // Last resort: the partial's characters in order, with gaps allowed. "dcs" in "docs" gives 0 to
  // 1 and 2 to 4, as the adjoining "c" and "s" share a range.
  SegmentMatch scattered{Closeness::Scattered, {}};
  std::size_t from = 0;
  for (std::size_t at = 0; at < p.size();) {
    // Whole characters are sought, so a range never covers just part of a multi-byte one.
    const std::size_t length = code_point_at(p, at).second;
    const std::size_t hit = n.find(std::string_view(p).substr(at, length), from);
    if (hit == std::string::npos) return std::nullopt;
    if (!scattered.ranges.empty() && scattered.ranges.back().end == hit) {
      scattered.ranges.back().end = hit + length;
    } else {
      scattered.ranges.push_back({hit, hit + length});
    }
    // Searching on from behind the hit keeps the order and stops one character from serving twice.
    from = hit + length;
    at += length;
  }
  return scattered;
}

std::string_view folder_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool valid_full_path(std::string_view path) {
  // Emptiness is tested before front(), which needs at least one byte.
  if (path.empty() || path.size() > kFullPathMost || path.front() != '/') return false;
  // Control characters only: a name that is not UTF-8 is still a path.
  for (std::size_t at = 0; at < path.size();) {
    auto [c, n] = code_point_at(path, at);
    if (core::is_control(c)) return false;
    at += n;
  }
  return true;
}

} // namespace core::folders
