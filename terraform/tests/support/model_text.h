#pragma once
// Short texts of parse results, so tests compare whole lists at once.

#include <string>
#include <vector>

#include "terraform/parser.h"

namespace calloverdine_terraform::testing {

// The text `times` times over.
std::string repeat(std::string_view text, int times);

Parsed parse_text(const std::string &path, const std::string &text);
// "target (attribute)" or "target (attribute) -> output", in the node's order.
std::vector<std::string> reference_texts(const Node &node);
// "name=text" for each fact, in order.
std::vector<std::string> fact_texts(const Node &node);
// "name: literal|reference|expression text" for each value, in key order.
std::vector<std::string> value_texts(const Node &node);
// The ids of the nodes, in order.
std::vector<std::string> node_ids(const Parsed &parsed);
// The one node with this address (a failed expectation when there is not exactly one).
const Node &node_at(const Parsed &parsed, const std::string &address);

} // namespace calloverdine_terraform::testing
