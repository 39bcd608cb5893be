/*
 * Finds a query in the rows of the active screen and steps a selected match through the results.
 * Emulator::find builds a Query, which settles whether case matters; find_matches joins
 * soft-wrapped rows into one text and notes where each cell begins in it. Query::occurrences
 * returns byte ranges of that text, and spans_of turns them back into rows and columns. The
 * results stay in search_ and are reused while the query and output_generation_ stay the same; a
 * new scan carries the selection over by position. Stepping ends in bring_into_view, which scrolls
 * only when needed.
 */
#include <utf8proc.h>

#include <algorithm>

#include "core/text/fit_text.h"
#include "terminal-engine/emulator.h"
#include "terminal-engine/search.h"
#include "terminal-engine/vt/unicode.h"

namespace terminal_engine {

namespace search {

namespace {

// Lower case per character: ASCII by the ASCII rule, from U+00C0 on by Unicode's mapping.
char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  if (c < 0xC0) return c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

// The text lowered, with the offset in the original of the character each byte came from (and
// of the end, last).
std::string lowered_with_offsets(std::string_view text, std::vector<std::size_t>* offsets) {
  std::string out;
  out.reserve(text.size());
  if (offsets) offsets->reserve(text.size() + 1);
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    std::size_t len = core::decode_utf8(text, at, c);
    const std::size_t before = out.size();
    // A byte that does not decode is copied as it is and counted as one byte long, so the loop
    // moves on and the byte can still be matched.
    if (len == 0) {
      len = 1;
      out.push_back(text[at]);
    } else {
      core::append_utf8(out, lower(c));
    }
    // Lowering can change a character's length, so each output byte records its source. The Kelvin
    // sign (three bytes) followed by "x" lowers to "kx" with offsets 0, 3 and the end entry 4; a
    // hit on "x" at 1 to 2 then maps to 3 to 4.
    if (offsets) offsets->insert(offsets->end(), out.size() - before, at);
    at += len;
  }
  if (offsets) offsets->push_back(text.size());
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text,
                                                          std::string_view needle) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // An empty needle is found at every position without moving on, so the loop below would not end.
  if (needle.empty()) return out;
  // The search resumes after each hit, so hits do not overlap: "aa" in "aaaa" gives 0 to 2 and 2
  // to 4.
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    out.emplace_back(at, at + needle.size());
  return out;
}

} // namespace

Query Query::make(std::string_view text) {
  if (text.size() > kMaxQuery) {
    // Steps back over UTF-8 continuation bytes so that the cut falls before a whole character, not
    // inside one.
    std::size_t end = kMaxQuery;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      --end;
    text = text.substr(0, end);
  }
  Query q;
  q.text = std::string(text);
  q.lowered = lowered_with_offsets(text, nullptr);
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t len = core::decode_utf8(text, at, c);
    if (len == 0) {
      ++at;
      continue;
    }
    // One upper-case character makes the whole query case-sensitive: "foo" finds "Foo", but "Foo"
    // does not find "foo".
    if (utf8proc_isupper(static_cast<utf8proc_int32_t>(c))) q.case_sensitive = true;
    at += len;
  }
  return q;
}

std::vector<std::pair<std::size_t, std::size_t>> Query::occurrences(std::string_view t) const {
  if (text.empty()) return {};
  if (case_sensitive) return find_all(t, text);
  std::vector<std::size_t> offsets;
  const std::string lowered_text = lowered_with_offsets(t, &offsets);
  auto hits = find_all(lowered_text, lowered);
  for (auto& [start, end] : hits) {
    start = offsets[start];
    // The end is the byte after the hit, so it maps to the start of the next character, or to the
    // text's size through the extra last entry.
    end = offsets[end];
  }
  return hits;
}

std::vector<Match> spans_of(const std::vector<std::pair<std::size_t, std::size_t>>& occurrences,
                            const std::vector<LineCell>& cells) {
  std::vector<Match> out;
  for (const auto& [start, end] : occurrences) {
    Match match;
    // Needs the cells in order of offset, as append_row adds them. A hit that lies wholly in the
    // combining characters of a cell starts after that cell's offset and gets no spans.
    auto it = std::lower_bound(cells.begin(), cells.end(), start,
                               [](const LineCell& c, std::size_t v) { return c.offset < v; });
    for (; it != cells.end() && it->offset < end; ++it) {
      const auto last = static_cast<std::uint16_t>(it->col + it->width - 1);
      // Cells on one row widen the current span; a new row opens another, so a match across a soft
      // wrap has one span per row.
      if (!match.spans.empty() && match.spans.back().row == it->row) {
        match.spans.back().last_col = last;
      } else {
        match.spans.push_back({it->row, it->col, last});
      }
    }
    out.push_back(std::move(match));
  }
  return out;
}

} // namespace search

namespace {

// A match's first cell, for ordering; a match without spans counts as (0, 0).
std::pair<std::uint64_t, std::uint16_t> first_cell(const search::Match& m) {
  if (m.spans.empty()) return {0, 0};
  return {m.spans.front().row, m.spans.front().first_col};
}

// Appends the text of a row's cells to `text`, noting each cell; spacer cells are left out.
void append_row(const vt::RowView& row, std::uint64_t index, std::uint16_t cols, std::string& text,
                std::vector<search::LineCell>& cells) {
  for (std::uint16_t x = 0; x < cols; ++x) {
    const vt::Cell cell = row.cell(x);
    if (cell.is_spacer()) continue;
    // Noted before the text is added, so the offset is that of the cell's first byte. Width 2
    // makes up for the spacer that was skipped.
    cells.push_back(
        {text.size(), index, x, static_cast<std::uint8_t>(cell.wide() == vt::Wide::wide ? 2 : 1)});
    // Blank cells become spaces, so gaps between words can be matched and words stay apart.
    if (cell.is_empty()) {
      text.push_back(' ');
      continue;
    }
    vt::unicode::append_utf8(text, cell.codepoint());
    if (const std::u32string* tail = row.grapheme(x)) {
      for (std::size_t i = 0; i < tail->size() && i < vt::kMaxGraphemeTail; ++i)
        vt::unicode::append_utf8(text, (*tail)[i]);
    }
  }
}

} // namespace

core::Result<std::vector<search::Match>> Emulator::find_matches(const search::Query& query) const {
  std::vector<search::Match> matches;
  const vt::ScreenKind screen = terminal_->active_screen();
  const std::uint16_t cols = terminal_->cols();
  const std::size_t rows = terminal_->total_rows(screen);
  // With no rows, the subtraction below would wrap around.
  if (query.text.empty() || cols == 0 || rows == 0) return matches;
  if (rows - 1 > std::numeric_limits<std::uint32_t>::max())
    return core::Error("terminal holds more rows than a screen point");
  std::string text;
  std::vector<search::LineCell> cells;
  for (std::size_t row = 0; row < rows;) {
    text.clear();
    cells.clear();
    // One logical line: rows joined while the terminal soft-wrapped them.
    while (true) {
      const vt::RowView view = terminal_->line(screen, row);
      append_row(view, row, cols, text, cells);
      ++row;
      // The last row ends the line even if it is marked as wrapped.
      if (!view.wrapped() || row >= rows) break;
    }
    const auto occurrences = query.occurrences(text);
    if (occurrences.empty()) continue;
    for (search::Match& match : search::spans_of(occurrences, cells)) {
      matches.push_back(std::move(match));
      if (matches.size() >= search::kMaxMatches) return matches;
    }
  }
  return matches;
}

core::Status Emulator::find(const FindRequest& request) {
  if (request.step == core::terminal::FindStep::Close) {
    search_.reset();
    return core::ok();
  }
  search::Query query = search::Query::make(request.query);
  if (!search_ || search_->query.text != query.text) {
    search_.emplace();
    search_->query = std::move(query);
  }
  search::Search& s = *search_;
  if (s.generation != output_generation_) {
    auto found = find_matches(s.query);
    if (!found.ok()) return std::move(found).error();
    std::optional<std::size_t> selected;
    // Must run before the old matches are replaced. The selection moves to the first new match at
    // or after the old one's first cell, else to the last: from row 10, matches on rows 4, 12 and
    // 20 select index 1.
    if (s.selected && *s.selected < s.matches.size() && !found->empty()) {
      const auto anchor = first_cell(s.matches[*s.selected]);
      const auto at = std::find_if(found->begin(), found->end(),
                                   [&](const search::Match& m) { return first_cell(m) >= anchor; });
      selected =
          at == found->end() ? found->size() - 1 : static_cast<std::size_t>(at - found->begin());
    }
    s.truncated = found->size() >= search::kMaxMatches;
    s.matches = std::move(*found);
    s.selected = selected;
    s.generation = output_generation_;
  }
  if (request.step == core::terminal::FindStep::Refresh || s.matches.empty()) return core::ok();
  const std::size_t n = s.matches.size();
  if (request.step == core::terminal::FindStep::Next) {
    s.selected = s.selected ? (*s.selected + 1) % n : 0;
  } else {
    // Adding n first keeps the unsigned value from going below zero: with 3 matches, index 0 steps
    // back to 2.
    s.selected = s.selected ? (*s.selected + n - 1) % n : n - 1;
  }
  bring_into_view(first_cell(s.matches[*s.selected]).first);
  return core::ok();
}

void Emulator::bring_into_view(std::uint64_t row) {
  const vt::Scrollbar bar = terminal_->scrollbar();
  const std::uint64_t viewport = bar.len >= 65536 ? size_.rows : bar.len;
  if (viewport == 0) return;
  const std::uint64_t bottom = bar.total > bar.len ? bar.total - bar.len : 0;
  const std::uint64_t distance = bottom > bar.offset ? bottom - bar.offset : 0;
  // Rows kept between the match and the viewport's edge, 1 to 4. The test below waives them at the
  // top and bottom of the history, where the viewport cannot move further.
  const std::uint64_t margin = std::max<std::uint64_t>(std::min<std::uint64_t>(viewport / 8, 4), 1);
  const bool in_view = bar.offset <= row && row < bar.offset + viewport &&
                       (bar.offset == 0 || row >= bar.offset + margin) &&
                       (distance == 0 || row + margin < bar.offset + viewport);
  if (in_view) return;
  // Puts the row a third of the way down. With 1000 rows, 40 of them visible, bottom is 960; row
  // 500 gives 960 + 13 - 500 = 473 rows up, so the viewport starts at row 487. Signed, because row
  // 990 gives -17, which clamps to 0.
  const auto target =
      static_cast<std::int64_t>(bottom + viewport / 3) - static_cast<std::int64_t>(row);
  const auto clamped = static_cast<std::uint64_t>(
      std::clamp<std::int64_t>(target, 0, static_cast<std::int64_t>(bottom)));
  if (clamped != distance) set_scroll_offset(clamped);
}

} // namespace terminal_engine
