/*
 * Builds nodes from declarations and fills them from parsed expressions. A FileContext supplies
 * folder and line numbers, new_node and new_local choose the address, and the id is always folder
 * plus address. References walks an expression tree and gathers targets spelled like those
 * addresses, so that the two can be matched as text. references() appends what one walk found, and
 * settle_references is meant to follow once the node's expressions have been walked. Values and
 * facts are stored separately, each under its own limit.
 */
#include "terraform/declarations.h"

#include <algorithm>

#include <fmt/format.h>

#include "terraform/hcl/parser.h"

namespace calloverdine_terraform {

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

// "a.b.c" gives "c"; a name without a dot comes back whole.
std::string_view last_part(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// Path and text are kept as views, so the caller's strings must outlive this object. The offsets
// are collected in ascending order, which the binary search in line_of relies on.
FileContext::FileContext(std::string_view path_, std::string_view text_)
    : path(path_), text(text_) {
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
    newlines.push_back(at);
}

// "m/main.tf" gives "m", and a bare "main.tf" gives ".".
std::string FileContext::folder() const {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
}

std::size_t FileContext::line_of(std::size_t offset) const {
  return 1 + static_cast<std::size_t>(std::lower_bound(newlines.begin(), newlines.end(), offset) -
                                      newlines.begin());
}

std::string FileContext::diagnostic(std::string_view what) const {
  return fmt::format("{}: {}", path, what);
}

bool fact_name(std::string_view name) {
  return std::find(FACT_NAMES.begin(), FACT_NAMES.end(), name) != FACT_NAMES.end();
}

std::string node_id(std::string_view folder, std::string_view address) {
  return fmt::format("{}::{}", folder, address);
}

namespace {

Node make_node(const FileContext &file, NodeKind kind, std::string address, std::string name,
               std::string type, hcl::Span span) {
  Node n;
  n.folder = file.folder();
  // The id must be built before the address is moved from on the next line, and after the folder
  // is set.
  n.id = node_id(n.folder, address);
  n.address = std::move(address);
  n.name = std::move(name);
  n.type = std::move(type);
  n.file = std::string(file.path);
  n.start = span.start;
  n.end = span.end;
  n.line = file.line_of(span.start);
  n.kind = kind;
  return n;
}

} // namespace

std::optional<Node> new_node(const FileContext &file, std::string_view keyword,
                             const std::vector<std::string> &labels, hcl::Span span) {
  if (!std::all_of(labels.begin(), labels.end(),
                   [](const auto &l) { return hcl::is_identifier(l); }))
    return std::nullopt;
  const std::string kw(keyword);
  // The first label becomes the type and the second the name: labels "t" and "n" give "t.n" for a
  // resource and "data.t.n" for data.
  if (labels.size() == 2 && (keyword == "resource" || keyword == "data")) {
    const bool data = keyword == "data";
    return make_node(file, data ? NodeKind::data : NodeKind::resource,
                     fmt::format("{}{}.{}", data ? "data." : "", labels[0], labels[1]), labels[1],
                     labels[0], span);
  }
  if (labels.size() != 1) return std::nullopt;
  // With a single label the keyword itself serves as the type. The prefix can differ from it: a
  // variable "x" gets the address "var.x", which is how expressions refer to it.
  const auto one = [&](NodeKind kind, std::string_view prefix) {
    return make_node(file, kind, fmt::format("{}.{}", prefix, labels[0]), labels[0], kw, span);
  };
  if (keyword == "module") return one(NodeKind::module, "module");
  if (keyword == "provider") return one(NodeKind::provider, "provider");
  if (keyword == "variable") return one(NodeKind::variable, "var");
  if (keyword == "output") return one(NodeKind::output, "output");
  return std::nullopt;
}

std::optional<Node> new_local(const FileContext &file, std::string_view key, hcl::Span span) {
  if (!hcl::is_identifier(key)) return std::nullopt;
  return make_node(file, NodeKind::local, fmt::format("local.{}", key), std::string(key), "local",
                   span);
}

// Name and type stay as they were. Provider "p" with alias "q" becomes "provider.p.q", the same
// form visit_traversal produces for p.q in a provider context. Each call appends again, so call it
// once per node.
void add_alias(Node &node, std::string_view alias) {
  node.address = fmt::format("{}.{}", node.address, alias);
  node.id = node_id(node.folder, node.address);
}

// --- references
// -----------------------------------------------------------------------------------

bool References::is_ignored(std::string_view name) const {
  return std::find(ignored_.begin(), ignored_.end(), name) != ignored_.end();
}

void References::visit(const hcl::Expr &e) {
  using hcl::ExprKind;
  switch (e.kind) {
  case ExprKind::Traversal:
    visit_traversal(e);
    return;
  case ExprKind::For:
    visit_for_expr(e);
    return;
  case ExprKind::ForPart:
    visit_for_template_expr(e);
    return;
  case ExprKind::Object:
    for (std::size_t k = 0; k < e.items.size(); ++k) {
      const auto &item = e.items[k];
      // A bare key names the member, not a variable.
      const bool bare_key =
          k % 2 == 0 && item.kind == ExprKind::Traversal && !item.has_base && item.steps.empty();
      // Items alternate between key and value, so even positions are keys. Skipping matters in a
      // provider context, where visiting the key of { p = p.q } would also record "provider.p".
      if (!bare_key) visit(item);
    }
    return;
  default:
    for (const auto &item : e.items)
      visit(item);
  }
}

void References::visit_steps(const hcl::Expr &e) {
  for (const auto &step : e.steps)
    for (const auto &index : step.index)
      visit(index);
}

void References::visit_traversal(const hcl::Expr &e) {
  using Kind = hcl::Step::Kind;
  // With a base expression there is no root name to look up; the base is the first item and is
  // walked like any other expression.
  if (e.has_base) {
    visit(e.items.front());
    visit_steps(e);
    return;
  }
  const std::string &root = e.text;
  if (!is_ignored(root)) {
    // Only the attributes before the first index or other step count towards the target: t.n[0].id
    // leaves just "n" and gives "t.n".
    std::vector<std::string_view> attrs;
    for (const auto &step : e.steps) {
      if (step.kind != Kind::Attr) break;
      attrs.push_back(step.name);
    }
    if (provider_context_) {
      found_.emplace(attrs.empty() ? fmt::format("provider.{}", root)
                                   : fmt::format("provider.{}.{}", root, attrs[0]),
                     std::nullopt);
    } else if (root == "data" && attrs.size() >= 2) {
      found_.emplace(fmt::format("data.{}.{}", attrs[0], attrs[1]), std::nullopt);
    } else if (root == "path" || root == "each" || root == "self" || root == "count" ||
               root == "terraform") {
    } else if (root == "module" && !attrs.empty()) {
      // The output is the next attribute after the module's name, past any index.
      std::optional<std::string> output;
      // Step 0 is the module's name. For module.m[0].id the index at step 1 is passed over and
      // "id" becomes the output; module.m alone leaves the output empty.
      std::size_t k = 1;
      while (k < e.steps.size() &&
             (e.steps[k].kind == Kind::Index || e.steps[k].kind == Kind::LegacyIndex))
        ++k;
      if (k < e.steps.size() && e.steps[k].kind == Kind::Attr) output = e.steps[k].name;
      found_.emplace(fmt::format("module.{}", attrs[0]), std::move(output));
    } else if (!attrs.empty()) {
      found_.emplace(fmt::format("{}.{}", root, attrs[0]), std::nullopt);
    }
  }
  // Done for ignored and built-in roots too, since an index can hold a reference of its own, as in
  // item[var.i].
  visit_steps(e);
}

void References::visit_iteration(const hcl::Expr &e) {
  // The collection first; the iteration's names refer to nothing in what follows.
  visit(e.items[0]);
  // Names are added after the collection is visited, so in [for x in x.list : x.id] the first
  // x.list is still a reference while x.id is not. Shrinking back to this size ends the scope,
  // which lets iterations nest.
  const std::size_t before = ignored_.size();
  for (const auto &name : e.names)
    if (!name.empty()) ignored_.push_back(name);
  for (std::size_t k = 1; k < e.items.size(); ++k)
    visit(e.items[k]);
  ignored_.resize(before);
}

// items: collection, key (None for a tuple), value, condition (None when absent).
void References::visit_for_expr(const hcl::Expr &e) { visit_iteration(e); }

// items: collection, body.
void References::visit_for_template_expr(const hcl::Expr &e) { visit_iteration(e); }

void references(Node &node, const hcl::Expr &e, std::string_view attribute,
                std::vector<std::string> ignored, bool provider_context) {
  // The visitor's set already merges repeats within one expression; repeats across calls remain
  // until settle_references.
  References visitor(std::move(ignored), provider_context);
  visitor.visit(e);
  for (const auto &[target, output] : visitor.found())
    node.references.push_back({target, std::string(attribute), output});
}

void settle_references(Node &node) {
  auto &refs = node.references;
  // std::unique only drops equal neighbours, so the sort has to come first.
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
}

// --- values and facts
// -----------------------------------------------------------------------------

void record_value(Node &node, std::string_view name, const hcl::Expr &e, std::string_view text) {
  using hcl::ExprKind;
  const bool filtered = node.kind == NodeKind::resource || node.kind == NodeKind::data ||
                        node.kind == NodeKind::provider;
  // The filter looks at the last part alone, so a nested "a.b" is kept when "b" is a fact name.
  // Other kinds of node keep every name.
  if (filtered && !fact_name(last_part(name))) return;
  if (name == "providers" && e.kind == ExprKind::Object) {
    // Each member is recorded under its own name, such as "providers.p", before the whole object
    // is stored below.
    for (std::size_t k = 0; k + 1 < e.items.size(); k += 2) {
      const auto &key = e.items[k];
      const bool bare = key.kind == ExprKind::Traversal && !key.has_base && key.steps.empty();
      const std::string member(bare ? std::string_view(key.text)
                                    : trim(hcl::source_text(text, key)));
      record_value(node, fmt::format("providers.{}", member), e.items[k + 1], text);
    }
  }
  const auto written = trim(hcl::source_text(text, e));
  // A value that is too long is left out entirely, not cut. The limit applies to the source text,
  // even for strings, whose parsed text is what gets stored.
  if (written.size() > kMaxValueText) return;
  StaticValue v;
  switch (e.kind) {
  case ExprKind::Bool:
  case ExprKind::Number:
    v = {std::string(written), StaticKind::literal};
    break;
  case ExprKind::String:
    v = {e.text, StaticKind::literal};
    break;
  case ExprKind::Traversal:
    v = {std::string(written), StaticKind::reference};
    break;
  default:
    v = {std::string(written), StaticKind::expression};
  }
  // A later value under the same name replaces the earlier one.
  node.values.insert_or_assign(std::string(name), std::move(v));
}

void push_fact(Node &node, std::string name, std::string text) {
  // The flag is set only when a fact is actually dropped, so a node holding exactly kMaxFacts is
  // not marked truncated.
  if (node.facts.size() >= kMaxFacts) {
    node.facts_truncated = true;
    return;
  }
  node.facts.emplace_back(std::move(name), std::move(text));
}

} // namespace calloverdine_terraform
