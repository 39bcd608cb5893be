#pragma once
// The syntax tree of HCL's native syntax: a body of attributes and blocks, and expressions with
// their byte spans in the parsed text, so that any expression can be given back as the text it
// was written with (`source_text`).
//
// Trees are plain values. Their depth is bounded by the parser (`kMaxTreeDepth`), so walking or
// destroying one recursively is safe whatever the input was.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace calloverdine_terraform::hcl {

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

// No node is deeper than this below the expression it belongs to.
inline constexpr int kMaxTreeDepth = 256;

enum class ExprKind {
  None,        // an absent optional part (a tuple for's key, a for without condition)
  Null,        // null
  Bool,        // text: "true" or "false"
  Number,      // text: the number as written
  String,      // a quoted string without interpolations or directives; text: its value
  Template,    // a quoted string with interpolations or directives, or a heredoc; items: its parts
  Literal,     // a template part: text
  Interp,      // a template part "${ items[0] }"
  If,          // a template part: items = condition, then (Template), else (Template or None)
  ForPart,     // a template part: names = key (maybe empty), value; items = collection, body
  Traversal,   // text: root name, or items[0] the expression traversed (has_base); steps follow
  Call,        // text: the function name (with its "::" namespaces); items: arguments
  Tuple,       // items
  Object,      // items: key, value, key, value, ...
  Unary,       // text: operator; items[0]
  Binary,      // text: operator; items[0], items[1]
  Conditional, // items: condition, true result, false result
  Parens,      // items[0]
  For,         // names = key (maybe empty), value; items = collection, key (None for a tuple),
               // value, condition (None when absent)
};

struct Step;

struct Expr {
  ExprKind kind = ExprKind::None;
  Span span;
  std::string text;
  std::vector<Expr> items;
  std::vector<Step> steps;
  std::vector<std::string> names;
  bool has_base = false;     // Traversal
  bool expand_final = false; // Call: the last argument ends with "..."
  bool grouping = false;     // For: an object for whose value ends with "..."
  bool heredoc = false;      // Template
  int depth = 1;
};

struct Step {
  enum class Kind { Attr, Index, LegacyIndex, AttrSplat, FullSplat } kind = Kind::Attr;
  std::string name;        // Attr: the attribute; LegacyIndex: the digits
  std::vector<Expr> index; // Index: the one index expression
};

struct Attribute {
  std::string key;
  Expr value;
  Span span;
};

struct Block;

struct Body {
  std::vector<Attribute> attributes; // in the order of the text
  std::vector<Block> blocks;         // in the order of the text
};

struct Label {
  std::string value;
  bool quoted = false;
};

struct Block {
  std::string type;
  std::vector<Label> labels;
  Body body;
  Span span;
};

// The text an expression was written with.
inline std::string_view source_text(std::string_view text, const Expr &e) {
  return text.substr(e.span.start, e.span.end - e.span.start);
}

} // namespace calloverdine_terraform::hcl
