/*
 * Runs the parser on a text in memory and turns parts of its result into flat strings that tests
 * compare as lists. The list helpers keep the order they are given, so they also expose the
 * parser's ordering.
 */
#include "model_text.h"

#include <gtest/gtest.h>

namespace calloverdine_terraform::testing {

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += text;
  return out;
}

Parsed parse_text(const std::string &path, const std::string &text) {
  return parse(core::workflow_sources::SourceFile{path, text, ""});
}

std::vector<std::string> reference_texts(const Node &node) {
  std::vector<std::string> out;
  for (const auto &r : node.references)
    out.push_back(r.target + " (" + r.attribute + ")" + (r.output ? " -> " + *r.output : ""));
  return out;
}

std::vector<std::string> fact_texts(const Node &node) {
  std::vector<std::string> out;
  for (const auto &[name, text] : node.facts)
    out.push_back(name + "=" + text);
  return out;
}

std::vector<std::string> value_texts(const Node &node) {
  // Indexed by the numeric value of the kind, so the order must follow the enum, and a new kind
  // needs an entry here or the lookup reads past the end.
  static constexpr const char *kKinds[] = {"literal", "reference", "expression"};
  std::vector<std::string> out;
  for (const auto &[name, v] : node.values)
    out.push_back(name + ": " + kKinds[static_cast<int>(v.kind)] + " " + v.text);
  return out;
}

std::vector<std::string> node_ids(const Parsed &parsed) {
  std::vector<std::string> out;
  for (const auto &n : parsed.nodes)
    out.push_back(n.id);
  return out;
}

// The reference points into parsed, which must outlive it; don't pass a temporary. With duplicates
// the last match is returned.
const Node &node_at(const Parsed &parsed, const std::string &address) {
  const Node *found = nullptr;
  int count = 0;
  for (const auto &n : parsed.nodes)
    if (n.address == address) {
      found = &n;
      ++count;
    }
  EXPECT_EQ(count, 1) << address;
  // Static, so that the reference stays valid after the return, and a missing address fails the
  // test without dereferencing null.
  static const Node kNone;
  return found ? *found : kNone;
}

} // namespace calloverdine_terraform::testing
