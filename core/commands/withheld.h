#pragma once
// Readers for the fields beside a credential. A value of the wrong type is normally echoed in the
// error ("invalid type: string \"…\", expected u16"), and errors reach logs; a credential sent in
// the wrong place must not. These fail with the type found and without its text.

#include <string_view>

#include "core/json/reader.h"

namespace core::shared::command {

bool fail_withheld_string(json::Reader& r, std::string_view expected);

template <class T> constexpr std::string_view withheld_kind() {
  if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else
    return json::detail::integer_kind<T>();
}

template <class T> bool read_withheld(json::Reader& r, T& out) {
  if (r.peek() == json::Reader::Next::String) return fail_withheld_string(r, withheld_kind<T>());
  return r.read(out);
}

} // namespace core::shared::command
