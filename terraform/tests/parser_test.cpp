/*
 * Feeds small Terraform texts through parse_text and compares what the parser makes of them: nodes
 * with addresses, positions, references, facts and values, or the variables of a .tfvars file. The
 * support helpers flatten a node's lists to strings, so a mismatch shows the whole list and order
 * counts. References and values come out sorted, while nodes and facts keep source order, so an
 * expectation has to be written in the matching order. Further tests pin the limits on facts and
 * declarations, and the diagnostics of files that yield no nodes at all.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/model_text.h"

namespace calloverdine_terraform {
namespace {

using namespace calloverdine_terraform::testing;
using Strings = std::vector<std::string>;

TEST(TerraformParse, ResourceWithReferences) {
  const std::string text = "\n\nresource \"aws_instance\" \"web\" {\n"
                           "  instance_type = var.type\n"
                           "  subnet_id     = module.net.vpc_id\n"
                           "}\n";
  const auto parsed = parse_text("modules/app/main.tf", text);
  EXPECT_EQ(parsed.diagnostics, Strings{});
  EXPECT_FALSE(parsed.variables);
  ASSERT_EQ(parsed.nodes.size(), 1u);
  const Node &n = parsed.nodes[0];
  EXPECT_EQ(n.id, "modules/app::aws_instance.web");
  EXPECT_EQ(n.folder, "modules/app");
  EXPECT_EQ(n.address, "aws_instance.web");
  EXPECT_EQ(n.type, "aws_instance");
  EXPECT_EQ(n.name, "web");
  EXPECT_EQ(n.kind, NodeKind::resource);
  EXPECT_EQ(n.file, "modules/app/main.tf");
  EXPECT_EQ(n.line, 3u);
  EXPECT_EQ(n.start, 2u);
  // The end is exclusive: the text closes with "}\n", so size() - 1 is the offset just past the
  // brace and leaves the final newline out.
  EXPECT_EQ(n.end, text.size() - 1);
  // Sorted by target, so module.net comes first although var.type is written first. For a module
  // the segment after its name is split off as the output, here vpc_id.
  EXPECT_EQ(reference_texts(n),
            (Strings{"module.net (subnet_id) -> vpc_id", "var.type (instance_type)"}));
  // Facts hold the expression's source text in source order; values also say what kind of
  // expression it is.
  EXPECT_EQ(fact_texts(n), (Strings{"instance_type=var.type", "subnet_id=module.net.vpc_id"}));
  EXPECT_EQ(value_texts(n), (Strings{"instance_type: reference var.type",
                                     "subnet_id: reference module.net.vpc_id"}));

  // A path without a directory gets the folder ".", which still appears in front of the "::" of
  // the id.
  EXPECT_EQ(node_ids(parse_text("main.tf", "resource \"aws_instance\" \"web\" {}\n")),
            Strings{".::aws_instance.web"});
}

// One block of each kind, in one file. An alias becomes part of a provider's address, and a locals
// block gives one node per attribute rather than one for the block. The terraform block and the
// stray top-level attribute yield neither a node nor a diagnostic.
TEST(TerraformParse, KindsAndAddresses) {
  const auto parsed = parse_text("main.tf", R"(terraform {
  required_version = ">= 1.5"
}
data "aws_ami" "ubuntu" {}
module "net" {
  source = "./net"
}
provider "aws" {
  alias = "west"
}
provider "google" {}
variable "region" {}
output "ip" {
  value = aws_instance.web.public_ip
}
locals {
  tags = { env = var.env }
  n    = 3
}
moved {
  from = a.b
}
resource "aws_instance" {}
resource "aws_instance" "my web" {}
top = 1
)");
  EXPECT_EQ(node_ids(parsed),
            (Strings{".::data.aws_ami.ubuntu", ".::module.net", ".::provider.aws.west",
                     ".::provider.google", ".::var.region", ".::output.ip", ".::local.tags",
                     ".::local.n"}));
  // The two resource messages come from the block with a single label and from the one whose name,
  // "my web", has a space. Equal messages are not merged, so there is one per rejected block.
  EXPECT_EQ(parsed.diagnostics, (Strings{"main.tf: moved blocks are not represented",
                                         "main.tf: resource blocks are not represented",
                                         "main.tf: resource blocks are not represented"}));
  EXPECT_EQ(node_at(parsed, "module.net").source, "./net");
  EXPECT_EQ(node_at(parsed, "module.net").type, "module");
  EXPECT_EQ(node_at(parsed, "data.aws_ami.ubuntu").type, "aws_ami");
  const Node &tags = node_at(parsed, "local.tags");
  EXPECT_EQ(tags.kind, NodeKind::local);
  EXPECT_EQ(tags.name, "tags");
  EXPECT_EQ(tags.line, 17u);
  // A local has no attribute name of its own inside the node, so its expression is filed under
  // "value", the same name an output uses.
  EXPECT_EQ(reference_texts(tags), Strings{"var.env (value)"});
  EXPECT_EQ(value_texts(tags), Strings{"value: expression { env = var.env }"});
  EXPECT_EQ(value_texts(node_at(parsed, "local.n")), Strings{"value: literal 3"});
  EXPECT_EQ(reference_texts(node_at(parsed, "output.ip")), Strings{"aws_instance.web (value)"});
}

// Each row puts one attribute into an otherwise empty resource and lists the references it must
// give. Names such as count, each, path, self and terraform give none, nor does a lone word like
// var. A name bound by a for expression or a %{for} directive gives none either: s.id is skipped
// inside "for s in var.subnets", yet counts as a reference in the heredoc row, where nothing binds
// s. Indexes and splats are dropped from the target but expressions inside an index are still
// searched, so a[var.i] gives two references.
TEST(TerraformParse, ReferenceRules) {
  const struct {
    std::string attribute;
    // Written in any convenient order, since the loop sorts a copy. A target named twice in one
    // attribute is listed once, as the depends_on row shows.
    Strings references;
  } cases[] = {
      {"instance_type = var.type", {"var.type (instance_type)"}},
      {"vpc_id = module.net.vpc_id", {"module.net (vpc_id) -> vpc_id"}},
      {"vpc_id = module.net[0].vpc_id", {"module.net (vpc_id) -> vpc_id"}},
      {"vpc_id = module.net", {"module.net (vpc_id)"}},
      {"ami = data.aws_ami.ubuntu.id", {"data.aws_ami.ubuntu (ami)"}},
      {"ami = data.aws_ami", {"data.aws_ami (ami)"}},
      {"x = [count.index, each.value, path.module, self.id, terraform.workspace]", {}},
      {"x = var", {}},
      {"x = aws_subnet.a[*].id", {"aws_subnet.a (x)"}},
      {"x = aws_subnet.a[var.i].id", {"aws_subnet.a (x)", "var.i (x)"}},
      {"x = lookup(local.m, var.k) ? a.b : !c.d",
       {"a.b (x)", "c.d (x)", "local.m (x)", "var.k (x)"}},
      {"x = [for s in var.subnets : s.id]", {"var.subnets (x)"}},
      {"x = {for k, v in var.m : k => v.id if v.on && var.all}", {"var.all (x)", "var.m (x)"}},
      {"x = \"${var.a}-%{for s in var.xs}${s.id}%{endfor}\"", {"var.a (x)", "var.xs (x)"}},
      {"x = <<EOT\n  ${local.name} %{if var.on}${s}${s.id}%{endif}\nEOT",
       {"local.name (x)", "var.on (x)", "s.id (x)"}},
      {"x = { key = \"v\", (var.k) = aws_s3_bucket.b.arn }", {"aws_s3_bucket.b (x)", "var.k (x)"}},
      {"provider = aws.west", {"provider.aws.west (provider)"}},
      {"provider = aws", {"provider.aws (provider)"}},
      {"provider = (aws)", {"provider.aws (provider)"}},
      {"depends_on = [aws_vpc.main, aws_vpc.main]", {"aws_vpc.main (depends_on)"}},
  };
  for (const auto &c : cases) {
    const auto parsed = parse_text("main.tf", "resource \"t\" \"n\" {\n  " + c.attribute + "\n}\n");
    // Stops before nodes[0] is read from an empty list. The message adds the first diagnostic, if
    // there is one, because a row that fails to parse would otherwise only report a wrong size.
    ASSERT_EQ(parsed.nodes.size(), 1u)
        << c.attribute << (parsed.diagnostics.empty() ? "" : parsed.diagnostics[0]);
    // Only the expectation is sorted, so the comparison also checks that the parser returns its
    // references in order.
    Strings sorted = c.references;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(reference_texts(parsed.nodes[0]), sorted) << c.attribute;
  }
}

// In a module's providers map the keys are names inside the module and give no reference, while
// the values are provider addresses: aws.west becomes provider.aws.west and the bare word google
// becomes provider.google.
TEST(TerraformParse, ProvidersOfModules) {
  const auto parsed = parse_text("main.tf", "module \"m\" {\n"
                                            "  source = \"./m\"\n"
                                            "  providers = { aws = aws.west, google = google }\n"
                                            "  size = var.n\n"
                                            "}\n");
  const Node &m = node_at(parsed, "module.m");
  EXPECT_EQ(reference_texts(m), (Strings{"provider.aws.west (providers)",
                                         "provider.google (providers)", "var.n (size)"}));
  // The map is recorded twice, once whole as "providers" and once per entry as "providers.aws" and
  // "providers.google".
  EXPECT_EQ(value_texts(m),
            (Strings{"providers: expression { aws = aws.west, google = google }",
                     "providers.aws: reference aws.west", "providers.google: reference google",
                     "size: reference var.n", "source: literal ./m"}));
}

// Attributes of nested blocks carry the block path, such as ingress.port. A dynamic block adds
// "dynamic" instead of its label, and its content block adds "content".
TEST(TerraformParse, NestedAndDynamicBlocks) {
  const auto parsed = parse_text("main.tf", R"(resource "aws_security_group" "sg" {
  name = "sg"
  tags = { a = 1 }
  ingress {
    port      = var.port
    cidr_block = aws_vpc.main.cidr_block
    note      = local.note
  }
  dynamic "setting" {
    for_each = var.settings
    labels   = [setting.key]
    content {
      name  = setting.value
      other = var.other
    }
  }
  dynamic "rule" {
    iterator = r
    for_each = var.rules
    content {
      port = r.value.port
    }
  }
})");
  ASSERT_EQ(parsed.nodes.size(), 1u);
  const Node &n = parsed.nodes[0];
  // Inside a dynamic block the iterator is a bound name: setting by default, taken from the label,
  // or r when iterator says so. That is why setting.value and r.value.port are missing here while
  // var.other, in the same content block, is present.
  EXPECT_EQ(reference_texts(n),
            (Strings{"aws_vpc.main (ingress.cidr_block)", "local.note (ingress.note)",
                     "var.other (dynamic.content.other)", "var.port (ingress.port)",
                     "var.rules (dynamic.for_each)", "var.settings (dynamic.for_each)"}));
  // Facts are a list, so both dynamic.for_each entries stay. tags, ingress.note, dynamic.labels,
  // dynamic.iterator and dynamic.content.other are not fact names and are left out, though their
  // references are still collected above.
  EXPECT_EQ(
      fact_texts(n),
      (Strings{"name=\"sg\"", "ingress.port=var.port", "ingress.cidr_block=aws_vpc.main.cidr_block",
               "dynamic.for_each=var.settings", "dynamic.content.name=setting.value",
               "dynamic.for_each=var.rules", "dynamic.content.port=r.value.port"}));
  // Resources keep values of fact names only; "tags" is not one.
  EXPECT_EQ(value_texts(n), (Strings{"dynamic.content.name: reference setting.value",
                                     "dynamic.content.port: reference r.value.port",
                                     "dynamic.for_each: reference var.rules",
                                     "ingress.cidr_block: reference aws_vpc.main.cidr_block",
                                     "ingress.port: reference var.port", "name: literal sg"}));
}

// Sets a resource beside a module: the resource drops its tags value, the module keeps it along
// with n, which is no fact of the resource either.
TEST(TerraformParse, ValuesAndFacts) {
  // 203 characters in all; the resource is expected to have neither a value nor a fact for it.
  const std::string long_list = "[" + std::string(200, ' ') + "1]";
  const auto parsed = parse_text("main.tf", "resource \"aws_instance\" \"a\" {\n"
                                            "  region = \"us-east-1\"\n"
                                            "  count = 2\n"
                                            "  internal = true\n"
                                            "  zone = null\n"
                                            "  subnets = " +
                                                long_list +
                                                "\n"
                                                "  tags = { env = \"prod\" }\n"
                                                "}\n"
                                                "module \"m\" {\n"
                                                "  source = var.src\n"
                                                "  tags = { env = \"prod\" }\n"
                                                "  n = 1 + 2\n"
                                                "}\n");
  const Node &a = node_at(parsed, "aws_instance.a");
  // Numbers and booleans count as literals, but null is an expression. A literal string loses its
  // quotes here and keeps them in the fact below.
  EXPECT_EQ(value_texts(a), (Strings{"count: literal 2", "internal: literal true",
                                     "region: literal us-east-1", "zone: expression null"}));
  EXPECT_EQ(fact_texts(a),
            (Strings{"region=\"us-east-1\"", "count=2", "internal=true", "zone=null"}));
  const Node &m = node_at(parsed, "module.m");
  // Only a literal source fills the field; with source = var.src it stays empty and the reference
  // is found among the values.
  EXPECT_EQ(m.source, std::nullopt);
  EXPECT_EQ(value_texts(m), (Strings{"n: expression 1 + 2", "source: reference var.src",
                                     "tags: expression { env = \"prod\" }"}));
}

// The 49 blocks give one fact each, n0 to n48. The first 48 are kept, so the last is n47, and
// dropping n48 sets facts_truncated.
TEST(TerraformParse, FactsStopAt48) {
  std::string text = "resource \"a\" \"b\" {\n";
  for (int i = 0; i < 49; ++i)
    text += "  nested {\n    name = \"n" + std::to_string(i) + "\"\n  }\n";
  text += "}\n";
  const auto parsed = parse_text("main.tf", text);
  ASSERT_EQ(parsed.nodes.size(), 1u);
  EXPECT_EQ(parsed.nodes[0].facts.size(), 48u);
  EXPECT_EQ(parsed.nodes[0].facts.back().second, "\"n47\"");
  EXPECT_TRUE(parsed.nodes[0].facts_truncated);
}

// The resources r0 to r4096 are one more than the limit, so r4095 is the last one kept.
TEST(TerraformParse, DeclarationLimit) {
  std::string text;
  for (int i = 0; i < 4097; ++i)
    text += "resource \"a\" \"r" + std::to_string(i) + "\" {}\n";
  // Comes after the limit is hit, so it must not add its own "not represented" message: reading
  // stops there.
  text += "moved {}\n";
  const auto parsed = parse_text("main.tf", text);
  EXPECT_EQ(parsed.nodes.size(), 4096u);
  EXPECT_EQ(parsed.nodes.back().name, "r4095");
  EXPECT_EQ(parsed.diagnostics, Strings{"main.tf: declaration limit reached"});

  // Locals count one by one, not as a single block, and going over by four still gives one
  // message.
  std::string locals = "locals {\n";
  for (int i = 0; i < 4100; ++i)
    locals += "  l" + std::to_string(i) + " = 1\n";
  const auto many = parse_text("main.tf", locals + "}\n");
  EXPECT_EQ(many.nodes.size(), 4096u);
  EXPECT_EQ(many.diagnostics, Strings{"main.tf: declaration limit reached"});
}

// Cases where the file as a whole yields no nodes and no variables. An override file is recognised
// by its base name, override.tf or a name ending in _override.tf, and is still read first, so the
// moved message precedes the one about omission.
TEST(TerraformParse, WholeFileDiagnostics) {
  const struct {
    std::string path;
    std::string text;
    Strings diagnostics;
  } cases[] = {
      {"prod_override.tf",
       "resource \"a\" \"b\" {}\nmoved {}\n",
       {"prod_override.tf: moved blocks are not represented",
        "prod_override.tf: override merging is not supported; this file is omitted"}},
      {"x/override.tf",
       "resource \"a\" \"b\" {}\n",
       {"x/override.tf: override merging is not supported; this file is omitted"}},
      {"main.tf",
       "resource \"a\" \"b\" {\n  x = )\n}\n",
       {"main.tf: HCL syntax error at Location { line: 2, column: 7, offset: 25 }"}},
      {"main.tf",
       "x = " + std::string(49, '(') + std::string(49, ')') + "\n",
       {"main.tf: expression complexity limit reached"}},
      {"env.tfvars", "region = ", {"env.tfvars: variable metadata syntax error"}},
      {"env.tfvars.json", "[1]", {"env.tfvars.json: variable metadata syntax error"}},
  };
  // For the syntax error, the first line takes offsets 0 to 18 with its newline, and the ")" is
  // the seventh character of the second: column 7 counted from 1, offset 19 + 6 = 25 counted from
  // 0.
  for (const auto &c : cases) {
    const auto parsed = parse_text(c.path, c.text);
    EXPECT_EQ(parsed.nodes.size(), 0u) << c.path;
    EXPECT_EQ(parsed.diagnostics, c.diagnostics) << c.text;
    EXPECT_FALSE(parsed.variables);
  }
}

// Only region survives: name is not one of the kept variables, zone is not a literal string, and
// env is 161 characters long, one over the length that is kept. None of these drops leaves a
// diagnostic.
TEST(TerraformParse, VariablesFiles) {
  const auto parsed = parse_text("env.tfvars", "region = \"eu-west-1\"\nname = \"x\"\n"
                                               "zone = var.x\nenv = \"" +
                                                   std::string(161, 'e') + "\"\n");
  ASSERT_TRUE(parsed.variables);
  EXPECT_EQ(parsed.variables->path, "env.tfvars");
  EXPECT_EQ(parsed.variables->values,
            (std::map<std::string, std::string>{{"region", "eu-west-1"}}));
  EXPECT_TRUE(parsed.nodes.empty());
  EXPECT_TRUE(parsed.diagnostics.empty());
}

TEST(TerraformParse, LinesWithoutNewlines) {
  const auto parsed = parse_text("main.tf", "variable \"a\" {} ");
  ASSERT_EQ(parsed.nodes.size(), 1u);
  EXPECT_EQ(parsed.nodes[0].line, 1u);
}

} // namespace
} // namespace calloverdine_terraform
