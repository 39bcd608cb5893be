// Random bytes as every kind of Terraform file: parse must never crash, never recurse without
// bound and always answer. The raw HCL parser is fed too, without the budget scan in front.

#include <cstddef>
#include <cstdint>
#include <string>

#include "terraform/hcl/parser.h"
#include "terraform/parser.h"
#include "terraform/variable_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr const char *kPaths[] = {"main.tf", "m/main.tf.json", "a.tfvars", "a.tfvars.json",
                                           "x_override.tf"};
  const char *path = kPaths[data[0] % 5];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  const auto parsed = calloverdine_terraform::parse({path, text, ""});
  for (const auto &node : parsed.nodes)
    if (node.facts.size() > calloverdine_terraform::kMaxFacts) __builtin_trap();
  (void)calloverdine_terraform::variable_metadata_source({path, text, ""});
  (void)calloverdine_terraform::hcl::parse_body(text);
  (void)calloverdine_terraform::hcl::parse_template(text);
  return 0;
}
