#include "core/worktrees/line_splice.h"

namespace core::worktrees {

namespace {
// The byte offset at which line `line` starts, or none when the text has fewer lines. The offset
// just past the last line counts as the start of line `count`.
std::optional<std::size_t> line_start(std::string_view text, std::uint32_t line) {
  std::size_t at = 0;
  for (std::uint32_t n = 0; n < line; ++n) {
    if (at == text.size()) return std::nullopt;
    const std::size_t newline = text.find('\n', at);
    at = newline == std::string_view::npos ? text.size() : newline + 1;
  }
  return at;
}
} // namespace

std::optional<std::string> LineSplice::apply(std::string_view source) const {
  const auto from = line_start(source, start);
  if (!from) return std::nullopt;
  const auto passed = line_start(source.substr(*from), end > start ? end - start : 0);
  if (!passed) return std::nullopt;
  std::string out;
  out.reserve(source.size() + text.size());
  out.append(source.substr(0, *from));
  out.append(text);
  out.append(source.substr(*from + *passed));
  return out;
}

bool read_json(json::Reader& r, LineSplice& v) {
  return r.read_struct("LineSplice", {
                                         json::field("start", v.start),
                                         json::field("end", v.end),
                                         json::field("text", v.text),
                                     });
}

void write_json(json::Writer& w, const LineSplice& v) {
  w.begin_object();
  w.field("start", v.start);
  w.field("end", v.end);
  w.field("text", v.text);
  w.end_object();
}

} // namespace core::worktrees
