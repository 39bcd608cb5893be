// Terraform configurations written as JSON (*.tf.json): the same nodes, references, values and
// facts as the HCL reader, from a JSON tree that keeps its members in the order of the text.
// Strings that hold "${" or "%{" are Terraform templates and go through the HCL parser.

#include <fmt/format.h>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "terraform/declarations.h"
#include "terraform/hcl/parser.h"

namespace calloverdine_terraform {
namespace {

using core::json::Value;

// The block walk adds structure, label and limit diagnostics only below this many.
constexpr std::size_t kMaxWalkDiagnostics = 128;

// The escaped opener "$${" matches too, because it contains "${"; the HCL parser then reads it as
// literal text.
bool holds_template(std::string_view s) {
  return s.find("${") != std::string_view::npos || s.find("%{") != std::string_view::npos;
}

// Builds the dotted path of a nested member: "b" inside "a" becomes "a.b", and a member of the
// body itself keeps its bare key.
std::string member_name(std::string_view prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
}

// Walks the JSON tree and appends nodes and diagnostics to the shared output. blocks() peels off
// the label levels and makes the nodes, and references() then goes through each body, recording
// static values, references and facts under dotted names.
class JsonReader {
public:
  JsonReader(const FileContext &file, Parsed &out) : file_(file), out_(out) {}

  // Descends one object level per label still expected. With `expected` 2, {"a": {"b": {}}}
  // collects the labels "a" and "b" and reaches the body at 0. `labels` is one stack shared by the
  // recursion, so each push is undone before the next member.
  void blocks(std::string_view keyword, const Value &value, std::vector<std::string> &labels,
              std::size_t expected) {
    if (out_.nodes.size() >= kMaxNodes) {
      // Later calls return just as early but without a message, so the limit is reported at most
      // once per file.
      if (!limit_written_) walk_diagnostic("declaration limit reached");
      limit_written_ = true;
      return;
    }
    // An array counts as repeated bodies only after the labels are complete; each element becomes
    // a node with the same labels. Further up, an array is reported as an invalid structure.
    if (expected == 0 && value.is_array()) {
      for (const auto &element : value.as_array())
        blocks(keyword, element, labels, expected);
      return;
    }
    if (!value.is_object()) {
      walk_diagnostic(fmt::format("invalid {} block structure", keyword));
      return;
    }
    if (expected > 0) {
      for (const auto &member : value.as_object()) {
        labels.push_back(member.key);
        blocks(keyword, member.value, labels, expected - 1);
        labels.pop_back();
      }
      return;
    }
    if (keyword == "locals") {
      for (const auto &member : value.as_object()) {
        // One locals object can hold any number of members, so the check at the top of the
        // function is not enough here.
        if (out_.nodes.size() >= kMaxNodes) break;
        auto node = new_local(file_, member.key, {0, file_.text.size()});
        if (!node) continue;
        // The path starts at "value" and not at the local's own name, so a nested member "x" is
        // recorded as "value.x".
        references(member.value, "value", *node, {});
        settle_references(*node);
        out_.nodes.push_back(std::move(*node));
      }
      return;
    }
    auto node = new_node(file_, keyword, labels, {0, file_.text.size()});
    if (!node) {
      walk_diagnostic("invalid declaration labels");
      return;
    }
    // Sorted once the whole body is read, not at every level of it.
    references(value, "", *node, {});
    settle_references(*node);
    const Value *source = value.find("source");
    // Only a string without "${" is kept as the source. Any other case clears the field, so
    // nothing set earlier stays behind.
    if (source && source->is_string() && source->as_string().find("${") == std::string::npos) {
      node->source = source->as_string();
    } else {
      node->source.reset();
    }
    if (node->kind == NodeKind::provider) {
      const Value *alias = value.find("alias");
      if (alias && alias->is_string()) add_alias(*node, alias->as_string());
    }
    out_.nodes.push_back(std::move(*node));
  }

  // Reads one value of a declaration body into the node, under the attribute name `name`.
  void references(const Value &value, const std::string &name, Node &node,
                  const std::vector<std::string> &ignored) {
    record(value, name, node);
    // These three attributes of a variable are recorded above if they are scalars, but not
    // searched for references. The names are full paths, so a nested "x.default" is still read.
    if (node.kind == NodeKind::variable &&
        (name == "type" || name == "default" || name == "description"))
      return;
    switch (value.type()) {
    case Value::Type::Bool:
    case Value::Type::Number:
      if (fact_name(last_part(name))) push_fact(node, name, value.to_string());
      break;
    case Value::Type::String:
      string_references(value.as_string(), name, node, ignored);
      break;
    case Value::Type::Array:
      // Elements carry the attribute's own name, without an index.
      for (const auto &element : value.as_array())
        references(element, name, node, ignored);
      break;
    case Value::Type::Object:
      for (const auto &member : value.as_object()) {
        // A "dynamic" member holds generated blocks by label and needs the iterator's scope; if it
        // is not an object it is read as an ordinary member.
        if (member.key == "dynamic" && member.value.is_object()) {
          for (const auto &dynamic : member.value.as_object())
            dynamic_block(dynamic.value, dynamic.key, name, node, ignored);
        } else {
          references(member.value, member_name(name, member.key), node, ignored);
        }
      }
      break;
    case Value::Type::Null:
      break;
    }
  }

private:
  void walk_diagnostic(std::string_view what) {
    // The cap compares with all diagnostics in the output. The expression errors further down do
    // not pass through here, yet they count towards it.
    if (out_.diagnostics.size() < kMaxWalkDiagnostics)
      out_.diagnostics.push_back(file_.diagnostic(what));
  }

  // The static value of a boolean, a number or a string.
  void record(const Value &value, const std::string &name, Node &node) {
    if (value.type() == Value::Type::Bool || value.type() == Value::Type::Number) {
      node.values.insert_or_assign(name, StaticValue{value.to_string(), StaticKind::literal});
      return;
    }
    if (!value.is_string()) return;
    const std::string &s = value.as_string();
    // Tries a string that looks like a single interpolation: "${a}" gives the inner text "a".
    // "${a}-${b}" has the same ends, but its inner text "a}-${b" does not parse, so it falls
    // through and is kept whole as an expression.
    if (s.size() >= 3 && s.starts_with("${") && s.ends_with("}")) {
      const std::string_view inner = std::string_view(s).substr(2, s.size() - 3);
      const auto expr = hcl::parse_expression(inner);
      if (expr.ok()) {
        record_value(node, name, expr.value, inner);
        return;
      }
    }
    // A longer string records no value at all; it is not cut short.
    if (s.size() <= kMaxValueText)
      node.values.insert_or_assign(
          name, StaticValue{s, holds_template(s) ? StaticKind::expression : StaticKind::literal});
  }

  void string_references(const std::string &s, const std::string &name, Node &node,
                         const std::vector<std::string> &ignored) {
    // Provider strings name their target directly, so "x.y" becomes the reference "provider.x.y"
    // without going through the expression parser.
    if (name == "provider" || name.starts_with("providers.")) {
      node.references.push_back({fmt::format("provider.{}", s),
                                 name == "provider" ? "provider" : "providers", std::nullopt});
    } else if (name == "depends_on") {
      // The string is itself an expression, without "${...}" around it, so it is not read as a
      // template. No names are ignored here, not even the iterator of an enclosing dynamic block.
      const auto expr = hcl::parse_expression(s);
      if (!expr.ok()) {
        out_.diagnostics.push_back(file_.diagnostic("invalid depends_on expression"));
      } else {
        calloverdine_terraform::references(node, expr.value, "depends_on", {});
      }
    } else if (holds_template(s)) {
      const auto tmpl = hcl::parse_template(s);
      if (!tmpl.ok()) {
        out_.diagnostics.push_back(file_.diagnostic("invalid JSON template expression"));
      } else {
        calloverdine_terraform::references(node, tmpl.value, name, ignored);
      }
    }
    // Runs whichever branch was taken above, so a string can give both references and a fact.
    if (fact_name(last_part(name)) && s.size() <= kMaxValueText) push_fact(node, name, s);
  }

  void dynamic_block(const Value &value, std::string_view label, const std::string &enclosing,
                     Node &node, const std::vector<std::string> &ignored) {
    if (value.is_array()) {
      for (const auto &element : value.as_array())
        dynamic_block(element, label, enclosing, node, ignored);
      return;
    }
    if (!value.is_object()) return;
    const Value *named = value.find("iterator");
    // Without an "iterator" string the block's label is the iterator name, so "setting.value"
    // inside a dynamic block "setting" is not taken for an outside reference.
    const std::string iterator =
        named && named->is_string() ? named->as_string() : std::string(label);
    // A copy, so the name is ignored only within this block and in dynamic blocks nested in it.
    auto scoped = ignored;
    scoped.push_back(iterator);
    for (const auto &member : value.as_object()) {
      // These two are read outside the iterator's scope, so `for_each` keeps its references even
      // to something that shares the iterator's name.
      const bool outer = member.key == "for_each" || member.key == "iterator";
      references(member.value, member_name(enclosing, fmt::format("dynamic.{}", member.key)), node,
                 outer ? ignored : scoped);
    }
  }

  // Both are held by reference and must outlive the reader.
  const FileContext &file_;
  Parsed &out_;
  bool limit_written_ = false;
};

} // namespace

void read_json_configuration(const FileContext &file, Parsed &out) {
  core::json::Reader reader(file.text);
  Value root;
  if (!reader.read(root) || !reader.finish()) {
    out.diagnostics.push_back(
        fmt::format("{}:{}: JSON syntax error", file.path, reader.error().line));
    return;
  }
  if (!root.is_object()) {
    out.diagnostics.push_back(file.diagnostic("expected a Terraform JSON object"));
    return;
  }
  JsonReader walk(file, out);
  for (const auto &member : root.as_object()) {
    const std::string &keyword = member.key;
    // The number of label levels between the keyword and the body: two for resources and data, one
    // for the named blocks, none for locals.
    std::size_t expected = 0;
    if (keyword == "resource" || keyword == "data") {
      expected = 2;
    } else if (keyword == "module" || keyword == "output" || keyword == "provider" ||
               keyword == "variable") {
      expected = 1;
    } else if (keyword == "terraform") {
      // Skipped without a diagnostic, unlike the unknown keywords below.
      continue;
    } else if (keyword != "locals") {
      out.diagnostics.push_back(
          file.diagnostic(fmt::format("{} blocks are not represented", keyword)));
      continue;
    }
    std::vector<std::string> labels;
    walk.blocks(keyword, member.value, labels, expected);
  }
}

} // namespace calloverdine_terraform
