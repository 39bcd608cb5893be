/*
 * Turns the path and text of one Terraform file into a Parsed. A size check on the text comes
 * first; then the path picks the variables, JSON or HCL reader, and that reader appends to the one
 * Parsed that is returned. The HCL reader makes a node for a block or a local, and read_body walks
 * the block's nested bodies to fill that same node. Problems become diagnostics, and reading goes
 * on where it can.
 */
#include "terraform/parser.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/workflow_sources/rules.h"
#include "terraform/budget.h"
#include "terraform/declarations.h"
#include "terraform/hcl/parser.h"

namespace calloverdine_terraform {
namespace {

bool metadata_variable(std::string_view name) {
  return std::find(METADATA_VARIABLES.begin(), METADATA_VARIABLES.end(), name) !=
         METADATA_VARIABLES.end();
}

// Looks at the last path component only, so "modules/app/override.tf" and "net_override.tf" match,
// while "override_net.tf" does not.
bool override_file(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == "override.tf" || name == "override.tf.json" || name.ends_with("_override.tf") ||
         name.ends_with("_override.tf.json");
}

void read_variables(const FileContext &file, Parsed &out) {
  VariableFile vars{std::string(file.path), {}};
  // Other names and values over 160 bytes are dropped without a diagnostic. A name given twice
  // keeps its last accepted value.
  const auto keep = [&](std::string_view name, std::string_view value) {
    if (metadata_variable(name) && value.size() <= kMaxValueText)
      vars.values.insert_or_assign(std::string(name), std::string(value));
  };
  if (file.path.ends_with(".json")) {
    core::json::Reader reader(file.text);
    core::json::Value value;
    if (!reader.read(value) || !reader.finish() || !value.is_object()) {
      out.diagnostics.push_back(file.diagnostic("variable metadata syntax error"));
      return;
    }
    for (const auto &member : value.as_object())
      if (member.value.is_string()) keep(member.key, member.value.as_string());
  } else {
    const auto body = hcl::parse_body(file.text);
    if (!body.ok()) {
      out.diagnostics.push_back(file.diagnostic("variable metadata syntax error"));
      return;
    }
    for (const auto &a : body.value.attributes)
      if (a.value.kind == hcl::ExprKind::String) keep(a.key, a.value.text);
  }
  // Set only after a successful parse: an empty map means nothing was kept, while an absent
  // VariableFile means a syntax error or another kind of file.
  out.variables = std::move(vars);
}

// Reads a declaration's body (or a nested block's, under `prefix`) into its node.
void read_body(const FileContext &file, const hcl::Body &body, Node &node,
               const std::string &prefix, const std::vector<std::string> &scope,
               const std::optional<std::string> &iterator) {
  const bool top = prefix.empty();
  for (const auto &a : body.attributes) {
    const std::string name = top ? a.key : fmt::format("{}.{}", prefix, a.key);
    auto ignored = scope;
    // A dynamic block's iterator is hidden here from labels only. Its for_each is evaluated
    // outside the iterator, so the same name there still counts as a reference.
    if (iterator && a.key == "labels") ignored.push_back(*iterator);
    const bool provider_context = top && (a.key == "provider" || a.key == "providers");
    references(node, a.value, name, std::move(ignored), provider_context);

    const bool fact = fact_name(a.key);
    // Nested attributes get this far only under a fact name: network_interface.subnet_id does,
    // because its last part is subnet_id.
    if (top || fact) record_value(node, name, a.value, file.text);
    if (fact) {
      const auto text = trim(hcl::source_text(file.text, a.value));
      if (text.size() <= kMaxValueText) push_fact(node, name, std::string(text));
    }
    if (top && node.kind == NodeKind::module && a.key == "source") {
      if (a.value.kind == hcl::ExprKind::String) {
        node.source = a.value.text;
      } else {
        // The last source wins, so a computed one clears an earlier literal.
        node.source.reset();
      }
    }
  }
  for (const auto &block : body.blocks) {
    // Block labels stay out of the path: content inside dynamic "setting" is read under
    // "dynamic.content".
    const std::string nested = top ? block.type : fmt::format("{}.{}", prefix, block.type);
    std::optional<std::string> dynamic_iterator;
    if (block.type == "dynamic") {
      const auto named = std::find_if(block.body.attributes.begin(), block.body.attributes.end(),
                                      [](const auto &a) { return a.key == "iterator"; });
      // An explicit iterator attribute takes precedence over the block's first label.
      if (named != block.body.attributes.end()) {
        dynamic_iterator = std::string(trim(hcl::source_text(file.text, named->value)));
      } else if (!block.labels.empty()) {
        dynamic_iterator = block.labels.front().value;
      }
    }
    auto inner_scope = scope;
    // From here down this body's iterator is plain scope. The nested block's own iterator travels
    // separately, since it is not yet visible in that block's for_each.
    if (iterator) inner_scope.push_back(*iterator);
    read_body(file, block.body, node, nested, inner_scope, dynamic_iterator);
  }
  // Runs once per declaration, after the recursion has gathered references from all depths.
  if (top) settle_references(node);
}

void read_hcl_configuration(const FileContext &file, Parsed &out) {
  const auto parsed = hcl::parse_body(file.text);
  if (!parsed.ok()) {
    out.diagnostics.push_back(
        file.diagnostic(fmt::format("HCL syntax error at {}", parsed.error->location())));
    return;
  }
  // Adds a diagnostic whenever it returns true, so callers must return at once to report the limit
  // a single time. Exactly 4096 nodes with nothing after them give no diagnostic.
  const auto limit_reached = [&] {
    if (out.nodes.size() < kMaxNodes) return false;
    out.diagnostics.push_back(file.diagnostic("declaration limit reached"));
    return true;
  };
  out.nodes.reserve(std::min(parsed.value.blocks.size(), kMaxNodes));
  for (const auto &block : parsed.value.blocks) {
    if (limit_reached()) return;
    if (block.type == "locals") {
      for (const auto &a : block.body.attributes) {
        // Checked per attribute as well, because one locals block can yield many nodes.
        if (limit_reached()) return;
        auto node = new_local(file, a.key, a.span);
        if (!node) continue;
        references(*node, a.value, "value", {});
        settle_references(*node);
        record_value(*node, "value", a.value, file.text);
        out.nodes.push_back(std::move(*node));
      }
      continue;
    }
    std::vector<std::string> labels;
    for (const auto &label : block.labels)
      labels.push_back(label.value);
    auto node = new_node(file, block.type, labels, block.span);
    if (!node) {
      // A terraform block is skipped silently; another block that gives no node is reported by its
      // type.
      if (block.type != "terraform")
        out.diagnostics.push_back(
            file.diagnostic(fmt::format("{} blocks are not represented", block.type)));
      continue;
    }
    read_body(file, block.body, *node, {}, {}, std::nullopt);
    // The alias becomes part of the provider's address, as in provider.aws.west, so it must be
    // added before the node is stored. Only a literal string counts.
    if (node->kind == NodeKind::provider) {
      for (const auto &a : block.body.attributes)
        if (a.key == "alias" && a.value.kind == hcl::ExprKind::String) {
          add_alias(*node, a.value.text);
          break;
        }
    }
    out.nodes.push_back(std::move(*node));
  }
}

} // namespace

Parsed parse(const core::workflow_sources::SourceFile &source) {
  Parsed out;
  const FileContext file(source.path, source.text);
  // Must precede every reader, so that text over the limits is never parsed.
  if (!within_budget(source.text)) {
    out.diagnostics.push_back(file.diagnostic("expression complexity limit reached"));
    return out;
  }
  if (core::workflow_sources::terraform_variables_path(source.path)) {
    read_variables(file, out);
    return out;
  }
  if (source.path.ends_with(".tf.json")) {
    read_json_configuration(file, out);
  } else {
    read_hcl_configuration(file, out);
  }
  // Runs after reading so that the file's other diagnostics are kept; only its nodes are
  // discarded.
  if (override_file(source.path)) {
    out.nodes.clear();
    out.diagnostics.push_back(
        file.diagnostic("override merging is not supported; this file is omitted"));
  }
  return out;
}

} // namespace calloverdine_terraform
