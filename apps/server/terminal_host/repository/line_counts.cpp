#include "apps/server/terminal_host/repository/line_counts.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace terminal_host::repository {
namespace {

using Line = std::uint32_t; // an interned line: equal texts, equal numbers
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// A line found more often than this on the old side is no anchor; when every common line is
// that frequent, the range is compared by shortest edit instead.
constexpr std::uint32_t kMaxOccurrences = 64;
// Work allowed to the shortest-edit comparison of one range before it gives up and counts the
// range as wholly changed.
constexpr std::uint64_t kEditBudget = 50'000'000;

void split(std::string_view text, std::unordered_map<std::string_view, Line> &ids,
           std::vector<Line> &out) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::size_t len = newline == std::string_view::npos ? text.size() : newline + 1;
    const auto [it, fresh] = ids.try_emplace(text.substr(0, len), static_cast<Line>(ids.size()));
    out.push_back(it->second);
    text.remove_prefix(len);
  }
}

struct Range {
  std::uint32_t a0, a1, b0, b1; // half-open ranges of the old (a) and new (b) lines
};

class Histogram {
public:
  Histogram(const std::vector<Line> &a, const std::vector<Line> &b, std::size_t distinct)
      : a_(a), b_(b), records_(distinct) {}

  // Lines matched between the two sides.
  std::uint64_t matched() {
    std::uint64_t total = 0;
    std::vector<Range> work{{0, static_cast<std::uint32_t>(a_.size()), 0,
                             static_cast<std::uint32_t>(b_.size())}};
    while (!work.empty()) {
      const Range r = work.back();
      work.pop_back();
      if (r.a0 == r.a1 || r.b0 == r.b1) continue;
      total += split_at_anchor(r, work);
    }
    return total;
  }

private:
  struct Record {
    std::uint32_t count = 0;
    std::uint32_t first = kNone; // the first occurrence in the range
    std::uint32_t stamp = 0;     // the range the record belongs to
  };

  std::uint32_t occurrences(std::uint32_t a) const { return records_[a_[a]].count; }

  // Finds the longest common region around the rarest common line of the range, queues the
  // ranges before and after it, and gives its length.
  std::uint64_t split_at_anchor(const Range &r, std::vector<Range> &work) {
    ++stamp_;
    next_.assign(r.a1 - r.a0, kNone);
    for (std::uint32_t a = r.a1; a-- > r.a0;) {
      Record &rec = records_[a_[a]];
      if (rec.stamp != stamp_) rec = Record{0, kNone, stamp_};
      next_[a - r.a0] = rec.first;
      rec.first = a;
      ++rec.count;
    }

    bool common = false;
    bool found = false;
    std::uint32_t best_count = kMaxOccurrences + 1;
    Range best{0, 0, 0, 0}; // inclusive ends while searching
    for (std::uint32_t b = r.b0; b < r.b1;) {
      std::uint32_t b_next = b + 1;
      const Record &rec = records_[b_[b]];
      if (rec.stamp == stamp_ && rec.count > 0) {
        common = true;
        if (rec.count <= best_count) {
          for (std::uint32_t as = rec.first; as != kNone;) {
            const std::uint32_t np = next_[as - r.a0];
            std::uint32_t bs = b, ae = as, be = b, rc = rec.count;
            while (r.a0 < as && r.b0 < bs && a_[as - 1] == b_[bs - 1]) {
              --as, --bs;
              if (rc > 1) rc = std::min(rc, occurrences(as));
            }
            while (ae + 1 < r.a1 && be + 1 < r.b1 && a_[ae + 1] == b_[be + 1]) {
              ++ae, ++be;
              if (rc > 1) rc = std::min(rc, occurrences(ae));
            }
            if (b_next <= be) b_next = be + 1;
            if ((found ? best.a1 - best.a0 : 0) < ae - as || rc < best_count) {
              best = Range{as, ae, bs, be};
              best_count = rc;
              found = true;
            }
            std::uint32_t following = np;
            while (following != kNone && following <= ae) following = next_[following - r.a0];
            as = following;
          }
        }
      }
      b = b_next;
    }
    if (common && best_count > kMaxOccurrences) return shortest_edit_matches(r);
    if (!found) return 0;
    work.push_back(Range{r.a0, best.a0, r.b0, best.b0});
    work.push_back(Range{best.a1 + 1, r.a1, best.b1 + 1, r.b1});
    return best.a1 - best.a0 + 1;
  }

  // Lines matched by a shortest edit script of the range (greedy forward search).
  std::uint64_t shortest_edit_matches(Range r) const {
    std::uint64_t same = 0;
    while (r.a0 < r.a1 && r.b0 < r.b1 && a_[r.a0] == b_[r.b0]) ++r.a0, ++r.b0, ++same;
    while (r.a0 < r.a1 && r.b0 < r.b1 && a_[r.a1 - 1] == b_[r.b1 - 1]) --r.a1, --r.b1, ++same;
    const std::int64_t n = r.a1 - r.a0, m = r.b1 - r.b0;
    if (n == 0 || m == 0) return same;
    const std::int64_t most = n + m;
    std::vector<std::int64_t> v(2 * most + 3, 0);
    const auto at = [&](std::int64_t k) -> std::int64_t & { return v[k + most + 1]; };
    std::uint64_t work = 0;
    for (std::int64_t d = 0; d <= most; ++d) {
      for (std::int64_t k = -d; k <= d; k += 2) {
        std::int64_t x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
        std::int64_t y = x - k;
        while (x < n && y < m && a_[r.a0 + x] == b_[r.b0 + y]) ++x, ++y;
        at(k) = x;
        if (x >= n && y >= m) return same + static_cast<std::uint64_t>((n + m - d) / 2);
      }
      work += static_cast<std::uint64_t>(d) + 1;
      if (work > kEditBudget) break;
    }
    return same;
  }

  const std::vector<Line> &a_;
  const std::vector<Line> &b_;
  std::vector<Record> records_;
  std::vector<std::uint32_t> next_;
  std::uint32_t stamp_ = 0;
};

std::uint32_t held(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace

LineCounts count_lines(std::string_view old_text, std::string_view new_text) {
  std::unordered_map<std::string_view, Line> ids;
  std::vector<Line> a, b;
  split(old_text, ids, a);
  split(new_text, ids, b);
  const std::uint64_t matched = Histogram(a, b, ids.size()).matched();
  return LineCounts{held(b.size() - matched), held(a.size() - matched)};
}

} // namespace terminal_host::repository
