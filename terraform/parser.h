#pragma once
// calloverdine_terraform::parse: one Terraform file -> the declarations it makes (resources, data
// sources, modules, providers, variables, locals, outputs), what each refers to, a few notable
// facts and static values of each, diagnostics for what could not be represented, and, for a
// variables file, its well-known context variables.
//
// The kind of file follows from its path: *.tfvars and *.tfvars.json are variables files,
// *.tf.json a JSON configuration, anything else an HCL configuration. A pure function of the
// path and the text that never fails: every problem is a diagnostic that begins with the path.

#include <array>
#include <compare>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/workflow_sources/records.h"

namespace calloverdine_terraform {

enum class NodeKind { resource, data, module, provider, variable, local, output };
enum class StaticKind { literal, reference, expression };

struct StaticValue {
  std::string text;
  StaticKind kind = StaticKind::literal;
  bool operator==(const StaticValue &) const = default;
};

struct Reference {
  std::string
      target; // aws_vpc.main, data.aws_ami.ubuntu, var.region, module.net, provider.aws.west
  std::string attribute; // the attribute path it occurs in: vpc_id, network_interface.subnet_id
  std::optional<std::string> output; // for a module: the output named after it
  auto operator<=>(const Reference &) const = default;
  bool operator==(const Reference &) const = default;
};

struct Node {
  std::string id;      // "{folder}::{address}"
  std::string folder;  // the path up to its last "/", or "."
  std::string address; // aws_instance.web, data.x.y, module.m, provider.p[.alias], var.v, ...
  std::string name;
  std::string type; // a resource's or data source's type; the keyword for the other kinds
  std::string file;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t line = 1;
  std::vector<std::pair<std::string, std::string>> facts;
  std::vector<Reference> references; // sorted, no duplicates
  std::optional<std::string> source; // a module's source
  std::map<std::string, StaticValue> values;
  bool facts_truncated = false;
  NodeKind kind = NodeKind::resource;
};

struct VariableFile {
  std::string path;
  std::map<std::string, std::string> values;
};

struct Parsed {
  std::vector<Node> nodes;
  std::vector<std::string> diagnostics;
  std::optional<VariableFile> variables;
};

inline constexpr std::size_t kMaxNodes = 4096;
inline constexpr std::size_t kMaxFacts = 48;
inline constexpr std::size_t kMaxValueText = 160;

// Attributes that give facts and, for resources, data sources and providers, static values.
inline constexpr std::array<std::string_view, 37> FACT_NAMES = {"name",
                                                                "project",
                                                                "project_id",
                                                                "region",
                                                                "zone",
                                                                "location",
                                                                "network",
                                                                "subnetwork",
                                                                "vpc_id",
                                                                "subnet_id",
                                                                "subnet_ids",
                                                                "bucket",
                                                                "protocol",
                                                                "domain",
                                                                "domains",
                                                                "hostname",
                                                                "machine_type",
                                                                "timeout_sec",
                                                                "load_balancing_scheme",
                                                                "internal",
                                                                "subnets",
                                                                "cpu",
                                                                "memory",
                                                                "cidr_block",
                                                                "availability_zone",
                                                                "instance_type",
                                                                "engine",
                                                                "engine_version",
                                                                "port",
                                                                "allocated_storage",
                                                                "desired_count",
                                                                "runtime",
                                                                "count",
                                                                "for_each",
                                                                "source",
                                                                "version",
                                                                "provider"};

// The context variables kept from a variables file.
inline constexpr std::array<std::string_view, 17> METADATA_VARIABLES = {
    "env",        "zone",       "region",      "domain",          "vpc_id",           "network",
    "project",    "location",   "hostname",    "workspace",       "subnet_id",        "aws_region",
    "subnetwork", "project_id", "environment", "resource_prefix", "availability_zone"};

Parsed parse(const core::workflow_sources::SourceFile &file);

// "{folder}::{address}".
std::string node_id(std::string_view folder, std::string_view address);

} // namespace calloverdine_terraform
