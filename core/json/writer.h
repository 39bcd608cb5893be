#pragma once
// core::json::Writer: appends JSON to one byte buffer, in the order the caller writes it.
//
// Two layouts share every call: compact (no whitespace at all: events, commands, records on the
// wire) and pretty (the workspace file: two spaces per level, one member or element per line,
// "key": value, empty containers as {} and [], no newline at the end).
//
// Strings are written with the escapes \" \\ \b \f \n \r \t and \u00XX for the other control
// bytes; DEL, "/" and non-ASCII text are written as they are. The writer never emits invalid
// UTF-8: a byte that does not belong to a valid sequence becomes U+FFFD (and trips an assertion
// in debug builds, since the caller should not have handed it over). A float that is not finite
// cannot be written: the writer fails and the text must not be used.

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error/error.h"

namespace core::json {

class Value;

enum class Layout { Compact, Pretty };

class Writer {
public:
  explicit Writer(std::string& out, Layout layout = Layout::Compact) : out_(out), layout_(layout) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // False once a value could not be written; the text written so far must then be dropped.
  bool ok() const { return error_.empty(); }
  Error error() const { return Error(error_); }
  // Records a failure (the first one is kept).
  void fail(std::string message);

  // --- values -------------------------------------------------------------------------------
  // Writes one value: bool, integers, float, double, strings, std::optional (null when none),
  // std::vector, std::set, std::array, std::map (string or integer keys), json::Value, or a type
  // with `void write_json(json::Writer&, const T&)` found by argument-dependent lookup.
  template <class T> void value(const T& v);

  void null();
  void boolean(bool v);
  void integer(std::uint64_t v);
  void integer(std::int64_t v);
  void number(double v); // shortest text that reads back as the same double
  void number(float v);  // shortest text that reads back as the same float
  void string(std::string_view v);
  // An already written JSON value, copied as it is (compact text).
  void raw(std::string_view json);

  // --- objects ------------------------------------------------------------------------------
  void begin_object();
  void key(std::string_view k);
  void end_object();

  // A member: the key and its value.
  template <class T> void field(std::string_view k, const T& v) {
    key(k);
    value(v);
  }
  // A member left out when the optional holds nothing.
  template <class T> void field_if_some(std::string_view k, const std::optional<T>& v) {
    if (v) field(k, *v);
  }
  // A flag left out when false.
  void field_if_true(std::string_view k, bool flag) {
    if (flag) field(k, true);
  }
  // A member left out when empty (strings, lists, maps).
  template <class T> void field_if_not_empty(std::string_view k, const T& v) {
    if (!v.empty()) field(k, v);
  }

  // --- arrays -------------------------------------------------------------------------------
  void begin_array();
  void end_array();

  // --- enums (externally tagged) ------------------------------------------------------------
  // A variant without data: its name as a string.
  void unit_variant(std::string_view name) { string(name); }
  // A variant with data: an object with one key, the name; write the content between the calls.
  void begin_variant(std::string_view name) {
    begin_object();
    key(name);
  }
  void end_variant() { end_object(); }

private:
  void before_value();
  void newline_indent();
  void write_value(const Value& v);

  std::string& out_;
  Layout layout_;
  // One entry per open container: whether it has a member or element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
  std::string error_;
};

namespace detail {
template <class T> struct is_writable_optional : std::false_type {};
template <class T> struct is_writable_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_sequence : std::false_type {};
template <class T, class A> struct is_sequence<std::vector<T, A>> : std::true_type {};
template <class T, class C, class A> struct is_sequence<std::set<T, C, A>> : std::true_type {};
template <class T, std::size_t N> struct is_sequence<std::array<T, N>> : std::true_type {};
template <class T> struct is_writable_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_writable_map<std::map<K, V, C, A>> : std::true_type {};
} // namespace detail

template <class T> void Writer::value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    integer(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    integer(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    number(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    write_value(v);
  } else if constexpr (detail::is_writable_optional<T>::value) {
    if (v) {
      value(*v);
    } else {
      null();
    }
  } else if constexpr (detail::is_sequence<T>::value) {
    begin_array();
    for (const auto& e : v)
      value(e);
    end_array();
  } else if constexpr (detail::is_writable_map<T>::value) {
    begin_object();
    for (const auto& [k, e] : v) {
      if constexpr (std::is_integral_v<std::decay_t<decltype(k)>>) {
        key(std::to_string(k));
      } else {
        key(k);
      }
      value(e);
    }
    end_object();
  } else {
    write_json(*this, v);
  }
}

} // namespace core::json
