/*
 * Scores paths against a typed query and puts the matches in order. PathScorer::make cuts the
 * query into atoms once; rank then decodes one path, gives each character a bonus for its place
 * and scores the atoms over folded copies that view builds on demand. Those buffers are reused
 * from path to path, so a scorer handles one path at a time and rank has to refresh them before
 * scoring. matching runs one scorer over a range of candidates, and best cuts the result down and
 * sorts it with before.
 */
#include "core/fuzzy/path_scorer.h"

#include <utf8proc.h>

#include <algorithm>
#include <limits>

#include "core/host/unicode_space.h"

namespace core::fuzzy {
namespace {

constexpr std::int32_t kMatch = 16;
constexpr std::int32_t kGapStart = 3;
constexpr std::int32_t kGapExtend = 1;
constexpr std::int32_t kConsecutive = 4;
constexpr std::int32_t kSegmentStart = 10; // after "/", the path's own delimiter
constexpr std::int32_t kBoundary = 8;      // after "-", "_", ".", a blank
constexpr std::int32_t kCamel = 7;         // a lower-to-upper step, a letter-to-digit step
// Marks a cell no alignment reaches. Half the minimum leaves room to subtract gap costs without
// signed overflow.
constexpr std::int32_t kNone = std::numeric_limits<std::int32_t>::min() / 2;

// Keeps the first code point of the decomposition: "é" becomes "e" plus a combining accent, and
// "e" stays. One character in gives one out, as in lower, so positions in a folded copy still fit
// bonus_ and the place of the last "/".
char32_t fold_accent(char32_t c) {
  if (c < 0x80) return c;
  utf8proc_int32_t out[8];
  int last = 0;
  const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), out, 8,
                                         UTF8PROC_DECOMPOSE, &last);
  return n >= 1 ? static_cast<char32_t>(out[0]) : c;
}

char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

bool is_upper(char32_t c) { return lower(c) != c; }
bool is_accented(char32_t c) { return fold_accent(c) != c; }

void decode(std::string_view text, std::u32string &out, bool &ascii) {
  out.clear();
  ascii = true;
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      out.push_back(byte);
      ++at;
      continue;
    }
    ascii = false;
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(text.data() + at),
                                    static_cast<utf8proc_ssize_t>(text.size() - at), &c);
    // A byte that is not valid UTF-8 becomes one U+FFFD and moves on by one, so the loop always
    // advances.
    out.push_back(n > 0 ? static_cast<char32_t>(c) : U'\uFFFD');
    at += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
}

PathScorer::Atom atom_of(std::string_view word) {
  PathScorer::Atom atom;
  bool ascii = true;
  decode(word, atom.text, ascii);
  // Decided over the whole word: "readme" also finds "README", but the one capital in "Readme"
  // makes all its letters exact.
  atom.fold_case = std::none_of(atom.text.begin(), atom.text.end(), is_upper);
  atom.fold_accents = std::none_of(atom.text.begin(), atom.text.end(), is_accented);
  for (char32_t &c : atom.text) {
    if (atom.fold_case) c = lower(c);
    if (atom.fold_accents) c = fold_accent(c);
  }
  return atom;
}

enum class CharClass { Delimiter, Blank, Lower, Upper, Digit, Other };

CharClass class_of(char32_t c) {
  if (c == '/') return CharClass::Delimiter;
  if (c == ' ' || c == '-' || c == '_' || c == '.' || c == '\t') return CharClass::Blank;
  if (c >= 'a' && c <= 'z') return CharClass::Lower;
  if (c >= 'A' && c <= 'Z') return CharClass::Upper;
  if (c >= '0' && c <= '9') return CharClass::Digit;
  // A non-ASCII character without a lower-case mapping, such as a CJK one, counts as Lower, so
  // neighbours of that kind earn no bonus.
  if (c >= 0x80) return is_upper(c) ? CharClass::Upper : CharClass::Lower;
  return CharClass::Other;
}

// The order of the tests decides. After "/" even a "." earns kSegmentStart, elsewhere separators
// earn nothing, and a digit after "-" gets kBoundary, not kCamel. In "src/fooBar2" the "s" and "f"
// get 10, "B" and "2" get 7, the rest 0.
std::int32_t bonus_between(CharClass before, CharClass here) {
  if (before == CharClass::Delimiter) return kSegmentStart;
  if (here == CharClass::Delimiter || here == CharClass::Blank) return 0;
  if (before == CharClass::Blank || before == CharClass::Other) return kBoundary;
  if ((before == CharClass::Lower && here == CharClass::Upper) ||
      (before != CharClass::Digit && here == CharClass::Digit)) {
    return kCamel;
  }
  return 0;
}

} // namespace

bool before(const Match &a, const Match &b) {
  const Rank &x = a.first, &y = b.first;
  if (x.name.has_value() != y.name.has_value()) return x.name.has_value();
  // Both names are present or both absent by now, so unequal means both can be dereferenced.
  if (x.name != y.name) return *x.name > *y.name;
  if (x.score != y.score) return x.score > y.score;
  if (x.hidden != y.hidden) return !x.hidden;
  if (x.depth != y.depth) return x.depth < y.depth;
  if (x.length != y.length) return x.length < y.length;
  // List positions break the last tie, which makes the order independent of std::sort not being
  // stable.
  return a.second < b.second;
}

std::optional<PathScorer> PathScorer::make(std::string_view query) {
  PathScorer scorer;
  std::string_view last_word;
  std::size_t start = 0;
  // Blanks in a row, or at either end, give an empty range and add no atom.
  auto cut = [&](std::size_t end) {
    if (end > start) {
      last_word = query.substr(start, end - start);
      scorer.atoms_.push_back(atom_of(last_word));
    }
  };
  for (std::size_t at = 0; at < query.size();) {
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(query.data() + at),
                                    static_cast<utf8proc_ssize_t>(query.size() - at), &c);
    const std::size_t length = n > 0 ? static_cast<std::size_t>(n) : 1;
    if (n > 0 && host::is_unicode_space(static_cast<char32_t>(c))) {
      cut(at);
      start = at + length;
    }
    at += length;
  }
  cut(query.size());
  if (scorer.atoms_.empty()) return std::nullopt;
  const std::size_t slash = last_word.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? last_word : last_word.substr(slash + 1);
  // The name is judged by its own letters: for "Src/main" the word is matched with exact case, but
  // "main" ignores case. A query ending in "/" leaves no name, so no path gets a name score.
  if (!name.empty()) scorer.name_ = atom_of(name);
  return scorer;
}

// The slots are 0 for both folds, 1 for case only and 2 for accents only, each filled at most once
// per path. Pure ASCII text has no accents to fold, so it can be returned as it is when case is
// exact.
const std::u32string &PathScorer::view(bool fold_case, bool fold_accents) {
  if (!fold_case && (!fold_accents || ascii_)) return chars_;
  const int which = fold_case ? (fold_accents ? 0 : 1) : 2;
  std::u32string &out = folded_[which];
  if (!folded_ready_[which]) {
    out = chars_;
    for (char32_t &c : out) {
      if (fold_case) c = lower(c);
      if (fold_accents && !ascii_) c = fold_accent(c);
    }
    folded_ready_[which] = true;
  }
  return out;
}

// The best alignment of the atom as a subsequence: each character scores kMatch plus the bonus of
// its place (doubled for the atom's first character); a character right after the previous one
// earns at least kConsecutive; a gap costs kGapStart plus kGapExtend per further character.
std::optional<std::uint32_t> PathScorer::score_atom(const Atom &atom) {
  const std::u32string &text = view(atom.fold_case, atom.fold_accents);
  const std::size_t n = text.size(), m = atom.text.size();
  // A quick subsequence test first: most paths fail it.
  if (m == 0) return std::nullopt;
  // Also finds the earliest place of the atom's first character; no alignment can start before it,
  // so the rows below begin there.
  std::size_t first = n, placed = 0;
  for (std::size_t i = 0; i < n && placed < m; ++i) {
    if (text[i] != atom.text[placed]) continue;
    if (placed++ == 0) first = i;
  }
  if (placed < m) return std::nullopt;

  // row_[i] holds the best score with the current atom character placed at i. For "ab", the path
  // "ab" gives 16 + 20 = 36 for "a", then 36 + 4 + 16 = 56. In "a/b" the gap costs 3 but "b" opens
  // a segment: 36 - 3 + 10 + 16 = 59.
  row_.assign(n, kNone);
  next_.assign(n, kNone);
  for (std::size_t i = first; i < n; ++i) {
    if (text[i] == atom.text[0]) row_[i] = kMatch + 2 * bonus_[i];
  }
  for (std::size_t j = 1; j < m; ++j) {
    std::int32_t running = kNone; // the best earlier cell less its gap so far
    std::fill(next_.begin(), next_.end(), kNone);
    for (std::size_t i = first + j; i < n; ++i) {
      // The cell two back is the nearest one that leaves a gap; the cell directly before is
      // handled as a run below. Keeping a running best avoids scanning all earlier cells for each
      // position.
      if (i >= 2 && row_[i - 2] > kNone) running = std::max(running, row_[i - 2] - kGapStart);
      if (text[i] == atom.text[j]) {
        std::int32_t best = kNone;
        if (row_[i - 1] > kNone) best = row_[i - 1] + std::max(kConsecutive, bonus_[i]);
        if (running > kNone) best = std::max(best, running + bonus_[i]);
        if (best > kNone) next_[i] = best + kMatch;
      }
      // Lowered after the cell is scored, so a gap of one character costs kGapStart alone and a
      // gap of two costs 4.
      if (running > kNone) running -= kGapExtend;
    }
    std::swap(row_, next_);
  }
  const std::int32_t top = *std::max_element(row_.begin(), row_.end());
  if (top <= kNone) return std::nullopt;
  // Long gaps can push the total below zero, which would turn into a huge unsigned score; a match
  // counts at least 1.
  return static_cast<std::uint32_t>(std::max(top, 1));
}

// The name as a plain substring of the last segment: longer names and occurrences at a segment
// start score more; the earliest best occurrence counts.
std::optional<std::uint16_t> PathScorer::score_name(const Atom &atom, std::size_t name_start) {
  const std::u32string &text = view(atom.fold_case, atom.fold_accents);
  const std::u32string_view segment = std::u32string_view(text).substr(name_start);
  std::int32_t best = -1;
  // Searching on from at + 1 also finds occurrences that overlap.
  for (std::size_t at = segment.find(atom.text); at != std::u32string_view::npos;
       at = segment.find(atom.text, at + 1)) {
    // For "main" in "src/main.cpp": 4 * 20 + 2 * 10 = 100, plus 8 because "." follows, so 108. In
    // "domain.cpp" it starts mid-word and gets 80 + 8 = 88.
    std::int32_t score = static_cast<std::int32_t>(atom.text.size()) * (kMatch + kConsecutive) +
                         2 * bonus_[name_start + at];
    if (at + atom.text.size() == segment.size() || segment[at + atom.text.size()] == '.') {
      score += kBoundary; // the whole name, or the name before its extension
    }
    best = std::max(best, score);
  }
  if (best < 0) return std::nullopt;
  return static_cast<std::uint16_t>(std::min<std::int32_t>(best, 65535));
}

std::optional<Rank> PathScorer::rank(std::string_view path) {
  decode(path, chars_, ascii_);
  // Without this, view would hand out the folded text of the previous path.
  folded_ready_[0] = folded_ready_[1] = folded_ready_[2] = false;
  bonus_.resize(chars_.size());
  CharClass before = CharClass::Delimiter; // the path's start is a segment start
  for (std::size_t i = 0; i < chars_.size(); ++i) {
    // Classes come from the unfolded characters, since folding would erase the lower-to-upper
    // steps.
    const CharClass here = class_of(chars_[i]);
    bonus_[i] = bonus_between(before, here);
    before = here;
  }
  Rank rank;
  std::uint64_t total = 0;
  // Each word must match, but they are scored apart, so two words may use the same characters and
  // their order does not matter.
  for (const auto &atom : atoms_) {
    auto score = score_atom(atom);
    if (!score) return std::nullopt;
    total += *score;
  }
  rank.score = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
  if (name_) {
    const std::size_t slash = chars_.rfind(U'/');
    // A missing name does not reject the path; it only ranks after those that have one. The start
    // is counted in characters, not bytes, to fit the decoded text.
    rank.name = score_name(*name_, slash == std::u32string::npos ? 0 : slash + 1);
  }
  rank.length = static_cast<std::uint32_t>(std::min<std::size_t>(path.size(), UINT32_MAX));
  rank.depth = static_cast<std::uint16_t>(
      std::min<std::size_t>(std::count(path.begin(), path.end(), '/'), UINT16_MAX));
  rank.hidden = path.starts_with('.') || path.find("/.") != std::string_view::npos;
  return rank;
}

// The scorer is local to the call, so separate ranges can be worked on by separate threads if
// path_at allows it. The range is not checked against the list or subset, and a query without
// words matches nothing.
std::vector<Match> matching(std::string_view query,
                            const std::function<std::string_view(std::uint32_t)> &path_at,
                            const std::vector<std::uint32_t> *subset, std::size_t begin,
                            std::size_t end) {
  std::vector<Match> out;
  auto scorer = PathScorer::make(query);
  if (!scorer) return out;
  for (std::size_t i = begin; i < end; ++i) {
    const auto index = subset ? (*subset)[i] : static_cast<std::uint32_t>(i);
    if (auto rank = scorer->rank(path_at(index))) out.emplace_back(*rank, index);
  }
  return out;
}

bool best(std::vector<Match> &matches, std::size_t n) {
  const bool dropped = matches.size() > n;
  if (dropped) {
    // Moves the best n to the front without ordering them, so only those n need the full sort. The
    // guard keeps the middle iterator from passing the end when n exceeds the size.
    std::nth_element(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(n),
                     matches.end(), before);
    matches.resize(n);
  }
  std::sort(matches.begin(), matches.end(), before);
  return dropped;
}

} // namespace core::fuzzy
