#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/workflow_sources/rules.h"

namespace core::workflow_sources {
namespace {

using L = SourceLanguage;

TEST(WorkflowSourceRules, Paths) {
  const std::string longest = std::string(1020, 'a') + "/b.go";
  const struct {
    std::string path;
    bool valid;
  } cases[] = {
      {"a.go", true},
      {longest.substr(1), true}, // exactly 1024 bytes
      {longest, false},
      {"", false},
      {"/a.go", false},
      {"a/", false},
      {"a//b.go", false},
      {"./a.go", false},
      {"a/../b.go", false},
      {"a\\b.go", false},
      {"a\tb.go", false},
      {"a\u0085b.go", false},
      {"a\x7f.go", false},
      {"src/.env/x.go", false},
      {"vendor/x.go", false},
      {"a/node_modules/b.py", false},
      {"__pycache__/m.py", false},
      {"target/x.rs", false},
      {"Vendor/x.go", true},
      {"vendored/x.go", true},
      {"caf\u00e9/x.go", true},
      {"a\xff.go", false}, // not UTF-8
  };
  for (const auto &c : cases)
    EXPECT_EQ(valid_path(c.path), c.valid) << c.path.substr(0, 40) << " (" << c.path.size() << ")";
  EXPECT_FALSE(private_segment(""));
}

TEST(WorkflowSourceRules, Roots) {
  const struct {
    std::string root;
    bool valid;
  } cases[] = {
      {"/", true},
      {"/srv//app/", true},
      {"/home/me/.config", true},
      {"/srv/vendor", true},
      {"/" + std::string(4095, 'a'), true},
      {"/" + std::string(4096, 'a'), false},
      {"srv", false},
      {"", false},
      {"/srv/./app", false},
      {"/srv/../app", false},
      {"/srv/..", false},
      {"/srv/\napp", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(valid_root(c.root), c.valid) << c.root.substr(0, 40);
}

TEST(WorkflowSourceRules, LanguagesOfPaths) {
  const struct {
    const char *path;
    L language;
    bool code;
  } cases[] = {
      {"main.go", L::Go, true},
      {"main_test.go", L::Go, false},
      {"go.mod", L::Go, false},
      {"test_models.py", L::Python, false},
      {"pkg/test_x.py", L::Python, false},
      {"models_test.py", L::Python, false},
      {"pkg/conftest.py", L::Python, false},
      {"test.py", L::Python, true},
      {"contest.py", L::Python, true},
      {"conftest_helpers.py", L::Python, true},
      {"tests/lib_test.rs", L::Rust, true},
      {"main.tf", L::Terraform, true},
      {"main.tf.json", L::Terraform, true},
      {".terraform/main.tf", L::Terraform, false},
      {"env/prod.tfvars", L::TerraformVars, true},
      {"env/prod.tfvars.json", L::TerraformVars, true},
      {"main.tf", L::TerraformVars, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(is_code(c.language, c.path), c.code) << c.path;

  const L go[] = {L::Go};
  const L python[] = {L::Python};
  EXPECT_TRUE(source_path_for("go.mod", go));
  EXPECT_TRUE(source_path_for("sub/go.work", go));
  EXPECT_FALSE(source_path_for("go.mod", python));
  EXPECT_FALSE(source_path_for("vendor/a.go", go));
  for (const char *path : {"main.tf.json", "env/prod.tfvars.json", "a/b.rs", "go.mod"})
    EXPECT_TRUE(source_path(path)) << path;
  for (const char *path : {"README.md", "main_test.go", "/abs/main.go"})
    EXPECT_FALSE(source_path(path)) << path;
  EXPECT_TRUE(terraform_variables_path("env/prod.tfvars"));
  EXPECT_FALSE(terraform_variables_path("main.tf"));
}

TEST(WorkflowSourceRules, RequestedLanguages) {
  const struct {
    std::vector<std::string> names;
    std::vector<L> languages;
  } cases[] = {
      {{}, {L::Go}},
      {{"rust", "go"}, {L::Go, L::Rust}},
      {{"Go"}, {}},
      {{"java"}, {}},
      {{"terraform-vars", "terraform-vars"}, {L::TerraformVars}},
      {{"terraform", "python", "x"}, {L::Python, L::Terraform}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(requested_languages(c.names), c.languages) << c.names.size();
  EXPECT_EQ(wire_name(L::TerraformVars), "terraform-vars");
  EXPECT_EQ(language_named("python"), L::Python);
  EXPECT_EQ(language_named("Python"), std::nullopt);
}

TEST(WorkflowSourceRules, ReadRequests) {
  const std::string rev = "0123456789abcdef";
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i)
    many.push_back("f" + std::to_string(i) + ".go");
  EXPECT_TRUE(valid_read(std::vector<std::string>(many.begin(), many.begin() + 64), rev));
  EXPECT_FALSE(valid_read(many, rev));
  EXPECT_FALSE(valid_read(std::vector<std::string>{"a.go"}, "0123456789ABCDEF"));
  EXPECT_FALSE(valid_read(std::vector<std::string>{"a.go"}, "0123456789abcde"));
  EXPECT_FALSE(valid_read(std::vector<std::string>{}, rev));
  EXPECT_FALSE(valid_read(std::vector<std::string>{"a.go", "a.go"}, rev));
  EXPECT_FALSE(valid_read(std::vector<std::string>{"README.md"}, rev));
}

TEST(WorkflowSourceRules, Bases) {
  const auto heads = [](std::size_t count, std::size_t size) {
    std::vector<SourceBase> out;
    for (std::size_t i = 0; i < count; ++i)
      out.push_back({"f" + std::to_string(i) + ".go", std::string(size, 'x')});
    return out;
  };
  EXPECT_TRUE(valid_bases({}));
  EXPECT_TRUE(valid_bases(heads(4, 500'000)));
  EXPECT_FALSE(valid_bases(heads(5, 500'000)));
  EXPECT_TRUE(valid_bases(heads(1, 524'288)));
  EXPECT_FALSE(valid_bases(heads(1, 524'289)));
  EXPECT_TRUE(valid_bases(heads(2048, 0)));
  EXPECT_FALSE(valid_bases(heads(2049, 0)));
  EXPECT_FALSE(valid_bases(std::vector<SourceBase>{{"a.go", std::string("a\0b", 3)}}));
  EXPECT_FALSE(valid_bases(std::vector<SourceBase>{{"a.go", {}}, {"a.go", "x"}}));
  EXPECT_FALSE(valid_bases(std::vector<SourceBase>{{"notes.txt", {}}}));
}

TEST(WorkflowSourceRules, Digests) {
  EXPECT_EQ(content_hash(""), "cbf29ce484222325");
  EXPECT_EQ(content_hash("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(snapshot_revision({}), "dea1eae2b19eff05");
  const std::vector<SourceEntry> one{{"a.go", "0123456789abcdef", 3}};
  EXPECT_EQ(snapshot_revision(one), "2318d5f239828ff8");
  // Sizes and order do not count; paths and hashes do.
  const std::vector<SourceEntry> two{{"b.go", "1111111111111111", 1},
                                     {"a.go", "0123456789abcdef", 9}};
  const std::vector<SourceEntry> swapped{{"a.go", "0123456789abcdef", 3},
                                         {"b.go", "1111111111111111", 1}};
  EXPECT_EQ(snapshot_revision(two), snapshot_revision(swapped));
  EXPECT_NE(snapshot_revision(two), snapshot_revision(one));
  const std::vector<SourceEntry> renamed{{"c.go", "0123456789abcdef", 3}};
  const std::vector<SourceEntry> rehashed{{"a.go", "0123456789abcdee", 3}};
  EXPECT_NE(snapshot_revision(renamed), snapshot_revision(one));
  EXPECT_NE(snapshot_revision(rehashed), snapshot_revision(one));
  EXPECT_TRUE(valid_hash(snapshot_revision(two)));
}

TEST(WorkflowSourceRules, DigestsKeepLeadingZeros) {
  // Search a short input whose digest is below 2^60: its text still has 16 digits.
  for (int i = 0;; ++i) {
    const std::string input = std::to_string(i);
    const std::string hash = content_hash(input);
    ASSERT_EQ(hash.size(), 16u);
    if (hash.front() == '0') break;
  }
}

TEST(WorkflowSourceRules, GeneratedFiles) {
  const std::string marker = "// Code generated by protoc-gen-go. DO NOT EDIT.";
  const struct {
    std::string text;
    bool generated;
  } cases[] = {
      {marker + "\npackage x\n", true},
      {"package x\n" + marker + "\n", false},
      {"/* Copyright\n * License\n */\n\n\n" + marker + "\n", true},
      {"/* one line */ " + marker, false},
      {"/* a */ /* b */\n" + marker, true},
      {"  " + marker + "\n", false},
      {"\xEF\xBB\xBF" + marker + "\r\n", true},
      {"// Code generated DO NOT EDIT.", true}, // the two parts share the space
      {"// Code generated by x.\n", false},
      {"// just a comment\n// Code generated by y. DO NOT EDIT.\n", true},
      {"\n\nx\n", false},
      {"", false},
      {"/* never closed\n" + marker, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(is_generated(c.text), c.generated) << c.text;
}

TEST(WorkflowSourceRules, Temporal) {
  EXPECT_TRUE(names_temporal("go.mod", ""));
  EXPECT_TRUE(names_temporal("svc/go.work", ""));
  EXPECT_TRUE(names_temporal("main.go", "import \"go.temporal.io/sdk/client\""));
  EXPECT_TRUE(names_temporal("worker.py", "from temporalio import workflow"));
  EXPECT_FALSE(names_temporal("main.go", "package main"));
  EXPECT_FALSE(names_temporal("notgo.mod", "temporal"));
}

} // namespace
} // namespace core::workflow_sources
