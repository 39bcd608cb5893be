#pragma once
// Variable metadata: what a client is shown of a Terraform variables file instead of its text.
// Only the well-known context variables (METADATA_VARIABLES) with string values are kept, written
// back as a variables file of the same kind (HCL for *.tfvars, compact JSON for *.tfvars.json),
// so secrets set beside them never leave the host.

#include "core/error/result.h"
#include "core/workflow_sources/records.h"

namespace calloverdine_terraform {

// The file's path, its metadata text and that text's content hash. Fails with "Variable metadata
// could not be parsed." when the file gives no variables (not a variables file, a syntax error,
// a JSON top level that is not an object, a failed budget scan), or "Variable metadata could not
// be encoded." when a kept value is not UTF-8.
core::Result<core::workflow_sources::SourceFile>
variable_metadata_source(core::workflow_sources::SourceFile file);

} // namespace calloverdine_terraform
