#pragma once
// The steps that turn declarations into nodes, shared by the HCL and the JSON configuration
// readers: making a node, finding what an expression refers to, and keeping a node's static
// values and facts within their limits.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terraform/hcl/syntax.h"
#include "terraform/parser.h"

namespace calloverdine_terraform {

// Where a declaration is: the file's path and text (for lines and spans).
struct FileContext {
  std::string_view path;
  std::string_view text;
  std::vector<std::size_t> newlines; // offsets of every "\n", for line numbers

  FileContext(std::string_view path, std::string_view text);
  std::string folder() const;
  std::size_t line_of(std::size_t offset) const;
  // "{path}: {what}".
  std::string diagnostic(std::string_view what) const;
};

bool fact_name(std::string_view name);
// The text without white space (and newlines) at either end.
std::string_view trim(std::string_view s);
// The last "."-separated part of an attribute name.
std::string_view last_part(std::string_view name);

// A node for a declaration keyword ("resource", "data", "module", "provider", "variable",
// "output") and its labels, or none when the labels do not fit the keyword or are not
// identifiers.
std::optional<Node> new_node(const FileContext &file, std::string_view keyword,
                             const std::vector<std::string> &labels, hcl::Span span);
// A local node named by a key of a locals block, or none when the key is not an identifier.
std::optional<Node> new_local(const FileContext &file, std::string_view key, hcl::Span span);
// Appends "." and the alias to a provider's address and rebuilds its id.
void add_alias(Node &node, std::string_view alias);

// Collects the (target, output) pairs an expression refers to.
class References {
public:
  // `ignored`: iterator names that refer to nothing; `provider_context`: the value of a
  // "provider" or "providers" attribute, where a bare name names a provider.
  References(std::vector<std::string> ignored, bool provider_context)
      : ignored_(std::move(ignored)), provider_context_(provider_context) {}

  void visit(const hcl::Expr &e);
  void visit_traversal(const hcl::Expr &e);
  void visit_for_expr(const hcl::Expr &e);
  void visit_for_template_expr(const hcl::Expr &e);

  const std::set<std::pair<std::string, std::optional<std::string>>> &found() const {
    return found_;
  }

private:
  bool is_ignored(std::string_view name) const;
  void visit_steps(const hcl::Expr &e);
  void visit_iteration(const hcl::Expr &e);

  std::vector<std::string> ignored_;
  bool provider_context_;
  std::set<std::pair<std::string, std::optional<std::string>>> found_;
};

// Appends to the node the references of an expression, each with `attribute`.
void references(Node &node, const hcl::Expr &e, std::string_view attribute,
                std::vector<std::string> ignored, bool provider_context = false);
// Keeps a static value of the expression (written in `text`) under `name`, within the name
// filter of the node's kind and the length limit.
void record_value(Node &node, std::string_view name, const hcl::Expr &e, std::string_view text);
void push_fact(Node &node, std::string name, std::string text);
// Sorts the node's references and drops exact duplicates.
void settle_references(Node &node);

// Reads a *.tf.json configuration into `out`.
void read_json_configuration(const FileContext &file, Parsed &out);

} // namespace calloverdine_terraform
