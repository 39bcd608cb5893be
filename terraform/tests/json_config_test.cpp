/*
 * Parses small .tf.json texts and compares the nodes, references, facts and values with expected
 * lists, mostly through helpers that print them as short strings. The tests tie the JSON form to
 * its HCL twin, then cover the declaration kinds, repeated and dynamic blocks, diagnostics and the
 * limits on one file.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/model_text.h"

namespace calloverdine_terraform {
namespace {

using namespace calloverdine_terraform::testing;
using Strings = std::vector<std::string>;

// A JSON string that is a single "${...}" must count as the bare expression inside it. Facts are
// not compared, since they keep the text as written and so differ between the two forms.
TEST(TerraformJson, SameNodeAsHcl) {
  const auto json = parse_text("modules/app/main.tf.json", R"({
  "resource": {"aws_instance": {"web": {
    "instance_type": "${var.type}",
    "subnet_id": "${module.net.vpc_id}"
  }}}
})");
  const auto hcl = parse_text("modules/app/main.tf", "resource \"aws_instance\" \"web\" {\n"
                                                     "  instance_type = var.type\n"
                                                     "  subnet_id = module.net.vpc_id\n}\n");
  EXPECT_EQ(json.diagnostics, Strings{});
  ASSERT_EQ(json.nodes.size(), 1u);
  ASSERT_EQ(hcl.nodes.size(), 1u);
  EXPECT_EQ(json.nodes[0].id, "modules/app::aws_instance.web");
  EXPECT_EQ(json.nodes[0].references, hcl.nodes[0].references);
  EXPECT_EQ(json.nodes[0].values, hcl.nodes[0].values);
  EXPECT_EQ(json.nodes[0].line, 1u);
  EXPECT_EQ(json.nodes[0].start, 0u);
}

TEST(TerraformJson, ResourceFactsAndValues) {
  const std::string text = R"({"resource": {"aws_instance": {"web": {
    "instance_type": "t3.micro",
    "subnet_id": "${aws_subnet.a.id}",
    "count": 2,
    "tags": {"name": "x-${var.env}"},
    "provider": "aws.west",
    "depends_on": ["aws_vpc.main"]
  }}}})";
  const auto parsed = parse_text("main.tf.json", text);
  EXPECT_EQ(parsed.diagnostics, Strings{});
  ASSERT_EQ(parsed.nodes.size(), 1u);
  const Node &n = parsed.nodes[0];
  EXPECT_EQ(n.address, "aws_instance.web");
  EXPECT_EQ(n.end, text.size());
  // The plain strings under provider and depends_on are read as references too, without "${}". The
  // list is sorted by target, not by place in the file.
  EXPECT_EQ(reference_texts(n), (Strings{"aws_subnet.a (subnet_id)", "aws_vpc.main (depends_on)",
                                         "provider.aws.west (provider)", "var.env (tags.name)"}));
  // Facts follow the file's order and keep the "${}" wrapper. tags.name is among them because its
  // last part, name, is a fact name.
  EXPECT_EQ(fact_texts(n), (Strings{"instance_type=t3.micro", "subnet_id=${aws_subnet.a.id}",
                                    "count=2", "tags.name=x-${var.env}", "provider=aws.west"}));
  // Plain strings, booleans and numbers are kept whatever their name.
  EXPECT_EQ(
      value_texts(n),
      (Strings{"count: literal 2", "depends_on: literal aws_vpc.main",
               "instance_type: literal t3.micro", "provider: literal aws.west",
               "subnet_id: reference aws_subnet.a.id", "tags.name: expression x-${var.env}"}));
}

TEST(TerraformJson, Declarations) {
  const auto parsed = parse_text("main.tf.json", R"({
  "terraform": {"required_version": ">= 1.5"},
  "variable": {"region": {"type": "string", "default": "us-east-1", "description": "${x.y}"}},
  "module": {"net": {"source": "./net", "cidr": "${var.cidr}"},
             "tpl": {"source": "${var.x}"}},
  "provider": {"aws": [{"alias": "west", "region": "us-west-2"}, {"region": "us-east-1"}]},
  "locals": {"tags": {"env": "${var.env}"}, "bad key": 1},
  "output": {"ip": {"value": "${aws_instance.web.public_ip}"}},
  "data": {"aws_ami": {"ubuntu": {"most_recent": true}}}
})");
  // The terraform block and the local named "bad key" both vanish without a diagnostic.
  EXPECT_EQ(parsed.diagnostics, Strings{});
  // An array under a provider gives one node per element, and only the element with an alias gets
  // the longer address. Nodes stay in file order.
  EXPECT_EQ(node_ids(parsed), (Strings{".::var.region", ".::module.net", ".::module.tpl",
                                       ".::provider.aws.west", ".::provider.aws", ".::local.tags",
                                       ".::output.ip", ".::data.aws_ami.ubuntu"}));
  const Node &region = node_at(parsed, "var.region");
  // The interpolated description is still recorded as a value of kind reference, yet the variable
  // gets no reference or fact from it.
  EXPECT_EQ(value_texts(region), (Strings{"default: literal us-east-1",
                                          "description: reference x.y", "type: literal string"}));
  EXPECT_TRUE(region.facts.empty());
  EXPECT_TRUE(region.references.empty());
  EXPECT_EQ(node_at(parsed, "module.net").source, "./net");
  EXPECT_EQ(reference_texts(node_at(parsed, "module.net")), Strings{"var.cidr (cidr)"});
  // A module source that is not a fixed string is left unset, while the module itself is kept.
  EXPECT_EQ(node_at(parsed, "module.tpl").source, std::nullopt);
  // An object held by a local is walked, so its key is appended to "value" in the attribute path.
  EXPECT_EQ(reference_texts(node_at(parsed, "local.tags")), Strings{"var.env (value.env)"});
  EXPECT_EQ(value_texts(node_at(parsed, "data.aws_ami.ubuntu")),
            Strings{"most_recent: literal true"});
}

TEST(TerraformJson, RepeatedBlocksAndDynamic) {
  const auto parsed = parse_text("main.tf.json", R"({"resource": {"aws_instance": {"web": [
    {"ami": "a"},
    {"dynamic": {"setting": {
      "for_each": "${var.settings}",
      "content": {"value": "${setting.value}", "other": "${var.other}"}
    }}}
  ]}}})");
  // Two bodies under one name stay two nodes with the same id; they are not merged, so an id alone
  // does not pick out a node.
  EXPECT_EQ(node_ids(parsed), (Strings{".::aws_instance.web", ".::aws_instance.web"}));
  ASSERT_EQ(parsed.nodes.size(), 2u);
  // setting.value is missing because setting, the key under dynamic, names the iterator. That key
  // is also left out of the paths, as the block label is in HCL.
  EXPECT_EQ(reference_texts(parsed.nodes[1]),
            (Strings{"var.other (dynamic.content.other)", "var.settings (dynamic.for_each)"}));
}

TEST(TerraformJson, Diagnostics) {
  const struct {
    std::string path;
    std::string text;
    Strings diagnostics;
    std::size_t nodes;
  } cases[] = {
      {"main.tf.json",
       R"({"resource": {"aws_instance": "web"}})",
       {"main.tf.json: invalid resource block structure"},
       0},
      {"main.tf.json",
       R"({"resource": {"aws_instance": [{"web": {}}]}})",
       {"main.tf.json: invalid resource block structure"},
       0},
      {"main.tf.json",
       R"({"moved": {}, "terraform": {}})",
       {"main.tf.json: moved blocks are not represented"},
       0},
      {"main.tf.json", R"(["resource"])", {"main.tf.json: expected a Terraform JSON object"}, 0},
      {"main.tf.json", R"({"resource")", {"main.tf.json:1: JSON syntax error"}, 0},
      {"main.tf.json", "{\n\"a\": 1,\n}", {"main.tf.json:3: JSON syntax error"}, 0},
      {"main.tf.json",
       R"({"resource": {"aws_instance": {"my web": {}}}})",
       {"main.tf.json: invalid declaration labels"},
       0},
      {"main.tf.json",
       R"({"resource": {"a": {"b": {"depends_on": ["aws vpc"]}}}})",
       {"main.tf.json: invalid depends_on expression"},
       1},
      {"main.tf.json",
       R"({"resource": {"a": {"b": {"x": "${"}}}})",
       {"main.tf.json: invalid JSON template expression"},
       1},
      {"override.tf.json",
       R"({"resource": {"a": {"b": {}}}, "moved": {}})",
       {"override.tf.json: moved blocks are not represented",
        "override.tf.json: override merging is not supported; this file is omitted"},
       0},
  };
  for (const auto &c : cases) {
    const auto parsed = parse_text(c.path, c.text);
    // Compares the full list, so an extra diagnostic or a changed order fails as well.
    EXPECT_EQ(parsed.diagnostics, c.diagnostics) << c.text;
    EXPECT_EQ(parsed.nodes.size(), c.nodes) << c.text;
  }
}

TEST(TerraformJson, WalkLimits) {
  std::string many = R"({"resource": {"a": {)";
  // 4100 is four over the limit of 4096, and the local that follows them must add neither a node
  // nor a second diagnostic.
  for (int i = 0; i < 4100; ++i)
    many += (i ? "," : "") + std::string("\"r") + std::to_string(i) + "\": {}";
  many += "}}, \"locals\": {\"x\": 1}}";
  const auto limited = parse_text("main.tf.json", many);
  EXPECT_EQ(limited.nodes.size(), 4096u);
  EXPECT_EQ(limited.diagnostics, Strings{"main.tf.json: declaration limit reached"});

  // Structure diagnostics stop at 128; the rest of the file is still read.
  std::string bad = R"({"resource": {)";
  // Each type maps to 1 instead of an object, giving 200 structure errors. The comma left by the
  // last pass is completed by the valid "a" entry, so the text remains well-formed JSON.
  for (int i = 0; i < 200; ++i)
    bad += "\"t" + std::to_string(i) + "\": 1,";
  bad += R"("a": {"b": {}}}, "moved": {}})";
  const auto walked = parse_text("main.tf.json", bad);
  // 128 structure errors plus the one for moved, which does not fall under that cap.
  EXPECT_EQ(walked.diagnostics.size(), 129u);
  EXPECT_EQ(walked.diagnostics.back(), "main.tf.json: moved blocks are not represented");
  // The valid resource after the 200 bad ones is still found.
  EXPECT_EQ(node_ids(walked), Strings{".::a.b"});
}

} // namespace
} // namespace calloverdine_terraform
