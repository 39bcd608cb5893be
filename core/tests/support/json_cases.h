#pragma once
// Table tests of JSON records: each case is a text and what reading it gives, either the text
// written back (compact) or the failure's message without its place.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace core::json::testing {

// The failure of reading `text` as T, without its " at line L column C", or "ok".
template <class T> std::string failure_of(std::string_view text) {
  auto read = parse<T>(text);
  if (read.ok()) return "ok";
  const std::string message = read.error().message();
  return message.substr(0, message.find(" at line "));
}

// Reads `text` as T and writes it back compact, or gives the failure as failure_of does.
template <class T> std::string read_and_write_back(std::string_view text) {
  auto read = parse<T>(text);
  if (!read.ok()) return failure_of<T>(text);
  auto written = to_string(*read);
  return written.ok() ? *written : "write: " + written.error().message();
}

struct Case {
  std::string text;
  std::string expected;  // the text written back, or the failure
};

template <class T> void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(read_and_write_back<T>(c.text), c.expected) << c.text;
}

// Short forms for files made mostly of such tables.
template <class T> void check(const std::vector<Case>& cases) { check_cases<T>(cases); }
template <class T> std::string again(std::string_view text) { return read_and_write_back<T>(text); }

} // namespace core::json::testing
