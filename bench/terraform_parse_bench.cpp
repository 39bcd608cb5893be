// Terraform parser throughput over a generated 10 MB corpus of .tf files (resources with nested
// and dynamic blocks, modules, providers, variables, locals with for expressions and templates,
// outputs, heredocs), and over the variable metadata of a variables file.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "terraform/parser.h"
#include "terraform/variable_metadata.h"

namespace {

using core::workflow_sources::SourceFile;

// One call returns one resource, module, variable, locals block and output, whose names end in a
// label made of the file number and the running n: file 3 starts with web_3_0, then web_3_1. The
// caller's n is raised here, so repeated calls within a file never declare the same name twice.
std::string declarations(int file, int &n) {
  const std::string i = std::to_string(file) + "_" + std::to_string(n++);
  // The first literal plus i makes a std::string, which the later + operators need, as two bare
  // literals can't be added. Sequences such as ${var.env} and %{ for ... } are plain text to C++
  // and reach the parser as templates.
  return "# Generated declarations " + i +
         "\n"
         "resource \"aws_instance\" \"web_" +
         i +
         "\" {\n"
         "  ami           = data.aws_ami.ubuntu.id\n"
         "  instance_type = var.instance_type\n"
         "  subnet_id     = module.net.private_subnet_ids[count.index]\n"
         "  count         = var.replicas\n"
         "  provider      = aws.west\n"
         "  tags = merge(local.tags, { Name = \"web-${var.env}-" +
         i +
         "\", Tier = \"app\" })\n"
         "  network_interface {\n"
         "    device_index = 0\n"
         "    network_interface_id = aws_network_interface.nic.id\n"
         "  }\n"
         "  dynamic \"ebs_block_device\" {\n"
         "    for_each = var.volumes\n"
         "    content {\n"
         "      device_name = ebs_block_device.value.name\n"
         "      volume_size = ebs_block_device.value.size * 2 + 10\n"
         "    }\n"
         "  }\n"
         "  user_data = <<-EOT\n"
         "    #!/bin/sh\n"
         "    echo \"${var.env}\" > /etc/env\n"
         "    %{ for s in var.services ~}\n"
         "    systemctl enable ${s}\n"
         "    %{ endfor ~}\n"
         "  EOT\n"
         "  lifecycle {\n"
         "    ignore_changes = [tags[\"Updated\"], ami]\n"
         "  }\n"
         "}\n\n"
         "module \"svc_" +
         i +
         "\" {\n"
         "  source    = \"../modules/service\"\n"
         "  version   = \"~> 3.2\"\n"
         "  providers = { aws = aws.west }\n"
         "  vpc_id    = module.net.vpc_id\n"
         "  name      = \"svc-" +
         i +
         "\"\n"
         "  ports     = [for p in var.ports : p if p > 1024]\n"
         "  enabled   = var.env == \"prod\" ? true : false\n"
         "}\n\n"
         "variable \"size_" +
         i +
         "\" {\n"
         "  type        = number\n"
         "  default     = 3\n"
         "  description = \"How many, at most.\"\n"
         "}\n\n"
         "locals {\n"
         "  names_" +
         i +
         " = { for k, v in var.users : k => upper(v.name) }\n"
         "  label_" +
         i +
         " = \"%{ if var.env == \"prod\" }live%{ else }test%{ endif }\"\n"
         "}\n\n"
         "output \"ip_" +
         i +
         "\" {\n"
         "  value = aws_instance.web_" +
         i +
         "[*].private_ip\n"
         "}\n\n";
}

// About 10 MB in files of about 64 KiB.
const std::vector<SourceFile> &corpus() {
  // Built once, on the first call, and shared from then on. BM_ParseCorpus makes that call before
  // its loop, so generation isn't timed.
  static const std::vector<SourceFile> files = [] {
    std::vector<SourceFile> out;
    std::size_t total = 0;
    // The total is tested between files, so the last file is finished even when it passes the
    // limit. As a file holds at least 65,536 bytes, there are at most 153 of them.
    for (int f = 0; total < 10'000'000; ++f) {
      std::string text;
      // The count restarts with each file; the file number in the label keeps names apart across
      // the corpus.
      int n = 0;
      while (text.size() < 64 * 1024)
        text += declarations(f, n);
      // The size must be added before the next statement moves the text away.
      total += text.size();
      out.push_back({"modules/m" + std::to_string(f) + "/main.tf", std::move(text), ""});
    }
    return out;
  }();
  return files;
}

void BM_ParseCorpus(benchmark::State &state) {
  const auto &files = corpus();
  // Input bytes of one pass over the corpus, summed outside the timed loop.
  std::size_t bytes = 0;
  for (const auto &f : files)
    bytes += f.text.size();
  for (auto _ : state) {
    std::size_t nodes = 0;
    for (const auto &f : files) {
      const auto parsed = calloverdine_terraform::parse(f);
      // The corpus is meant to parse without diagnostics; one that doesn't turns the result into
      // an error showing the first message, instead of a throughput figure.
      if (!parsed.diagnostics.empty()) state.SkipWithError(parsed.diagnostics.front().c_str());
      nodes += parsed.nodes.size();
    }
    // Using the node total keeps the compiler from dropping the parse results as unused.
    benchmark::DoNotOptimize(nodes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_ParseCorpus)->Unit(benchmark::kMillisecond);

void BM_VariableMetadata(benchmark::State &state) {
  std::string text;
  // Only the key changes from line to line: i = 7 gives setting_7 = "value ${i}", where ${i} is
  // literal text, not the loop's number.
  for (int i = 0; i < 200; ++i)
    text += "setting_" + std::to_string(i) + " = \"value ${i}\"\n";
  text += "region = \"eu-west-1\"\nenv = \"prod\"\nproject = \"p\"\n";
  for (auto _ : state) {
    auto out = calloverdine_terraform::variable_metadata_source({"env/prod.tfvars", text, ""});
    benchmark::DoNotOptimize(out);
  }
  // Counts the variables text alone, not the path passed with it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_VariableMetadata);

} // namespace
