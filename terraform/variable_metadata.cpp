/*
 * Parses a variables file and writes the variables the parser kept back in the file's own format,
 * with a hash of the new text. The original text is never copied: output is built only from parsed
 * names and values.
 */
#include "terraform/variable_metadata.h"

#include "core/json/json.h"
#include "core/text/fit_text.h"
#include "core/workflow_sources/rules.h"
#include "terraform/parser.h"

namespace calloverdine_terraform {
namespace {

// The search resumes behind the inserted text. "$${" itself contains "${", so resuming at the
// match would find it again and never end.
void replace_all(std::string &s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

} // namespace

core::Result<core::workflow_sources::SourceFile>
variable_metadata_source(core::workflow_sources::SourceFile file) {
  const Parsed parsed = parse(file);
  if (!parsed.variables) return core::Error("Variable metadata could not be parsed.");
  const auto &values = parsed.variables->values;
  // Checked before the formats part, so JSON and HCL refuse invalid UTF-8 with the same message.
  for (const auto &[name, value] : values)
    if (!core::is_valid_utf8(value)) return core::Error("Variable metadata could not be encoded.");

  std::string text;
  if (file.path.ends_with(".json")) {
    core::json::Value::Object members;
    for (const auto &[name, value] : values)
      members.push_back({name, core::json::Value(value)});
    text = core::json::Value(std::move(members)).to_string();
  } else {
    // The map iterates by name, so the output does not depend on the order in the file.
    for (const auto &[name, value] : values) {
      auto quoted = core::json::to_string(value);
      if (!quoted) return core::Error("Variable metadata could not be encoded.");
      std::string escaped = std::move(*quoted);
      // The value is read back as a template: keep "${" and "%{" literal.
      replace_all(escaped, "${", "$${");
      replace_all(escaped, "%{", "%%{");
      text += name;
      text += " = ";
      text += escaped;
      text += '\n';
    }
  }
  core::workflow_sources::SourceFile out;
  out.path = std::move(file.path);
  // Must come before text is moved from on the next line.
  out.hash = core::workflow_sources::content_hash(text);
  out.text = std::move(text);
  return out;
}

} // namespace calloverdine_terraform
