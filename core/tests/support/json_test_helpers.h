#pragma once
// Short forms for tests of JSON records: write a value, read one that must read, or get the text
// with which a reader refuses.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/json.h"

namespace core::testing {

template <class T> std::string write(const T& v) { return *json::to_string(v); }

template <class T> T read(std::string_view text) {
  auto r = json::parse<T>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().joined();
  return r.ok() ? std::move(*r) : T{};
}

// The reader's error text, or "" when the text reads.
template <class T> std::string refusal(std::string_view text) {
  auto r = json::parse<T>(text);
  return r.ok() ? "" : r.error().message();
}

} // namespace core::testing
