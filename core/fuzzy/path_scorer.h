#pragma once
// Fuzzy ranking of relative paths against a typed query. Each white-space separated word is one
// fuzzy atom: its characters must appear in order in the path; runs of consecutive characters
// and characters at the start of a segment (after "/", or after "-", "_", ".", a blank, a digit
// run or a lower-to-upper step) score more, gaps cost. Smart case: a word with an upper-case
// letter matches case exactly, others ignore case. Smart accents: a word with accented letters
// matches them exactly, others match "é" with "e". The part of the last word after its last "/"
// is also looked for as a plain substring of the path's last segment: a path whose own name
// holds the typed name ranks first.
//
// Each scorer owns its working memory; build one per thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::fuzzy {

struct Rank {
  std::optional<std::uint16_t> name; // the name atom's score in the last segment
  std::uint32_t score = 0;           // the sum of the word scores
  std::uint32_t length = 0;          // bytes of the path
  std::uint16_t depth = 0;           // "/" in the path
  bool hidden = false;               // begins with "." or holds "/."
};

// A matching path and its position in the list.
using Match = std::pair<Rank, std::uint32_t>;

// Whether `a` ranks before `b`: a name match first, then the higher name score, the higher score,
// not hidden, shallower, shorter, earlier in the list.
bool before(const Match &a, const Match &b);

class PathScorer {
public:
  // None for a query without any word.
  static std::optional<PathScorer> make(std::string_view query);
  std::optional<Rank> rank(std::string_view path);

  struct Atom {
    std::u32string text; // folded as the atom's own rules say
    bool fold_case = true;
    bool fold_accents = true;
  };

private:
  PathScorer() = default;
  std::optional<std::uint32_t> score_atom(const Atom &atom);
  std::optional<std::uint16_t> score_name(const Atom &atom, std::size_t name_start);
  const std::u32string &view(bool fold_case, bool fold_accents);

  std::vector<Atom> atoms_;
  std::optional<Atom> name_;
  // Working memory: the candidate decoded, its folded forms, bonuses and the score rows.
  std::u32string chars_, folded_[3];
  bool folded_ready_[3] = {};
  std::vector<std::int32_t> bonus_, row_, next_;
  bool ascii_ = true;
};

// The matching candidates of positions [begin, end): a candidate is `path_at(i)`, or with a
// subset `path_at(subset[i])`; each kept with its list position, in candidate order.
std::vector<Match> matching(std::string_view query,
                            const std::function<std::string_view(std::uint32_t)> &path_at,
                            const std::vector<std::uint32_t> *subset, std::size_t begin,
                            std::size_t end);

// Keeps the best `n`, best first; whether any was dropped.
bool best(std::vector<Match> &matches, std::size_t n);

} // namespace core::fuzzy
