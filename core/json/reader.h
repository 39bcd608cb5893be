#pragma once
// core::json::Reader: the strict pull reader that every command, event, record and state file is
// read with. It walks the bytes of one JSON text without building a document, and fails at the
// first problem with the exact text and place the protocol fixes ("missing field `x` at line 1
// column 12"). See core/json/json.h for how a record's reader is written.
//
// Rules it keeps everywhere:
// - whitespace is space, tab, line feed and carriage return only;
// - at most 127 arrays and objects read (not skipped) may be open at once ("recursion limit
//   exceeded"); values of unknown keys are skipped iteratively and do not count;
// - strings read are unescaped and must be valid UTF-8; skipped strings are only checked for
//   well-formed escapes and control characters;
// - a record reads from an object (keys in any order, unknown keys skipped, a repeated key
//   refused) or from an array of its fields in declaration order;
// - the first failure wins: every later call returns false and changes nothing.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error/error.h"

namespace core::json {

class Reader;
class Value;

// The first failure of a read: its text and, for nearly every failure, its place.
struct ReadError {
  std::string message;
  // Lines count from 1; the column is the number of bytes between the start of the line and the
  // place. Line 0 means the failure has no place (a bare variant name given for a struct variant).
  std::size_t line = 0;
  std::size_t column = 0;

  // "message at line L column C", or the bare message when there is no place.
  std::string text() const;
};

// What a reader expected, as "invalid type" and "invalid length" texts name it: "u64",
// "a string", "struct TerminalSize", "struct variant MoveTo::NewTab". The pieces are joined only
// when a failure needs the text.
struct Expected {
  std::string_view prefix; // "struct ", "struct variant ", ... or the whole text
  std::string_view name = {};
  std::string_view variant = {}; // joined to `name` by "::" when not empty

  std::string text() const;
};

// One field of a record: its key and where its value goes. Made by `field()`.
class Field {
public:
  // The field may be absent: a missing key, or an array form that ends before it. It then keeps
  // the value it had, so records are read into fresh values whose member initialisers hold the
  // defaults.
  Field defaulted() const {
    Field f = *this;
    f.defaulted_ = true;
    return f;
  }
  std::string_view key() const { return key_; }

private:
  friend class Reader;
  template <class T> friend Field field(std::string_view key, T& target);
  template <class T> friend Field field(std::string_view key, T& target, bool (*read)(Reader&, T&));

  using Erased = void (*)();
  using Thunk = bool (*)(Reader&, void* target, Erased custom);

  std::string_view key_;
  void* target_ = nullptr;
  Thunk read_ = nullptr;
  Erased custom_ = nullptr;
  bool defaulted_ = false;
  // A std::optional field: a missing key in the object form reads as none. In the array form its
  // element must still stand (null for none) unless the field is also defaulted.
  bool optional_ = false;
};

// The variants of an externally tagged enum, in declaration order:
//   constexpr std::string_view kMoveToNames[] = {"NewTab", "IntoTab"};
//   constexpr json::Variants kMoveTo{"MoveTo", kMoveToNames};
struct Variants {
  std::string_view enum_name; // names struct variants in errors: "struct variant MoveTo::NewTab"
  std::span<const std::string_view> names;
  // The unit variant that unknown names read as (ErrorCode's `Other`), or -1: unknown names fail.
  int other = -1;
};

// The variant an enum reader found; handed to the callback of `Reader::read_enum`, which calls
// exactly one of `unit`, `value` or `fields` for the variant's shape.
class VariantReader {
public:
  std::size_t index() const { return index_; }
  // The variant's name as it was read (for the catch-all variant, the unknown name). Valid until
  // the variant's content is read.
  std::string_view name() const { return name_; }
  // Whether the variant came as a bare string (no content).
  bool bare() const { return bare_; }

  // A variant without data: a bare string, or an object whose one value is null.
  bool unit();
  // A variant with one value: {"Name": value}.
  template <class T> bool value(T& out);
  // A variant with named fields: {"Name": {fields}} or {"Name": [fields]}.
  bool fields(std::initializer_list<Field> fields);

private:
  friend class Reader;
  VariantReader(Reader& r, const Variants& v) : r_(r), variants_(v) {}
  bool refuse_bare(std::string_view shape);

  Reader& r_;
  const Variants& variants_;
  std::size_t index_ = 0;
  std::string_view name_;
  bool bare_ = false;
};

template <class T> Field field(std::string_view key, T& target);

class Reader {
public:
  // At most this many arrays and objects that are read (not skipped) may be open at once.
  static constexpr int kMaxDepth = 127;

  explicit Reader(std::string_view text) : text_(text) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  // The first failure (call only after a read returned false).
  ReadError error() const;
  // The first failure as an error of the error chain, its text being ReadError::text().
  Error to_error() const { return Error(error().text()); }
  // The byte offset of the next byte to read.
  std::size_t offset() const { return i_; }

  // Only whitespace may follow ("trailing characters"); call after the one value of a whole text.
  bool finish();

  // --- values -------------------------------------------------------------------------------
  // Reads one value of type T: bool, integers, float, double, std::string, std::optional,
  // std::vector, std::set, std::array, std::map (string or integer keys), json::Value, or a type
  // with `bool read_json(json::Reader&, T&)` found by argument-dependent lookup.
  template <class T> bool read(T& out);

  bool read_null(); // null only ("invalid type: ..., expected unit")
  bool read_bool(bool& out);
  template <std::integral T> bool read_integer(T& out);
  bool read_number(double& out); // any JSON number
  bool read_number(float& out);  // any JSON number, held as the nearest float
  bool read_string(std::string& out);
  // Like read_string, without a copy: the view is valid until the next call on this reader.
  bool read_str(std::string_view& out);
  // Passes over one well-formed value of any kind, without recursion and without spending the
  // nesting budget.
  bool skip();

  // What the next value is, after whitespace, without taking it. End: the input ended.
  enum class Next { End, Null, Bool, Number, String, Array, Object, Other };
  Next peek();

  // --- records and containers ---------------------------------------------------------------
  // A record from an object or an array of its fields; `name` makes the texts "struct {name}" and
  // "struct {name} with N elements".
  bool read_struct(std::string_view name, std::initializer_list<Field> fields);
  bool read_fields(const Expected& expected, std::span<const Field> fields);

  // An array; `element()` reads one element with this reader and returns false on failure.
  template <class F> bool read_seq(const Expected& expected, F&& element);
  // An object; `entry(key)` is called for each member with its decoded key (valid until the value
  // is read) and may read the value with this reader; a value it leaves unread is skipped.
  template <class F> bool read_map(const Expected& expected, F&& entry);
  // An object whose keys are integers in quotes ("12"): `entry(key)` as above.
  template <std::integral K, class F> bool read_int_map(const Expected& expected, F&& entry);

  // An externally tagged enum: a bare string for a variant without data, or an object with one
  // key naming the variant. `variant(VariantReader&)` reads the variant's content.
  template <class F> bool read_enum(const Variants& variants, F&& variant);

  // --- failures -----------------------------------------------------------------------------
  // A failure without a place of its own: the record or container being read places it where it
  // stopped. Returns false.
  bool fail(std::string message);
  // "invalid type: {found}, expected {expected}" for the value at the reader's position (takes the
  // scalar it describes). Returns false.
  bool fail_invalid_type(const Expected& expected);
  // Gives a failure without a place the reader's current place.
  void place_failure();

private:
  friend class VariantReader;
  friend class Value;

  // The syntax failures; their texts are in reader.cpp.
  enum Code : int {
    kEofList,
    kEofObject,
    kEofString,
    kEofValue,
    kExpectedColon,
    kExpectedListCommaOrEnd,
    kExpectedObjectCommaOrEnd,
    kExpectedIdent,
    kExpectedValue,
    kExpectedDoubleQuote,
    kInvalidEscape,
    kInvalidNumber,
    kNumberOutOfRange,
    kInvalidUnicode,
    kControlChar,
    kKeyMustBeString,
    kExpectedNumericKey,
    kLoneLeadingSurrogate,
    kTrailingComma,
    kTrailingCharacters,
    kUnexpectedEndOfHexEscape,
    kRecursionLimit,
  };
  enum class Step { Failed, End, Item };
  struct Number {
    enum Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  static constexpr int kEnd = -1;
  static constexpr int kFailed = -2;

  int skip_ws();
  int value_start();
  bool fail_code(Code code, std::size_t at);
  bool fail_here(Code code) { return fail_code(code, i_); }
  bool fail_peek(Code code);
  bool enter();
  void leave() { ++remaining_depth_; }
  bool parse_ident(std::string_view rest);
  bool parse_colon();
  bool parse_str(std::string_view& out);
  bool parse_escape();
  bool decode_hex(std::uint16_t& out);
  bool skip_str();
  bool skip_number();
  bool parse_number(bool positive, Number& out);
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view kind);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view kind);
  bool read_any_number(Number& out, const Expected& expected);
  bool read_value(Value& out);
  bool invalid_number_type(const Number& n, const Expected& expected);
  bool begin_container(char open, const Expected& expected);
  Step next_element(bool& first);
  // Reads the next key of an object into `key`; with a null `key` stops at its opening quote.
  Step next_key(bool& first, std::string_view* key);
  bool end_seq(bool ok);
  bool end_map(bool ok);
  bool parse_int_key(bool is_signed, std::uint64_t max, std::int64_t min, std::string_view kind,
                     std::uint64_t& out_unsigned, std::int64_t& out_signed);
  bool visit_fields_map(const Expected& expected, std::span<const Field> fields);
  bool visit_fields_seq(const Expected& expected, std::span<const Field> fields);
  bool begin_enum(VariantReader& v);
  bool end_enum(const VariantReader& v);
  bool unknown_variant(std::string_view name, const Variants& variants);

  std::string_view text_;
  std::size_t i_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  bool pending_colon_ = false; // a map's key was read; its colon is taken before the value
  bool failed_ = false;
  std::string message_;
  std::size_t error_at_ = kNoPlace;
  std::string scratch_; // unescaped text of the last string read
  std::string skip_stack_;
  static constexpr std::size_t kNoPlace = static_cast<std::size_t>(-1);
};

// --- field() ------------------------------------------------------------------------------------

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
} // namespace detail

// A field read by the reader for its type.
template <class T> Field field(std::string_view key, T& target) {
  Field f;
  f.key_ = key;
  f.target_ = &target;
  f.read_ = [](Reader& r, void* p, Field::Erased) { return r.read(*static_cast<T*>(p)); };
  f.optional_ = detail::is_optional<T>::value;
  return f;
}

// A field read by a function of its own: field("run", v.run, read_run_id).
template <class T> Field field(std::string_view key, T& target, bool (*read)(Reader&, T&)) {
  Field f;
  f.key_ = key;
  f.target_ = &target;
  f.custom_ = reinterpret_cast<Field::Erased>(read);
  f.read_ = [](Reader& r, void* p, Field::Erased custom) {
    return reinterpret_cast<bool (*)(Reader&, T&)>(custom)(r, *static_cast<T*>(p));
  };
  f.optional_ = detail::is_optional<T>::value;
  return f;
}

// --- templates ----------------------------------------------------------------------------------

namespace detail {
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_set : std::false_type {};
template <class T, class C, class A> struct is_set<std::set<T, C, A>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class T> struct is_std_array : std::false_type {};
template <class T, std::size_t N> struct is_std_array<std::array<T, N>> : std::true_type {};

template <class T> constexpr std::string_view integer_kind() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_unsigned_v<T>)
    return sizeof(T) == 8 ? "u64" : "u32";
  else
    return sizeof(T) == 8 ? "i64" : "i32";
}

// "an array of length N", with N in decimal, for std::array readers.
std::string array_of_length(std::size_t n);
} // namespace detail

template <std::integral T> bool Reader::read_integer(T& out) {
  static_assert(!std::is_same_v<T, bool>, "read a bool with read_bool");
  constexpr std::string_view kind = detail::integer_kind<T>();
  if constexpr (std::is_unsigned_v<T>) {
    std::uint64_t v = 0;
    if (!read_unsigned(v, std::numeric_limits<T>::max(), kind)) return false;
    out = static_cast<T>(v);
  } else {
    std::int64_t v = 0;
    if (!read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), kind))
      return false;
    out = static_cast<T>(v);
  }
  return true;
}

template <class F> bool Reader::read_seq(const Expected& expected, F&& element) {
  if (!begin_container('[', expected)) return false;
  bool first = true;
  bool ok = true;
  for (;;) {
    const Step step = next_element(first);
    if (step == Step::End) break;
    if (step == Step::Failed || !element()) {
      ok = false;
      break;
    }
  }
  leave();
  return end_seq(ok);
}

template <class F> bool Reader::read_map(const Expected& expected, F&& entry) {
  if (!begin_container('{', expected)) return false;
  bool first = true;
  bool ok = true;
  std::string_view key;
  for (;;) {
    const Step step = next_key(first, &key);
    if (step == Step::End) break;
    if (step == Step::Failed || !entry(key)) {
      ok = false;
      break;
    }
  }
  leave();
  return end_map(ok);
}

template <std::integral K, class F> bool Reader::read_int_map(const Expected& expected, F&& entry) {
  if (!begin_container('{', expected)) return false;
  bool first = true;
  bool ok = true;
  for (;;) {
    // Integer keys are read from the raw text: the key's first byte must be a digit or a minus.
    const Step step = next_key(first, nullptr);
    if (step == Step::End) break;
    if (step == Step::Failed) {
      ok = false;
      break;
    }
    std::int64_t s = 0;
    std::uint64_t u = 0;
    if constexpr (std::is_unsigned_v<K>) {
      ok = parse_int_key(false, std::numeric_limits<K>::max(), 0, detail::integer_kind<K>(), u, s);
    } else {
      ok = parse_int_key(true, std::numeric_limits<K>::max(), std::numeric_limits<K>::min(),
                         detail::integer_kind<K>(), u, s);
    }
    if (!ok || !entry(std::is_unsigned_v<K> ? static_cast<K>(u) : static_cast<K>(s))) {
      ok = false;
      break;
    }
  }
  leave();
  return end_map(ok);
}

template <class F> bool Reader::read_enum(const Variants& variants, F&& variant) {
  VariantReader v(*this, variants);
  if (!begin_enum(v)) return false;
  if (!variant(v)) return false;
  return end_enum(v);
}

template <class T> bool VariantReader::value(T& out) {
  if (bare_) return refuse_bare("newtype variant");
  return r_.read(out);
}

template <class T> bool Reader::read(T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(out);
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(out);
  } else if constexpr (std::is_floating_point_v<T>) {
    return read_number(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(out);
  } else if constexpr (std::is_same_v<T, Value>) {
    return read_value(out);
  } else if constexpr (detail::is_optional<T>::value) {
    // null is none; anything else is the inner value.
    if (peek() == Next::Null) {
      if (!read_null()) return false;
      out.reset();
      return true;
    }
    if (failed_) return false;
    out.emplace();
    return read(*out);
  } else if constexpr (detail::is_vector<T>::value) {
    out.clear();
    return read_seq(Expected{"a sequence"}, [&] {
      out.emplace_back();
      return read(out.back());
    });
  } else if constexpr (detail::is_set<T>::value) {
    out.clear();
    return read_seq(Expected{"a sequence"}, [&] {
      typename T::value_type v{};
      if (!read(v)) return false;
      out.insert(std::move(v));
      return true;
    });
  } else if constexpr (detail::is_std_array<T>::value) {
    std::size_t n = 0;
    const std::string expected = detail::array_of_length(out.size());
    if (!begin_container('[', Expected{expected})) return false;
    bool first = true;
    bool ok = true;
    for (; n < out.size(); ++n) {
      const Step step = next_element(first);
      if (step == Step::End) {
        ok = fail("invalid length " + std::to_string(n) + ", expected " + expected);
        break;
      }
      if (step == Step::Failed || !read(out[n])) {
        ok = false;
        break;
      }
    }
    leave();
    return end_seq(ok);
  } else if constexpr (detail::is_map<T>::value) {
    using K = typename T::key_type;
    out.clear();
    if constexpr (std::is_same_v<K, std::string>) {
      // A key given twice keeps its last value.
      return read_map(Expected{"a map"}, [&](std::string_view key) {
        std::string k(key);
        typename T::mapped_type v{};
        if (!read(v)) return false;
        out.insert_or_assign(std::move(k), std::move(v));
        return true;
      });
    } else {
      static_assert(std::is_integral_v<K>, "map keys are strings or integers");
      return read_int_map<K>(Expected{"a map"}, [&](K key) {
        typename T::mapped_type v{};
        if (!read(v)) return false;
        out.insert_or_assign(key, std::move(v));
        return true;
      });
    }
  } else {
    return read_json(*this, out);
  }
}

} // namespace core::json
