/*
 * Turns a sequence of calls into JSON text appended straight to the caller's buffer, with no tree
 * in between. Values and keys pass through before_value, which puts down the comma and line break
 * their position needs. It relies on has_items_, one flag per open container, and on after_key_,
 * set while a key awaits its value. Calls must therefore nest: a key before each object value, and
 * an end for each begin. A failed value leaves partial text behind, so ok() decides whether the
 * buffer may be used.
 */
#include "core/json/writer.h"

#include <cassert>
#include <charconv>
#include <cmath>

#include "core/json/number_text.h"
#include "core/json/utf8.h"

namespace core::json {
namespace {

// How each byte is written inside a string: 0 as it is, 1 a non-ASCII byte (checked as UTF-8),
// 'u' as \u00XX, any other letter as a backslash and that letter.
struct EscapeTable {
  char how[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c)
      how[c] = 'u';
    for (int c = 0x80; c < 0x100; ++c)
      how[c] = 1;
    constexpr char kShort[][2] = {{'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'},
                                  {'\t', 't'}, {'"', '"'},  {'\\', '\\'}};
    // Has to follow the control byte loop: five of these bytes lie below 0x20 and replace the 'u'
    // set there.
    for (const auto& [byte, letter] : kShort)
      how[static_cast<unsigned char>(byte)] = letter;
  }
};
constexpr EscapeTable kEscape;

// Copies s in runs: start is the first byte not yet written, and plain bytes only move i on. For
// a"b the quote flushes a, then \" is written, and the final append adds b.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < n;) {
    const char how = kEscape.how[p[i]];
    if (how == 0) {
      ++i;
      continue;
    }
    if (how == 1) {
      const std::size_t len = detail::utf8_length(p + i, n - i);
      if (len != 0) {
        i += len;
        continue;
      }
      assert(!"invalid UTF-8 handed to the JSON writer");
      out.append(s.data() + start, i - start);
      out += "\xEF\xBF\xBD";
      // Only the one bad byte is replaced; scanning resumes at the next, which may begin a valid
      // sequence.
      start = ++i;
      continue;
    }
    out.append(s.data() + start, i - start);
    out += '\\';
    if (how == 'u') {
      out += "u00";
      out += kHex[p[i] >> 4];
      out += kHex[p[i] & 15];
    } else {
      out += how;
    }
    start = ++i;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

} // namespace

void Writer::fail(std::string message) {
  // An empty message is replaced because ok() takes an empty error_ for success.
  if (error_.empty()) error_ = message.empty() ? "JSON writer failed" : std::move(message);
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // The top level has no flag, so no separator is written there.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (layout_ == Layout::Pretty) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::integer(std::uint64_t v) {
  before_value();
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::integer(std::int64_t v) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  before_value();
  if (!std::isfinite(v)) return fail("cannot write a float that is not finite as JSON");
  append_float(out_, v);
}

void Writer::number(float v) {
  before_value();
  if (!std::isfinite(v)) return fail("cannot write a float that is not finite as JSON");
  append_float(out_, v);
}

void Writer::string(std::string_view v) {
  before_value();
  append_quoted(out_, v);
}

void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  // Pushed after before_value, so that call marks the parent as having an item and not this new
  // object.
  has_items_.push_back(false);
}

void Writer::key(std::string_view k) {
  assert(!after_key_ && !has_items_.empty());
  // The key takes the separator for the whole member; after_key_ then makes the value skip its
  // own.
  before_value();
  append_quoted(out_, k);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  assert(!after_key_ && !has_items_.empty());
  const bool had_items = has_items_.back();
  // Popped before the line break so that the brace lines up with the parent: closing the second
  // level indents by two spaces, not four.
  has_items_.pop_back();
  if (had_items && layout_ == Layout::Pretty) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void Writer::end_array() {
  assert(!after_key_ && !has_items_.empty());
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items && layout_ == Layout::Pretty) newline_indent();
  out_ += ']';
}

} // namespace core::json
