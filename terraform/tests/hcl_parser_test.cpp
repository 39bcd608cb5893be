/*
 * Feeds HCL text straight to the parser, without the budget check that parse makes first, and
 * inspects the resulting tree or error. The tests cover block structure and spans, the kind given
 * to each form of expression, templates and heredocs, exact error places, and input nested far too
 * deeply. Most go through parse_body, which needs a whole body, so expressions are wrapped as "x =
 * ...".
 */
#include <gtest/gtest.h>

#include <string>

#include "support/model_text.h"
#include "terraform/hcl/parser.h"

namespace calloverdine_terraform::hcl {
namespace {

using calloverdine_terraform::testing::repeat;

// Returns a reference into parsed, so the outcome must be a named variable that outlives it. A
// missing attribute throws from at() and fails the test.
const Expr &value_of(const Outcome<Body> &parsed, std::size_t k = 0) {
  return parsed.value.attributes.at(k).value;
}

TEST(HclParser, BodiesBlocksAndSpans) {
  const std::string text = "# leading\n"
                           "resource \"aws_instance\" web {\n"
                           "  ami = \"ami-1\" // trailing\n"
                           "  network_interface {\n"
                           "    subnet_id = aws_subnet.a.id\n"
                           "  }\n"
                           "  one { x = 1 }\n"
                           "}\n"
                           "top = 1\n";
  const auto parsed = parse_body(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error->message;
  ASSERT_EQ(parsed.value.blocks.size(), 1u);
  const Block &b = parsed.value.blocks[0];
  EXPECT_EQ(b.type, "resource");
  ASSERT_EQ(b.labels.size(), 2u);
  EXPECT_EQ(b.labels[0].value, "aws_instance");
  // Both label forms are accepted, and the flag is what tells "aws_instance" from the bare web.
  EXPECT_TRUE(b.labels[0].quoted);
  EXPECT_EQ(b.labels[1].value, "web");
  EXPECT_FALSE(b.labels[1].quoted);
  // The span starts at the keyword, past the leading comment, and its end is one past the closing
  // brace.
  EXPECT_EQ(text.substr(b.span.start, b.span.end - b.span.start).front(), 'r');
  EXPECT_EQ(text[b.span.end - 1], '}');
  ASSERT_EQ(b.body.attributes.size(), 1u);
  EXPECT_EQ(b.body.attributes[0].value.kind, ExprKind::String);
  EXPECT_EQ(b.body.attributes[0].value.text, "ami-1");
  // The node's text has its quotes removed, while source_text returns the raw slice with them.
  EXPECT_EQ(source_text(text, b.body.attributes[0].value), "\"ami-1\"");
  ASSERT_EQ(b.body.blocks.size(), 2u);
  const auto &subnet = b.body.blocks[0].body.attributes.at(0).value;
  EXPECT_EQ(subnet.kind, ExprKind::Traversal);
  EXPECT_EQ(subnet.text, "aws_subnet");
  // The root name is held in text, so aws_subnet.a.id has just two steps, .a and .id.
  EXPECT_EQ(subnet.steps.size(), 2u);
  EXPECT_EQ(source_text(text, subnet), "aws_subnet.a.id");
  EXPECT_EQ(b.body.blocks[1].body.attributes.at(0).key, "x");
  EXPECT_EQ(parsed.value.attributes.at(0).key, "top");
}

// The expected kind is that of the outermost node: "(a + b) * c" is Binary, and "f(x)[0]" is a
// Traversal although it starts with a call. Escaped "$${" and "%%{" leave a plain String, whereas
// a real interpolation makes a Template.
TEST(HclParser, Expressions) {
  const struct {
    std::string source;
    ExprKind kind;
  } cases[] = {
      {"1.5e3", ExprKind::Number},
      {"true", ExprKind::Bool},
      {"null", ExprKind::Null},
      {"\"a\\n\\u00e9\"", ExprKind::String},
      {"\"$${literal} %%{x}\"", ExprKind::String},
      {"\"hi ${var.name}!\"", ExprKind::Template},
      {"\"%{ if var.on }on%{ else }off%{ endif }\"", ExprKind::Template},
      {"\"%{~ for s in var.xs ~}${s}%{ endfor }\"", ExprKind::Template},
      {"a.b[0].c", ExprKind::Traversal},
      {"a.0.b", ExprKind::Traversal},
      {"a[*].id", ExprKind::Traversal},
      {"a.*.id", ExprKind::Traversal},
      {"f(x)[0]", ExprKind::Traversal},
      {"lookup(var.m, \"k\", null)", ExprKind::Call},
      {"concat(a, b...)", ExprKind::Call},
      {"provider::aws::arn_parse(x)", ExprKind::Call},
      {"[1, \"two\", [3],]", ExprKind::Tuple},
      {"{ a = 1, \"b\" = 2\n (c) : 3\n}", ExprKind::Object},
      {"!a && -b < c || d % 2 == 0", ExprKind::Binary},
      {"a ? b : c ? d : e", ExprKind::Conditional},
      {"(a + b) * c", ExprKind::Binary},
      {"-1", ExprKind::Unary},
      {"[for s in var.xs : s.id if s.on]", ExprKind::For},
      {"{for k, v in var.m : k => v...}", ExprKind::For},
      {"[\n  for s in xs :\n  s\n]", ExprKind::For},
  };
  for (const auto &c : cases) {
    const std::string text = "x = " + c.source + "\n";
    const auto parsed = parse_body(text);
    ASSERT_TRUE(parsed.ok()) << c.source << ": " << parsed.error->message << " at "
                             << parsed.error->location();
    EXPECT_EQ(value_of(parsed).kind, c.kind) << c.source;
    // The span must cover the whole expression and nothing more, which catches a lost opening
    // parenthesis or closing bracket.
    EXPECT_EQ(source_text(text, value_of(parsed)), c.source);
  }
}

TEST(HclParser, TemplatesAndHeredocs) {
  const auto quoted = parse_body("x = \"a\\\"b ${c} %{if d}e%{else}f%{endif}\"\n");
  ASSERT_TRUE(quoted.ok());
  const Expr &t = value_of(quoted);
  // The four items are the text before ${c}, the interpolation, the single space and the whole if
  // directive.
  ASSERT_EQ(t.items.size(), 4u);
  EXPECT_EQ(t.items[0].text, "a\"b ");
  EXPECT_EQ(t.items[1].kind, ExprKind::Interp);
  EXPECT_EQ(t.items[3].kind, ExprKind::If);
  // One item each for the condition d and the branches e and f.
  EXPECT_EQ(t.items[3].items.size(), 3u);

  const std::string text = "x = <<-EOT\n  hello ${name}\n  { unbalanced\n  EOT\ny = 2\n";
  const auto heredoc = parse_body(text);
  ASSERT_TRUE(heredoc.ok()) << heredoc.error->message;
  // The lone brace in the heredoc is plain text. Were it counted as structure, y = 2 would not
  // come out as a second attribute.
  ASSERT_EQ(heredoc.value.attributes.size(), 2u);
  EXPECT_TRUE(value_of(heredoc).heredoc);
  EXPECT_EQ(value_of(heredoc).items.at(1).kind, ExprKind::Interp);
  EXPECT_TRUE(source_text(text, value_of(heredoc)).ends_with("EOT"));

  // Template text is passed without surrounding quotes here; the dash between the interpolation
  // and the loop is the third item.
  const auto bare = parse_template("${aws_subnet.a.id}-%{for s in xs}${s}%{endfor}");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare.value.items.size(), 3u);
}

// Offsets count bytes from 0, lines and columns from 1. In the row with an accented letter that
// letter takes two bytes, so the end of input is at offset 14. An unclosed block or heredoc is
// reported at the end of the input, but an unclosed comment at its start.
TEST(HclParser, ErrorsHaveTheirPlace) {
  const struct {
    std::string text;
    std::string location;
  } cases[] = {
      {"resource \"a\" \"b\" {\n  x = )\n}\n", "Location { line: 2, column: 7, offset: 25 }"},
      {"a = 1 2\n", "Location { line: 1, column: 7, offset: 6 }"},
      {"caf\u00e9 = [1, 2\n", "Location { line: 2, column: 1, offset: 14 }"},
      {"x = \"open\n", "Location { line: 1, column: 10, offset: 9 }"},
      {"b {\n", "Location { line: 2, column: 1, offset: 4 }"},
      {"x = <<EOT\nnever closed\n", "Location { line: 3, column: 1, offset: 23 }"},
      {"x = \"%{ endif }\"\n", "Location { line: 1, column: 9, offset: 8 }"},
      {"x = \"\\q\"\n", "Location { line: 1, column: 6, offset: 5 }"},
      {"b \"${x}\" {\n}\n", "Location { line: 1, column: 3, offset: 2 }"},
      {"/* open", "Location { line: 1, column: 1, offset: 0 }"},
  };
  for (const auto &c : cases) {
    const auto parsed = parse_body(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error->location(), c.location) << c.text << ": " << parsed.error->message;
  }
  // The whole text must be one expression: a second word is an error, spaces around it are not.
  EXPECT_FALSE(parse_expression("aws vpc").ok());
  EXPECT_TRUE(parse_expression(" aws_vpc.main ").ok());
}

TEST(HclParser, HostileInputIsBounded) {
  // Nesting beyond the parser's own bound is an error, not a deep recursion.
  for (const std::string &text :
       {"x = " + repeat("(", 100000) + "1" + repeat(")", 100000) + "\n",
        "x = " + repeat("!", 100000) + "a\n", "x = " + repeat("[", 100000) + "\n",
        repeat("b {\n", 100000), "x = \"" + repeat("%{if a}", 100000) + "\"\n",
        "x = (" + repeat("a +\n", 100000) + "a)\n", "x = " + repeat("\"${", 100000) + "\n"}) {
    const auto parsed = parse_body(text);
    // Prints just the first 20 bytes, as the inputs run to hundreds of thousands.
    EXPECT_FALSE(parsed.ok()) << text.substr(0, 20);
  }
  // A long chain of steps is flat and fine.
  const auto steps = parse_body("x = a" + repeat(".b[0]", 100000) + "\n");
  ASSERT_TRUE(steps.ok());
  // Each ".b[0]" adds two steps, one for the name and one for the index.
  EXPECT_EQ(value_of(steps).steps.size(), 200000u);
}

TEST(HclParser, Identifiers) {
  for (const char *name : {"a", "_x", "web-1", "caf\u00e9"})
    EXPECT_TRUE(is_identifier(name)) << name;
  // A dash is allowed inside a name but not first, and a dot separates names instead of belonging
  // to one.
  for (const char *name : {"", "1a", "my web", "-a", "a.b"})
    EXPECT_FALSE(is_identifier(name)) << name;
}

} // namespace
} // namespace calloverdine_terraform::hcl
