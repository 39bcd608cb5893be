#include "terminal-engine/vt/continuation.h"

#include <algorithm>
#include <string_view>

namespace vt {
namespace {

// Classifies the parser's actions for one byte: does the byte build the unfinished sequence
// (collecting, a DCS or APC string) or act on its own (print, execute, dispatch)?
struct ActionProbe {
  bool acted = false;

  void print(char32_t) { acted = true; }
  void print_ascii(const uint8_t*, size_t) { acted = true; }
  void execute(uint8_t) { acted = true; }
  void esc_dispatch(const Sequence&) { acted = true; }
  void csi_dispatch(const Sequence&) { acted = true; }
  void osc_dispatch(std::string_view, bool) { acted = true; }
  void dcs_hook(const Sequence&) {}
  void dcs_put(uint8_t) {}
  void dcs_unhook() { acted = true; }
  void apc_start() {}
  void apc_put(uint8_t) {}
  void apc_end() { acted = true; }
};

}  // namespace

void ContinuationTracker::set_limit(size_t limit, const Parser& parser) {
  if (limit == 0) {
    *this = ContinuationTracker{};
    return;
  }
  if (limit_ != 0) {
    limit_ = limit;
    if (buffer_.size() > limit) {
      buffer_.clear();
      overflowed_ = true;
    }
    return;
  }
  limit_ = limit;
  buffer_.clear();
  buffer_.reserve(std::min<size_t>(limit, 4096) * 3 / 2 + 128);
  overflowed_ = !parser.in_ground() || parser.utf8_pending();
}

void ContinuationTracker::mark_overflowed() {
  if (limit_ == 0) return;
  buffer_.clear();
  overflowed_ = true;
}

void ContinuationTracker::restart(const uint8_t* from, size_t len) {
  buffer_.clear();
  if (len > limit_) {
    overflowed_ = true;
    return;
  }
  buffer_.assign(reinterpret_cast<const char*>(from), len);
  overflowed_ = false;
}

void ContinuationTracker::append(const uint8_t* data, size_t len) {
  if (overflowed_) return;
  size_t room = limit_ > buffer_.size() ? limit_ - buffer_.size() : 0;
  if (room >= len) {
    buffer_.append(reinterpret_cast<const char*>(data), len);
  } else {
    buffer_.clear();
    overflowed_ = true;
  }
}

void ContinuationTracker::after_write(const uint8_t* data, size_t len, const Parser& parser) {
  if (limit_ == 0 || len == 0) return;
  if (!parser.in_ground()) {
    // The unfinished sequence starts at the last ESC of the write, or earlier.
    const uint8_t* end = data + len;
    auto it = std::find(std::make_reverse_iterator(end), std::make_reverse_iterator(data), 0x1B);
    if (it != std::make_reverse_iterator(data)) {
      const uint8_t* esc = &*it;
      restart(esc, static_cast<size_t>(end - esc));
    } else {
      append(data, len);
    }
    return;
  }
  if (!parser.utf8_pending()) {
    buffer_.clear();
    overflowed_ = false;
    return;
  }
  // Half a character: its lead byte is among the last three bytes, or in an earlier write.
  for (size_t back = 1; back <= std::min<size_t>(3, len); ++back) {
    const uint8_t* p = data + len - back;
    if (*p >= 0xC0) {
      restart(p, back);
      return;
    }
  }
  append(data, len);
}

std::optional<std::string> ContinuationTracker::bytes() const {
  if (limit_ == 0 || overflowed_) return std::nullopt;
  Parser scanner;
  std::string out;
  out.reserve(buffer_.size());
  for (char ch : buffer_) {
    auto b = static_cast<uint8_t>(ch);
    ParserState state_before = scanner.state();
    bool utf8_before = scanner.utf8_pending();
    ActionProbe probe;
    scanner.step(b, probe);
    bool keep = true;
    if (probe.acted && scanner.state() == state_before && scanner.utf8_pending() == utf8_before) {
      // A control executed inside the sequence: the replay must not run it twice.
      keep = scanner.in_ground() && !utf8_before;
    }
    if (keep) out.push_back(ch);
  }
  return out;
}

}  // namespace vt
