/*
 * Checks the reduced text written for a variables file: which variables stay, how they are quoted
 * for HCL and JSON, and which inputs are refused. Most cases run through metadata(), which folds
 * result and error into one string so that a single table covers both.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/workflow_sources/rules.h"
#include "terraform/variable_metadata.h"

namespace calloverdine_terraform {
namespace {

using core::workflow_sources::content_hash;
using core::workflow_sources::SourceFile;

// Gives the metadata text, or "error: " and the message. On success it also checks that the path
// is unchanged and that the hash belongs to the new text, not the "ignored" one passed in.
std::string metadata(const std::string &path, const std::string &text) {
  auto out = variable_metadata_source(SourceFile{path, text, "ignored"});
  if (!out) return "error: " + out.error().message();
  EXPECT_EQ(out->path, path);
  EXPECT_EQ(out->hash, content_hash(out->text));
  return out->text;
}

// Input order is region, env; output order is by name, and db_password must not appear.
TEST(VariableMetadata, KeepsOnlyContextVariablesInNameOrder) {
  const std::string text = "region = \"eu-west-1\"\nenv = \"prod\"\ndb_password = \"hunter2\"\n";
  auto out = variable_metadata_source(SourceFile{"env/prod.tfvars", text, ""});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "env = \"prod\"\nregion = \"eu-west-1\"\n");
  EXPECT_EQ(out->hash, content_hash("env = \"prod\"\nregion = \"eu-west-1\"\n"));
  EXPECT_EQ(out->path, "env/prod.tfvars");
}

// Among the rows: a value of 160 characters stays and one of 161 is dropped; the later of two
// assignments to region wins; an env inside a block is not a variable. Dropping everything is no
// error and leaves an empty text, or "{}" for JSON. In HCL "$${" must come back doubled, while
// JSON carries "${" as it stands.
TEST(VariableMetadata, Texts) {
  const struct {
    const char *path;
    std::string text;
    std::string metadata;
  } cases[] = {
      {"prod.tfvars.json", R"({"region":"eu-west-1","zone":"b","password":"x"})",
       R"({"region":"eu-west-1","zone":"b"})"},
      {"prod.tfvars.json", R"({ "zone" : "b", "region" : "eu-west-1" })",
       R"({"region":"eu-west-1","zone":"b"})"},
      {"a.tfvars.json", R"({"env":"${x} %{y}"})", R"({"env":"${x} %{y}"})"},
      {"a.tfvars", "env = \"$${x} %%{y}\"\n", "env = \"$${x} %%{y}\"\n"},
      {"a.tfvars", "env = \"say \\\"hi\\\"\\nbye\\u0001\"\n",
       "env = \"say \\\"hi\\\"\\nbye\\u0001\"\n"},
      {"a.tfvars", "env = \"caf\u00e9\"\n", "env = \"caf\u00e9\"\n"},
      {"a.tfvars", "name = \"x\"\n", ""},
      {"a.tfvars.json", R"({"name":"x"})", "{}"},
      {"a.tfvars", "region = var.x\nzone = \"a${b}\"\nenv = 3\n", ""},
      {"a.tfvars", "region = \"" + std::string(161, 'r') + "\"\n", ""},
      {"a.tfvars", "region = \"" + std::string(160, 'r') + "\"\n",
       "region = \"" + std::string(160, 'r') + "\"\n"},
      {"a.tfvars", "region = \"a\"\nregion = \"b\"\nblock {\n env = \"x\"\n}\n",
       "region = \"b\"\n"},
      {"a.tfvars", "region = \"eu\nbroken", "error: Variable metadata could not be parsed."},
      {"a.tfvars.json", R"(["region"])", "error: Variable metadata could not be parsed."},
      {"a.tfvars.json", R"({"region":)", "error: Variable metadata could not be parsed."},
      {"main.tf", "region = \"eu\"\n", "error: Variable metadata could not be parsed."},
      {"a.tfvars", "region = " + std::string(49, '[') + std::string(49, ']') + "\n",
       "error: Variable metadata could not be parsed."},
      {"a.tfvars", "region = \"\xff\"\n", "error: Variable metadata could not be encoded."},
  };
  for (const auto &c : cases)
    EXPECT_EQ(metadata(c.path, c.text), c.metadata) << c.path << ": " << c.text;
  // Pins the hash function itself to a fixed result; the other checks only compare it with its own
  // output.
  EXPECT_EQ(content_hash(metadata("empty.tfvars", "")), "cbf29ce484222325");
}

} // namespace
} // namespace calloverdine_terraform
