/*
 * Reads JSON text in one forward pass, turning values directly into the caller's variables while
 * i_ marks the next unread byte of text_. The first failure is the one kept: failed_ stays set,
 * value_start then answers kFailed, and the steps above it return false until the caller sees it.
 * Syntax failures get their place at once, while failures of shape wait for place_failure to fill
 * it in. Containers go through an opening step, next_element or next_key for each item, and a
 * closing step that consumes the bracket; a key's colon stays pending until its value is asked
 * for. Decoded strings share scratch_, so a view of one lasts only until another string is parsed.
 * PathTracking objects form a per-thread chain that the container steps keep informed.
 */
#include "core/json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json/number_text.h"
#include "core/json/path_tracking.h"
#include "core/json/utf8.h"
#include "core/text/fit_text.h"

namespace core::json {

namespace {

// Indexed by the numeric value of Reader's Code, as fail_code does, so the order here has to
// follow that enumeration entry for entry.
constexpr std::string_view kCodeText[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "expected `\"`",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "invalid value: expected key to be a number in quotes",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

// Takes an int so that the results of skip_ws, end marker included, can be tested without a cast.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes a read string stops at: the quote, the backslash, control characters, non-ASCII bytes.
struct StringStops {
  // Non-ASCII bytes stop the scan here so that parse_str can check each sequence as UTF-8.
  bool read[256] = {};
  bool skip[256] = {}; // skipped strings do not check UTF-8
  constexpr StringStops() {
    for (int c = 0; c < 256; ++c) {
      skip[c] = c < 0x20 || c == '"' || c == '\\';
      read[c] = skip[c] || c >= 0x80;
    }
  }
};
constexpr StringStops kStops;

// The value of a hex digit in either case, or -1 for any other byte, which decode_hex turns into
// an invalid escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A received string echoed in an invalid-type text: in double quotes, with the escapes of a
// debugging display.
std::string quoted_for_error(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len = decode_utf8(text, i, cp);
    // A byte that does not decode stands as one replacement character and the scan moves on by
    // one, so the loop advances on any input.
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    switch (cp) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case 0:
      out += "\\0";
      break;
    default:
      if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
      } else if (cp == 0xFFFD && len == 1) {
        // A length of 1 marks a substituted byte. A U+FFFD really present in the text takes three
        // bytes and is copied by the branch below.
        out += "\xEF\xBF\xBD";
      } else {
        out.append(text.substr(i, len));
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Gives "`a`" for one name, "`a` or `b`" for two and "one of `a`, `b`, `c`" from three on. No
// names give an empty text, which is why unknown_variant words that case itself.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
  case 0:
    return "";
  case 1:
    return fmt::format("`{}`", names[0]);
  case 2:
    return fmt::format("`{}` or `{}`", names[0], names[1]);
  default:
    break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

} // namespace

namespace detail {
std::string array_of_length(std::size_t n) { return fmt::format("an array of length {}", n); }
} // namespace detail

std::string ReadError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string Expected::text() const {
  std::string out;
  // The 2 is room for the "::" between name and variant, as in "struct variant Shape::Circle".
  out.reserve(prefix.size() + name.size() + variant.size() + 2);
  out += prefix;
  out += name;
  if (!variant.empty()) {
    out += "::";
    out += variant;
  }
  return out;
}

// --- path tracking ------------------------------------------------------------------------------

namespace {
// The innermost tracking of this thread; the outer ones hang off it through outer_.
thread_local PathTracking* tl_tracking = nullptr;
} // namespace

// Keeps the reader's address, not a copy, and uses it as the key that of() looks for.
PathTracking::PathTracking(const Reader& reader) : reader_(&reader), outer_(tl_tracking) {
  tl_tracking = this;
}

// Restores the previous head of the chain, which is right only if trackings end in the reverse
// order of their creation and on the same thread, as stack objects do.
PathTracking::~PathTracking() { tl_tracking = outer_; }

// Searches from the innermost tracking outwards, stepping past those of other readers. If two
// track the same reader, the inner one alone gets the steps.
PathTracking* PathTracking::of(const Reader* reader) {
  for (PathTracking* t = tl_tracking; t != nullptr; t = t->outer_)
    if (t->reader_ == reader) return t;
  return nullptr;
}

// Joins the slots from the outermost in: names are separated by dots and positions attach without
// one, so the slots texts, sides, 1, commit give "texts.sides[1].commit". A slot of kind None adds
// nothing, which leaves the path at the container itself.
std::string PathTracking::render() const {
  std::string out;
  for (const Slot& slot : slots_) {
    if (slot.kind == Slot::Name) {
      if (!out.empty()) out += '.';
      out += slot.name;
    } else if (slot.kind == Slot::Index) {
      out += fmt::format("[{}]", slot.index);
    }
  }
  return out;
}

// The reader's steps as the tracking sees them; each does nothing for an untracked reader.
struct PathHooks {
  // The new level starts as None, so a failure before the first member or element is reported
  // under the container's own path.
  static void open(const Reader* r) {
    if (PathTracking* t = PathTracking::of(r)) t->slots_.emplace_back();
  }
  static void close(const Reader* r) {
    if (PathTracking* t = PathTracking::of(r); t && !t->slots_.empty()) t->slots_.pop_back();
  }
  static void name(const Reader* r, std::string_view name) {
    if (PathTracking* t = PathTracking::of(r); t && !t->slots_.empty()) {
      // The name is copied because the view may point into scratch_, which the next parsed string
      // overwrites.
      t->slots_.back().kind = PathTracking::Slot::Name;
      t->slots_.back().name.assign(name);
    }
  }
  // The next element of an array: positions count from 0.
  static void next_index(const Reader* r) {
    if (PathTracking* t = PathTracking::of(r); t && !t->slots_.empty()) {
      auto& slot = t->slots_.back();
      // The count lives in elements and not in kind, so it survives the clear() made between two
      // elements: the first element gets 0, the next one 1.
      slot.index = slot.elements++;
      slot.kind = PathTracking::Slot::Index;
    }
  }
  // The container's own value, not one of its members: between two members, at its end, and
  // for a field missing or named twice.
  static void clear(const Reader* r) {
    if (PathTracking* t = PathTracking::of(r); t && !t->slots_.empty())
      t->slots_.back().kind = PathTracking::Slot::None;
  }
  static void failed(const Reader* r, bool syntax) {
    if (PathTracking* t = PathTracking::of(r)) {
      // The path is rendered at the moment of failure, because the closing steps pop the slots
      // while the calls unwind.
      t->failure_path_ = t->render();
      t->syntax_ = syntax;
    }
  }
};

// --- failures -----------------------------------------------------------------------------------

ReadError Reader::error() const {
  // Has meaning only after a failed read or finish.
  assert(failed_);
  ReadError e;
  e.message = message_;
  if (error_at_ != kNoPlace) {
    const std::string_view before = text_.substr(0, error_at_);
    const std::size_t last_newline = before.rfind('\n');
    // Without an earlier newline the line starts at offset 0, otherwise just after the newline.
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    e.column = error_at_ - line_start;
  }
  return e;
}

bool Reader::fail_code(Code code, std::size_t at) {
  // A later failure must not replace the first one, whose message, place and path tell the cause.
  // The result is false in either case, so callers can return it directly.
  if (failed_) return false;
  failed_ = true;
  PathHooks::failed(this, true);
  message_ = kCodeText[code];
  error_at_ = at;
  return false;
}

// For a byte that was looked at but not consumed: the place counts that byte in, and is capped at
// the end of the text when there is none.
bool Reader::fail_peek(Code code) { return fail_code(code, std::min(text_.size(), i_ + 1)); }

// For well-formed JSON of the wrong shape. The message is kept without a place until place_failure
// sets one, so that the value or its container can first be consumed as far as the error should
// point.
bool Reader::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  PathHooks::failed(this, false);
  message_ = std::move(message);
  error_at_ = kNoPlace;
  return false;
}

void Reader::place_failure() {
  // The first call after a failure fixes the place; calls by outer containers then change nothing.
  // On a reader that has not failed this does nothing, so it may be called unconditionally.
  if (failed_ && error_at_ == kNoPlace) error_at_ = i_;
}

// --- bytes --------------------------------------------------------------------------------------

int Reader::skip_ws() {
  // Leaves i_ on the byte it returns, so calling it again gives the same answer. Callers step over
  // the byte themselves.
  const char* s = text_.data();
  const std::size_t n = text_.size();
  while (i_ < n) {
    const unsigned char c = static_cast<unsigned char>(s[i_]);
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++i_;
  }
  return kEnd;
}

int Reader::value_start() {
  if (failed_) return kFailed;
  // The colon owed since the last key is taken here, when the value is first looked at. Clearing
  // the flag first makes a second call harmless, which peek and fail_invalid_type rely on.
  if (pending_colon_) {
    pending_colon_ = false;
    if (!parse_colon()) return kFailed;
  }
  return skip_ws();
}

bool Reader::parse_colon() {
  const int c = skip_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  return fail_peek(c == kEnd ? kEofObject : kExpectedColon);
}

bool Reader::enter() {
  // The budget is lowered before the test, so a budget of 3 allows two open containers and refuses
  // the third. Callers give the level back with leave().
  if (--remaining_depth_ == 0) return fail_peek(kRecursionLimit);
  ++i_;
  return true;
}

// The caller has consumed the first letter and passes the remaining ones. What follows the word is
// not looked at: in "nullx" the x is left for the next step to refuse.
bool Reader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (i_ >= text_.size()) return fail_here(kEofValue);
    // The byte is consumed before it is compared, so the failure is placed after the mismatching
    // one.
    if (text_[i_++] != expected) return fail_here(kExpectedIdent);
  }
  return true;
}

bool Reader::finish() {
  if (failed_) return false;
  // Only whitespace may follow the value; without this call, trailing text would go unnoticed.
  if (skip_ws() != kEnd) return fail_peek(kTrailingCharacters);
  return true;
}

// Judges by the first byte alone and consumes none of the value, though a pending colon and
// whitespace are taken. Number therefore does not promise a valid number, and Other also covers a
// failed reader.
Reader::Next Reader::peek() {
  const int c = value_start();
  switch (c) {
  case kFailed:
    return Next::Other;
  case kEnd:
    return Next::End;
  case 'n':
    return Next::Null;
  case 't':
  case 'f':
    return Next::Bool;
  case '"':
    return Next::String;
  case '[':
    return Next::Array;
  case '{':
    return Next::Object;
  default:
    return c == '-' || is_digit(c) ? Next::Number : Next::Other;
  }
}

// --- strings ------------------------------------------------------------------------------------

bool Reader::parse_str(std::string_view& out) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  // The start of the run not yet copied to scratch_. Without escapes the run is the whole string,
  // and nothing is copied.
  std::size_t start = i_;
  bool copied = false;
  bool bad_utf8 = false;
  scratch_.clear();
  for (;;) {
    while (i_ < n && !kStops.read[static_cast<unsigned char>(s[i_])])
      ++i_;
    if (i_ >= n) return fail_here(kEofString);
    const unsigned char c = static_cast<unsigned char>(s[i_]);
    if (c >= 0x80) {
      const std::size_t len =
          detail::utf8_length(reinterpret_cast<const unsigned char*>(s) + i_, n - i_);
      // Bytes that are not UTF-8 are reported at the closing quote, as the whole text is checked
      // once it is complete; a syntax failure before the quote wins.
      bad_utf8 |= len == 0;
      // Steps over the whole sequence, or over a single byte when it is malformed. The bytes stay
      // part of the current run either way.
      i_ += len == 0 ? 1 : len;
      continue;
    }
    if (c == '"') {
      if (copied) {
        // With an escape seen, the tail after the last one completes scratch_, and the result
        // views that buffer. Otherwise the view points into the text itself, so callers that keep
        // a string have to copy it.
        scratch_.append(s + start, i_ - start);
        out = scratch_;
      } else {
        out = std::string_view(s + start, i_ - start);
      }
      ++i_;
      return bad_utf8 ? fail_here(kInvalidUnicode) : true;
    }
    if (c == '\\') {
      // Saves the plain run before the escape, as parse_escape appends its character behind it.
      // For `ab\ncd`, scratch_ receives "ab", then the newline, then "cd" at the closing quote.
      scratch_.append(s + start, i_ - start);
      copied = true;
      ++i_;
      if (!parse_escape()) return false;
      start = i_;
      continue;
    }
    // The control character is counted in the failure's place, unlike in skip_str.
    ++i_;
    return fail_here(kControlChar);
  }
}

bool Reader::decode_hex(std::uint16_t& out) {
  // With fewer than four bytes left the text counts as ended, whatever those bytes are; i_ moves
  // to the end so that the place agrees.
  if (i_ + 4 > text_.size()) {
    i_ = text_.size();
    return fail_here(kEofString);
  }
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(text_[i_]));
    ++i_;
    if (h < 0) return fail_here(kInvalidEscape);
    v = (v << 4) | static_cast<unsigned>(h);
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

// Called with i_ just after the backslash; appends the decoded character to scratch_.
bool Reader::parse_escape() {
  if (i_ >= text_.size()) return fail_here(kEofString);
  switch (text_[i_++]) {
  case '"':
    scratch_ += '"';
    return true;
  case '\\':
    scratch_ += '\\';
    return true;
  case '/':
    scratch_ += '/';
    return true;
  case 'b':
    scratch_ += '\b';
    return true;
  case 'f':
    scratch_ += '\f';
    return true;
  case 'n':
    scratch_ += '\n';
    return true;
  case 'r':
    scratch_ += '\r';
    return true;
  case 't':
    scratch_ += '\t';
    return true;
  case 'u':
    break;
  default:
    return fail_here(kInvalidEscape);
  }
  std::uint16_t first;
  if (!decode_hex(first)) return false;
  // A trailing surrogate cannot come first.
  if (first >= 0xDC00 && first <= 0xDFFF) return fail_here(kLoneLeadingSurrogate);
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(scratch_, first);
    return true;
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (i_ >= text_.size()) return fail_here(kEofString);
    if (text_[i_++] != expected) return fail_here(kUnexpectedEndOfHexEscape);
  }
  std::uint16_t second;
  if (!decode_hex(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return fail_here(kLoneLeadingSurrogate);
  append_utf8(scratch_, 0x10000 + ((char32_t(first) - 0xD800) << 10 | (char32_t(second) - 0xDC00)));
  return true;
}

bool Reader::skip_str() {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  for (;;) {
    while (i_ < n && !kStops.skip[static_cast<unsigned char>(s[i_])])
      ++i_;
    if (i_ >= n) return fail_here(kEofString);
    const char c = s[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c != '\\') return fail_here(kControlChar); // placed at the control character itself
    ++i_;
    if (i_ >= n) return fail_here(kEofString);
    switch (s[i_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      break;
    case 'u': {
      std::uint16_t ignored;
      if (!decode_hex(ignored)) return false;
      break;
    }
    default:
      return fail_here(kInvalidEscape);
    }
  }
}

bool Reader::read_str(std::string_view& out) {
  const int c = value_start();
  if (c == kFailed) return false;
  if (c == kEnd) return fail_peek(kEofValue);
  if (c != '"') return fail_invalid_type(Expected{"a string"});
  ++i_;
  if (!parse_str(out)) return false;
  return true;
}

bool Reader::read_string(std::string& out) {
  std::string_view view;
  if (!read_str(view)) return false;
  // Copies, since the view may not outlive the next string read.
  out.assign(view);
  return true;
}

// --- numbers ------------------------------------------------------------------------------------

bool Reader::parse_number(bool positive, Number& out) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  // The caller has consumed a minus sign, so the text that from_chars must see begins one byte
  // back.
  const std::size_t start = positive ? i_ : i_ - 1;
  if (i_ >= n) return fail_here(kEofValue);
  const char lead = s[i_++];
  std::uint64_t significand = 0;
  bool is_float = false; // a fraction, an exponent, or an integer beyond 64 bits
  bool nonzero = false;
  if (lead == '0') {
    // A leading zero must stand alone: "0.5" is a number, "05" is not.
    if (i_ < n && is_digit(s[i_])) return fail_peek(kInvalidNumber);
  } else if (lead >= '1' && lead <= '9') {
    significand = static_cast<std::uint64_t>(lead - '0');
    nonzero = true;
    while (i_ < n && is_digit(s[i_])) {
      const auto d = static_cast<std::uint64_t>(s[i_] - '0');
      // Tests before multiplying, so the sum cannot wrap. After 1844674407370955161 a further 5
      // still fits and gives the largest 64-bit value; a 6 does not. From then on the digits are
      // just passed over, and from_chars reads them again from the text.
      if (!is_float && significand > (UINT64_MAX - d) / 10) is_float = true;
      if (!is_float) significand = significand * 10 + d;
      ++i_;
    }
  } else {
    return fail_here(kInvalidNumber);
  }
  const std::size_t int_end = i_;
  if (i_ < n && s[i_] == '.') {
    ++i_;
    is_float = true;
    const std::size_t digits = i_;
    while (i_ < n && is_digit(s[i_]))
      nonzero |= s[i_++] != '0';
    // At least one digit must follow the point; a text that ends there is an early end, not a
    // malformed number.
    if (i_ == digits) return fail_peek(i_ < n ? kInvalidNumber : kEofValue);
  }
  std::int64_t exponent = 0;
  if (i_ < n && (s[i_] == 'e' || s[i_] == 'E')) {
    ++i_;
    is_float = true;
    bool positive_exp = true;
    if (i_ < n && (s[i_] == '+' || s[i_] == '-')) positive_exp = s[i_++] == '+';
    if (i_ >= n) return fail_here(kEofValue);
    if (!is_digit(s[i_++])) return fail_here(kInvalidNumber);
    // The first exponent digit is taken apart from the loop, as at least one is required.
    std::int32_t exp = s[i_ - 1] - '0';
    while (i_ < n && is_digit(s[i_])) {
      const int d = s[i_++] - '0';
      if (exp > (INT32_MAX - d) / 10) {
        // An exponent beyond 32 bits: infinity is refused, anything else is zero.
        if (nonzero && positive_exp) return fail_here(kNumberOutOfRange);
        // The remaining digits are consumed so that i_ ends behind the number.
        while (i_ < n && is_digit(s[i_]))
          ++i_;
        out = Number{Number::F64, 0, 0, positive ? 0.0 : -0.0};
        return true;
      }
      exp = exp * 10 + d;
    }
    exponent = positive_exp ? exp : -static_cast<std::int64_t>(exp);
  }
  if (!is_float) {
    if (positive) {
      out = Number{Number::U64, significand, 0, 0};
    } else if (significand == 0) {
      out = Number{Number::F64, 0, 0, -0.0}; // minus zero is a float
    } else if (significand <= 9223372036854775808ULL) {
      // The subtraction wraps in unsigned arithmetic and the cast brings back the negative value;
      // negating a signed number instead would overflow for the smallest one.
      out = Number{Number::I64, 0, static_cast<std::int64_t>(0 - significand), 0};
    } else {
      out = Number{Number::F64, 0, 0, -static_cast<double>(significand)};
    }
    return true;
  }
  double v = 0;
  const auto result = std::from_chars(s + start, s + i_, v);
  if (result.ec == std::errc::result_out_of_range) {
    // Out of range is infinity (refused) or a value below the smallest float (zero). The place of
    // the first significant digit and the exponent tell which.
    std::int64_t magnitude = exponent;
    const std::size_t digits_start = positive ? start : start + 1;
    // An integer part other than "0" adds its digit count: "1e400" gives 400 + 1 = 401, which is
    // refused. For "0.001e-400" the two zeros after the point are taken off, giving -402, which
    // reads as zero.
    if (!(int_end - digits_start == 1 && s[digits_start] == '0')) {
      magnitude += static_cast<std::int64_t>(int_end - digits_start);
    } else {
      std::size_t k = int_end + 1;
      while (k < i_ && s[k] == '0')
        ++k;
      magnitude -= static_cast<std::int64_t>(k - int_end - 1);
    }
    if (magnitude > 0) return fail_here(kNumberOutOfRange);
    // The sign survives, so a tiny negative value becomes minus zero.
    v = positive ? 0.0 : -0.0;
  } else if (std::isinf(v)) {
    return fail_here(kNumberOutOfRange);
  }
  out = Number{Number::F64, 0, 0, v};
  return true;
}

// Checks the grammar and computes no value, so "1e999" passes here while reading it would fail.
// The caller has consumed any minus sign. At the end of the text a zero byte stands in, which is
// no digit and so fails as an invalid number.
bool Reader::skip_number() {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const char lead = i_ < n ? s[i_++] : '\0';
  if (lead == '0') {
    if (i_ < n && is_digit(s[i_])) return fail_peek(kInvalidNumber);
  } else if (lead >= '1' && lead <= '9') {
    while (i_ < n && is_digit(s[i_]))
      ++i_;
  } else {
    return fail_here(kInvalidNumber);
  }
  if (i_ < n && s[i_] == '.') {
    ++i_;
    const std::size_t digits = i_;
    while (i_ < n && is_digit(s[i_]))
      ++i_;
    if (i_ == digits) return fail_peek(kInvalidNumber);
  }
  if (i_ < n && (s[i_] == 'e' || s[i_] == 'E')) {
    ++i_;
    if (i_ < n && (s[i_] == '+' || s[i_] == '-')) ++i_;
    const char first = i_ < n ? s[i_++] : '\0';
    if (!is_digit(first)) return fail_here(kInvalidNumber);
    while (i_ < n && is_digit(s[i_]))
      ++i_;
  }
  return true;
}

namespace {
std::string describe(std::uint64_t u) { return fmt::format("integer `{}`", u); }
std::string describe(std::int64_t i) { return fmt::format("integer `{}`", i); }
std::string describe(double f) { return fmt::format("floating point `{}`", display_float(f)); }
} // namespace

// Leaves the place unset; callers follow with place_failure, when the number has been consumed.
bool Reader::invalid_number_type(const Number& num, const Expected& expected) {
  switch (num.kind) {
  case Number::U64:
    return fail("invalid type: " + describe(num.u) + ", expected " + expected.text());
  case Number::I64:
    return fail("invalid type: " + describe(num.i) + ", expected " + expected.text());
  case Number::F64:
    break;
  }
  return fail("invalid type: " + describe(num.f) + ", expected " + expected.text());
}

bool Reader::read_any_number(Number& out, const Expected& expected) {
  const int c = value_start();
  if (c == kFailed) return false;
  if (c == kEnd) return fail_peek(kEofValue);
  if (c == '-') {
    // The sign goes first because parse_number finds it again one byte back.
    ++i_;
    return parse_number(false, out);
  }
  if (is_digit(c)) return parse_number(true, out);
  return fail_invalid_type(expected);
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view kind) {
  Number num;
  if (!read_any_number(num, Expected{kind})) return false;
  bool ok = false;
  // An integer outside the range is an "invalid value", a float an "invalid type". With a maximum
  // of 255, 300 is the former; 1.0 is the latter even though it is whole, and so is -0, which
  // parse_number makes a float. out is untouched on failure.
  if (num.kind == Number::U64 && num.u <= max) {
    out = num.u;
    ok = true;
  } else if (num.kind == Number::U64) {
    fail(fmt::format("invalid value: {}, expected {}", describe(num.u), kind));
  } else if (num.kind == Number::I64) {
    fail(fmt::format("invalid value: {}, expected {}", describe(num.i), kind));
  } else {
    invalid_number_type(num, Expected{kind});
  }
  place_failure();
  return ok;
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                         std::string_view kind) {
  Number num;
  if (!read_any_number(num, Expected{kind})) return false;
  bool ok = false;
  if (num.kind == Number::U64) {
    // Non-negative numbers arrive as U64 and are compared unsigned, which needs max to be
    // non-negative. Thus I64 holds just negative ones, for which min is the bound that matters.
    if (num.u <= static_cast<std::uint64_t>(max)) {
      out = static_cast<std::int64_t>(num.u);
      ok = true;
    } else {
      fail(fmt::format("invalid value: {}, expected {}", describe(num.u), kind));
    }
  } else if (num.kind == Number::I64) {
    if (num.i >= min && num.i <= max) {
      out = num.i;
      ok = true;
    } else {
      fail(fmt::format("invalid value: {}, expected {}", describe(num.i), kind));
    }
  } else {
    invalid_number_type(num, Expected{kind});
  }
  place_failure();
  return ok;
}

bool Reader::read_number(double& out) {
  Number num;
  if (!read_any_number(num, Expected{"f64"})) return false;
  // Integers are accepted for a float; beyond 2^53 they may be rounded.
  out = num.kind == Number::U64   ? static_cast<double>(num.u)
        : num.kind == Number::I64 ? static_cast<double>(num.i)
                                  : num.f;
  return true;
}

bool Reader::read_number(float& out) {
  Number num;
  if (!read_any_number(num, Expected{"f32"})) return false;
  out = num.kind == Number::U64   ? static_cast<float>(num.u)
        : num.kind == Number::I64 ? static_cast<float>(num.i)
                                  : static_cast<float>(num.f);
  // A value like 1e39 is finite as a double but not as a float. 64-bit integers fit the range of a
  // float, so a refused number is a F64 and num.f is the one to show. out has been overwritten by
  // then.
  if (std::isfinite(out)) return true;
  // Beyond the largest float: refused, as a float that is not finite is never written either.
  fail("invalid value: " + describe(num.f) + ", expected f32");
  place_failure();
  return false;
}

// --- other scalars ------------------------------------------------------------------------------

bool Reader::read_null() {
  const int c = value_start();
  if (c == kFailed) return false;
  if (c == kEnd) return fail_peek(kEofValue);
  if (c != 'n') return fail_invalid_type(Expected{"unit"});
  ++i_;
  return parse_ident("ull");
}

bool Reader::read_bool(bool& out) {
  const int c = value_start();
  if (c == kFailed) return false;
  if (c == kEnd) return fail_peek(kEofValue);
  if (c == 't') {
    ++i_;
    // Set before the rest of the word is checked, so out may change although the read fails.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++i_;
    out = false;
    return parse_ident("alse");
  }
  return fail_invalid_type(Expected{"a boolean"});
}

// Consumes a scalar before reporting it, so the place lies behind the value, and a malformed
// scalar is reported as the syntax failure it is. Arrays and objects are not entered: their
// failure is placed at the opening bracket.
bool Reader::fail_invalid_type(const Expected& expected) {
  const int c = value_start();
  if (c == kFailed) return false;
  std::string found;
  switch (c) {
  case 'n':
    ++i_;
    if (!parse_ident("ull")) return false;
    found = "null";
    break;
  case 't':
    ++i_;
    if (!parse_ident("rue")) return false;
    found = "boolean `true`";
    break;
  case 'f':
    ++i_;
    if (!parse_ident("alse")) return false;
    found = "boolean `false`";
    break;
  case '"': {
    ++i_;
    std::string_view text;
    if (!parse_str(text)) return false;
    found = "string " + quoted_for_error(text);
    break;
  }
  case '[':
    found = "sequence";
    break;
  case '{':
    found = "map";
    break;
  default: {
    if (c == kEnd) return fail_peek(kEofValue);
    // A byte that can start no value is a syntax failure, not one of type.
    if (c != '-' && !is_digit(c)) return fail_peek(kExpectedValue);
    Number num;
    if (c == '-') ++i_;
    if (!parse_number(c != '-', num)) return false;
    invalid_number_type(num, expected);
    place_failure();
    return false;
  }
  }
  fail("invalid type: " + found + ", expected " + expected.text());
  place_failure();
  return false;
}

// --- skipping -----------------------------------------------------------------------------------

bool Reader::skip() {
  if (value_start() == kFailed) return false;
  // The open arrays and objects are kept as bytes on a stack of their own: no recursion, and the
  // nesting budget is not spent.
  skip_stack_.clear();
  // The container that the value being read belongs to, or 0 at the outermost level; skip_stack_
  // holds the containers around it. In `[1,{"a":2}]`, the `{` moves `[` to the stack, and the
  // closing `}` brings it back as frame.
  char enclosing = 0;
  for (;;) {
    int c = skip_ws();
    char frame = 0;
    switch (c) {
    case kEnd:
      return fail_peek(kEofValue);
    case 'n':
      ++i_;
      if (!parse_ident("ull")) return false;
      break;
    case 't':
      ++i_;
      if (!parse_ident("rue")) return false;
      break;
    case 'f':
      ++i_;
      if (!parse_ident("alse")) return false;
      break;
    case '-':
      ++i_;
      if (!skip_number()) return false;
      break;
    case '"':
      ++i_;
      if (!skip_str()) return false;
      break;
    case '[':
    case '{':
      if (enclosing) skip_stack_ += enclosing;
      enclosing = 0;
      ++i_;
      frame = static_cast<char>(c);
      break;
    default:
      if (!is_digit(c)) return fail_peek(kExpectedValue);
      if (!skip_number()) return false;
    }

    // A comma is allowed after a value, but not straight after an opening bracket. After a comma
    // the value or key is demanded again, so `[1,]` fails with "expected value" and an object's
    // trailing comma with "key must be a string".
    bool accept_comma = true;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
    } else if (!skip_stack_.empty()) {
      frame = skip_stack_.back();
      skip_stack_.pop_back();
    } else {
      return true;
    }

    for (;;) {
      c = skip_ws();
      if (c == ',' && accept_comma) {
        ++i_;
        break;
      }
      // The bracket has to match its opener; in `[1}` the brace falls through to the comma-or-end
      // failure.
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++i_;
        if (skip_stack_.empty()) return true;
        frame = skip_stack_.back();
        skip_stack_.pop_back();
        // The container just closed is itself a complete value of the outer one, so a comma may
        // follow.
        accept_comma = true;
        continue;
      }
      if (c == kEnd) return fail_peek(frame == '[' ? kEofList : kEofObject);
      if (accept_comma)
        return fail_peek(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
      break;
    }

    // An object's member needs its key and colon passed before the loop comes round to its value.
    if (frame == '{') {
      c = skip_ws();
      if (c != '"') return fail_peek(c == kEnd ? kEofObject : kKeyMustBeString);
      ++i_;
      if (!skip_str()) return false;
      c = skip_ws();
      if (c != ':') return fail_peek(c == kEnd ? kEofObject : kExpectedColon);
      ++i_;
    }
    enclosing = frame;
  }
}

// --- containers ---------------------------------------------------------------------------------

bool Reader::begin_container(char open, const Expected& expected) {
  const int c = value_start();
  if (c == kFailed) return false;
  if (c == kEnd) return fail_peek(kEofValue);
  if (c != open) return fail_invalid_type(expected);
  if (!enter()) return false;
  // Opened after the bracket is accepted; end_seq or end_map closes this slot.
  PathHooks::open(this);
  return true;
}

Reader::Step Reader::next_element(bool& first) {
  // Until the next element is known to exist, a failure such as a missing comma belongs to the
  // array and not to the element before it.
  PathHooks::clear(this);
  int c = skip_ws();
  // The bracket is left in place for end_seq to consume.
  if (c == ']') return Step::End;
  if (c == ',' && !first) {
    ++i_;
    c = skip_ws();
  } else if (c == kEnd) {
    fail_peek(kEofList);
    return Step::Failed;
  } else if (first) {
    // The caller starts with first set. In `[,1]` the comma is not consumed here but reaches the
    // value's reader.
    first = false;
  } else {
    fail_peek(kExpectedListCommaOrEnd);
    return Step::Failed;
  }
  // Reached only after a comma, as a bracket without one has returned above.
  if (c == ']') {
    fail_peek(kTrailingComma);
    return Step::Failed;
  }
  if (c == kEnd) {
    fail_peek(kEofValue);
    return Step::Failed;
  }
  PathHooks::next_index(this);
  return Step::Item;
}

Reader::Step Reader::next_key(bool& first, std::string_view* key) {
  // A value the caller left unread is passed over.
  if (pending_colon_ && !skip()) return Step::Failed;
  // Comes after the skip, so that a failure inside an unread value is still reported under its
  // member's name.
  PathHooks::clear(this);
  int c = skip_ws();
  if (c == '}') return Step::End;
  if (c == ',' && !first) {
    ++i_;
    c = skip_ws();
  } else if (c == kEnd) {
    fail_peek(kEofObject);
    return Step::Failed;
  } else if (first) {
    first = false;
  } else {
    fail_peek(kExpectedObjectCommaOrEnd);
    return Step::Failed;
  }
  if (c == '"') {
    // For integer keys: the opening quote stays unread, and parse_int_key takes over from there.
    if (key == nullptr) return Step::Item;
    ++i_;
    if (!parse_str(*key)) return Step::Failed;
    PathHooks::name(this, *key);
    // The colon is left to value_start. If the caller reads no value, the flag tells the next call
    // to skip it.
    pending_colon_ = true;
    return Step::Item;
  }
  fail_peek(c == '}' ? kTrailingComma : c == kEnd ? kEofValue : kKeyMustBeString);
  return Step::Failed;
}

bool Reader::parse_int_key(bool is_signed, std::uint64_t max, std::int64_t min,
                           std::string_view kind, std::uint64_t& out_unsigned,
                           std::int64_t& out_signed) {
  ++i_; // the opening quote
  // Checked first because the number readers would skip whitespace and accept other kinds of value
  // far enough to describe them, which a key must not do.
  if (i_ >= text_.size() || !(is_digit(text_[i_]) || text_[i_] == '-'))
    return fail_here(kExpectedNumericKey);
  const bool ok = is_signed ? read_signed(out_signed, min, static_cast<std::int64_t>(max), kind)
                            : read_unsigned(out_unsigned, max, kind);
  if (!ok) return false;
  // The quote must follow at once, so "12 " with a space inside is refused.
  if (i_ >= text_.size() || text_[i_] != '"') return fail_peek(kExpectedDoubleQuote);
  ++i_;
  pending_colon_ = true;
  return true;
}

bool Reader::end_seq(bool ok) {
  // The slot goes first, so a failure found here carries the path of the array itself. A failure
  // from inside has recorded its path already.
  PathHooks::close(this);
  int c = skip_ws();
  if (c == ']') {
    ++i_;
    if (!ok) place_failure();
    return ok;
  }
  if (c == ',') {
    ++i_;
    c = skip_ws();
    // The elements were read without trouble but more follow, as when an array is longer than its
    // record.
    if (ok) return fail_peek(c == ']' ? kTrailingComma : kTrailingCharacters);
  } else if (ok) {
    return fail_peek(c == kEnd ? kEofList : kTrailingCharacters);
  }
  place_failure();
  return false;
}

bool Reader::end_map(bool ok) {
  PathHooks::close(this);
  const int c = skip_ws();
  if (c == '}') {
    ++i_;
    if (!ok) place_failure();
    return ok;
  }
  if (ok)
    return fail_peek(c == ',' ? kTrailingComma : c == kEnd ? kEofObject : kTrailingCharacters);
  place_failure();
  return false;
}

// --- records ------------------------------------------------------------------------------------

bool Reader::read_struct(std::string_view name, std::initializer_list<Field> fields) {
  return read_fields(Expected{"struct ", name},
                     std::span<const Field>(fields.begin(), fields.size()));
}

// A record may come as an object with named members or as an array with its fields in order.
// Whatever the visit returns, the nesting level is given back and the closing step runs, since
// that step gives an unplaced failure its place.
bool Reader::read_fields(const Expected& expected, std::span<const Field> fields) {
  const int c = value_start();
  if (c == kFailed) return false;
  if (c == kEnd) return fail_peek(kEofValue);
  if (c == '{') {
    if (!enter()) return false;
    PathHooks::open(this);
    const bool ok = visit_fields_map(expected, fields);
    leave();
    return end_map(ok);
  }
  if (c == '[') {
    if (!enter()) return false;
    PathHooks::open(this);
    const bool ok = visit_fields_seq(expected, fields);
    leave();
    return end_seq(ok);
  }
  return fail_invalid_type(expected);
}

bool Reader::visit_fields_map(const Expected& expected, std::span<const Field> fields) {
  // Each field has one bit in seen, so more than 64 would not fit.
  assert(fields.size() <= 64);
  std::uint64_t seen = 0;
  bool first = true;
  std::string_view key;
  for (;;) {
    const Step step = next_key(first, &key);
    if (step == Step::Failed) return false;
    if (step == Step::End) break;
    std::size_t k = 0;
    // The key is matched before the value is read, as it may view scratch_ and be overwritten by a
    // string inside that value.
    while (k < fields.size() && fields[k].key_ != key)
      ++k;
    if (k == fields.size()) continue; // unknown: its value is skipped by next_key
    const std::uint64_t bit = std::uint64_t{1} << k;
    // A repeated key is refused before its value is read.
    if (seen & bit) {
      // Makes the path name the record rather than the repeated member.
      PathHooks::clear(this);
      return fail(fmt::format("duplicate field `{}`", fields[k].key_));
    }
    seen |= bit;
    const Field& f = fields[k];
    if (!f.read_(*this, f.target_, f.custom_)) return false;
  }
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const Field& f = fields[k];
    // Either flag allows a field to be absent; its reader is then not called and the target is
    // left as it is.
    if (!(seen & (std::uint64_t{1} << k)) && !f.defaulted_ && !f.optional_) {
      return fail(fmt::format("missing field `{}`", f.key_));
    }
  }
  (void)expected;
  return true;
}

bool Reader::visit_fields_seq(const Expected& expected, std::span<const Field> fields) {
  bool first = true;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const Step step = next_element(first);
    if (step == Step::Failed) return false;
    if (step == Step::End) {
      // The fields cut off the end take their defaults; the first without one is missing.
      for (std::size_t m = k; m < fields.size(); ++m) {
        // Stricter than the object form: optional_ does not excuse a missing element. With a
        // required, a defaulted and a required field, `[1]` ends at k = 1, passes the second and
        // fails with "invalid length 2 ... with 3 elements".
        if (!fields[m].defaulted_) {
          return fail(fmt::format("invalid length {}, expected {} with {} element{}", m,
                                  expected.text(), fields.size(), fields.size() == 1 ? "" : "s"));
        }
      }
      return true;
    }
    const Field& f = fields[k];
    if (!f.read_(*this, f.target_, f.custom_)) return false;
  }
  // Surplus elements are not looked at here; end_seq refuses them.
  return true;
}

// --- enums --------------------------------------------------------------------------------------

bool Reader::unknown_variant(std::string_view name, const Variants& variants) {
  if (variants.names.empty()) {
    return fail(fmt::format("unknown variant `{}`, there are no variants", name));
  }
  return fail(fmt::format("unknown variant `{}`, expected {}", name, one_of(variants.names)));
}

// Accepts a variant as a bare string, or as an object whose single key is its name. On success i_
// is behind the name or its colon, ready for the variant's content, and end_enum has to follow.
bool Reader::begin_enum(VariantReader& v) {
  int c = value_start();
  if (c == kFailed) return false;
  if (c == kEnd) return fail_peek(kEofValue);
  if (c == '{') {
    if (!enter()) return false;
    c = skip_ws();
    if (c != '"') {
      // An empty object names no variant, which is reported as a missing value.
      return fail_peek(c == kEnd ? kEofObject : c == '}' ? kExpectedValue : kKeyMustBeString);
    }
    v.bare_ = false;
  } else if (c == '"') {
    v.bare_ = true;
  } else {
    return fail_peek(kExpectedValue);
  }
  ++i_;
  if (!parse_str(v.name_)) return false;
  // Opened once the name is parsed, so a malformed name is reported under the enclosing path,
  // while an unknown one is itself part of the path.
  PathHooks::open(this);
  PathHooks::name(this, v.name_);
  const auto& names = v.variants_.names;
  std::size_t k = 0;
  while (k < names.size() && names[k] != v.name_)
    ++k;
  if (k == names.size()) {
    // A negative other means there is no fallback. Otherwise it is the index used for unknown
    // names, and name_ still holds the name received.
    if (v.variants_.other < 0) {
      unknown_variant(v.name_, v.variants_);
      place_failure();
      return false;
    }
    k = static_cast<std::size_t>(v.variants_.other);
  }
  v.index_ = k;
  // The colon is taken at once here, not through pending_colon_.
  return v.bare_ || parse_colon();
}

bool Reader::end_enum(const VariantReader& v) {
  PathHooks::close(this);
  // The bare form entered no object, so it has no level to give back and no brace to consume.
  if (v.bare_) return true;
  leave();
  const int c = skip_ws();
  if (c == '}') {
    ++i_;
    return true;
  }
  // A second member ends up here too: the object may hold one variant only.
  return fail_here(c == kEnd ? kEofObject : kExpectedValue);
}

bool VariantReader::refuse_bare(std::string_view shape) {
  return r_.fail(fmt::format("invalid type: unit variant, expected {}", shape));
}

// A bare name is complete in itself; in the object form the content must be null.
bool VariantReader::unit() { return bare_ || r_.read_null(); }

bool VariantReader::fields(std::initializer_list<Field> fields) {
  if (bare_) return refuse_bare("struct variant");
  // Uses the name at index_, so after a fallback the message shows the fallback's name and not the
  // one received.
  return r_.read_fields(Expected{"struct variant ", variants_.enum_name, variants_.names[index_]},
                        std::span<const Field>(fields.begin(), fields.size()));
}

} // namespace core::json
