#pragma once
// The JSON kit: every command, event, record and state file of the system is read and written
// with it; nothing else in the tree parses or writes JSON by hand.
//
//   json::parse<T>(text)           one whole text -> Result<T> (only whitespace may follow)
//   json::to_string(v)             compact text   -> Result<std::string>
//   json::to_string(v, Pretty)     the workspace file's layout
//   json::append(buffer, v)        compact text appended to a buffer (a frame being built)
//
// A type takes part by two free functions beside it, found by argument-dependent lookup:
//
//   bool read_json(json::Reader& r, T& out);         // false once r holds the failure
//   void write_json(json::Writer& w, const T& v);
//
// A RECORD reads from an object (keys in any order, unknown keys skipped, a repeated key refused,
// "missing field `argv`") or from an array of its fields in declaration order ("invalid length 0,
// expected struct TerminalCommand with 2 elements"). Read into a fresh value: a field that may be
// absent keeps the value of its member initialiser.
//
//   struct TerminalCommand {
//     std::vector<std::string> argv;     // required
//     bool keep_open = false;            // false when absent; written only when true
//     std::optional<std::string> title;  // absent or null is none; left out when none
//   };
//
//   bool read_json(json::Reader& r, TerminalCommand& v) {
//     return r.read_struct("TerminalCommand", {
//         json::field("argv", v.argv),
//         json::field("keep_open", v.keep_open).defaulted(),
//         json::field("title", v.title),
//     });
//   }
//
//   void write_json(json::Writer& w, const TerminalCommand& v) {
//     w.begin_object();
//     w.field("argv", v.argv);
//     w.field_if_true("keep_open", v.keep_open);
//     w.field_if_some("title", v.title);
//     w.end_object();
//   }
//
// An ENUM is externally tagged: a variant without data is its name as a string ("Horizontal",
// also read from {"Horizontal":null}); a variant with data is an object with one key, its name.
//
//   enum class SplitDirection { Horizontal, Vertical };
//   constexpr std::string_view kSplitDirectionNames[] = {"Horizontal", "Vertical"};
//   constexpr json::Variants kSplitDirection{"SplitDirection", kSplitDirectionNames};
//   bool read_json(json::Reader& r, SplitDirection& v) {
//     return json::read_unit_enum(r, kSplitDirection, v);
//   }
//   void write_json(json::Writer& w, SplitDirection v) {
//     json::write_unit_enum(w, kSplitDirection, v);
//   }
//
//   struct NewTab { std::uint64_t session = 0; std::optional<std::uint32_t> position; };
//   using MoveTo = std::variant<NewTab, std::uint64_t /* IntoTab: a tab id */>;
//   constexpr std::string_view kMoveToNames[] = {"NewTab", "IntoTab"};
//   constexpr json::Variants kMoveTo{"MoveTo", kMoveToNames};
//
//   bool read_move_to(json::Reader& r, MoveTo& out) {
//     return r.read_enum(kMoveTo, [&](json::VariantReader& v) {
//       if (v.index() == 0) {
//         auto& x = out.emplace<NewTab>();
//         return v.fields({json::field("session", x.session), json::field("position",
//         x.position)});
//       }
//       return v.value(out.emplace<1>());  // {"IntoTab": 7}
//     });
//   }
//   void write_move_to(json::Writer& w, const MoveTo& m) {
//     if (const auto* x = std::get_if<NewTab>(&m)) {
//       w.begin_variant("NewTab");
//       w.begin_object();
//       w.field("session", x->session);
//       w.field_if_some("position", x->position);
//       w.end_object();
//       w.end_variant();
//     } else {
//       w.begin_variant("IntoTab");
//       w.value(std::get<1>(m));
//       w.end_variant();
//     }
//   }
//
// core/tests/json_record_test.cpp runs these examples. Custom checks fail with
// `return r.fail("RunId must be run_ followed by 32 lowercase hex digits");` (the record around
// the value gives the failure its place).

#include <string>
#include <string_view>

#include "core/error/result.h"
#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace core::json {

// Reads one value of type T from a whole text.
template <class T> Status parse_into(std::string_view text, T& out) {
  Reader r(text);
  if (r.read(out) && r.finish()) return ok();
  return r.to_error();
}

template <class T> Result<T> parse(std::string_view text) {
  T value{};
  if (Status s = parse_into(text, value); !s.ok()) return std::move(s).error();
  return value;
}

// Appends the compact text of `v`; on failure the buffer is left as it was.
template <class T> Status append(std::string& out, const T& v) {
  const std::size_t size = out.size();
  Writer w(out);
  w.value(v);
  if (w.ok()) return ok();
  out.resize(size);
  return w.error();
}

template <class T> Result<std::string> to_string(const T& v, Layout layout = Layout::Compact) {
  std::string out;
  Writer w(out, layout);
  w.value(v);
  if (!w.ok()) return w.error();
  return out;
}

// An enum whose variants carry no data, read into and written from a C++ enum whose values are
// the variant indices.
template <class E> bool read_unit_enum(Reader& r, const Variants& variants, E& out) {
  return r.read_enum(variants, [&](VariantReader& v) {
    out = static_cast<E>(v.index());
    return v.unit();
  });
}

template <class E> void write_unit_enum(Writer& w, const Variants& variants, E value) {
  w.unit_variant(variants.names[static_cast<std::size_t>(value)]);
}

} // namespace core::json
