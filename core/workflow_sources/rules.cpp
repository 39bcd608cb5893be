#include "core/workflow_sources/rules.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/text/controls.h"
#include "core/text/fnv1a.h"

namespace core::workflow_sources {
namespace {

constexpr std::string_view kWireNames[] = {"go", "python", "rust", "terraform", "terraform-vars"};
constexpr std::string_view kPrivateNames[] = {"venv",   "certs",       "vendor",
                                              "target", "__pycache__", "node_modules"};

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_go_manifest(std::string_view path) {
  const auto name = file_name(path);
  return name == "go.mod" || name == "go.work";
}

bool terraform_file(std::string_view path) {
  return path.ends_with(".tf") || path.ends_with(".tf.json");
}

bool variables_file(std::string_view path) {
  return path.ends_with(".tfvars") || path.ends_with(".tfvars.json");
}

// Calls `segment` for each "/"-separated segment; a trailing "/" gives an empty last segment.
template <class F> bool all_segments(std::string_view path, F &&segment) {
  for (;;) {
    const auto slash = path.find('/');
    if (!segment(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::string hex16(std::uint64_t digest) { return fmt::format("{:016x}", digest); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  return s;
}

} // namespace

std::string_view wire_name(SourceLanguage language) {
  return kWireNames[static_cast<std::size_t>(language)];
}

std::optional<SourceLanguage> language_named(std::string_view name) {
  for (const auto language : kSourceLanguages)
    if (wire_name(language) == name) return language;
  return std::nullopt;
}

bool private_segment(std::string_view segment) {
  if (segment.starts_with('.')) return true;
  return std::find(std::begin(kPrivateNames), std::end(kPrivateNames), segment) !=
         std::end(kPrivateNames);
}

bool valid_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxSourcePath || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || has_control(path)) return false;
  return all_segments(path, [](std::string_view s) {
    return !s.empty() && s != "." && s != ".." && !private_segment(s);
  });
}

bool valid_root(std::string_view path) {
  if (path.empty() || path.size() > kMaxRoot || path.front() != '/' || has_control(path))
    return false;
  return all_segments(path, [](std::string_view s) { return s != "." && s != ".."; });
}

bool valid_hash(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_code(SourceLanguage language, std::string_view path) {
  switch (language) {
  case SourceLanguage::Go:
    return path.ends_with(".go") && !path.ends_with("_test.go");
  case SourceLanguage::Python: {
    const auto name = file_name(path);
    return name.ends_with(".py") && !name.starts_with("test_") && !name.ends_with("_test.py") &&
           name != "conftest.py";
  }
  case SourceLanguage::Rust:
    return path.ends_with(".rs");
  case SourceLanguage::Terraform:
    return valid_path(path) && terraform_file(path);
  case SourceLanguage::TerraformVars:
    return valid_path(path) && variables_file(path);
  }
  return false;
}

bool source_path_for(std::string_view path, std::span<const SourceLanguage> languages) {
  if (!valid_path(path)) return false;
  return std::any_of(languages.begin(), languages.end(), [&](SourceLanguage language) {
    return is_code(language, path) || (language == SourceLanguage::Go && is_go_manifest(path));
  });
}

bool source_path(std::string_view path) {
  constexpr SourceLanguage code[] = {SourceLanguage::Go, SourceLanguage::Python,
                                     SourceLanguage::Rust};
  return source_path_for(path, code) ||
         (valid_path(path) && (terraform_file(path) || variables_file(path)));
}

bool terraform_variables_path(std::string_view path) {
  return valid_path(path) && variables_file(path);
}

std::vector<SourceLanguage> requested_languages(std::span<const std::string> names) {
  if (names.empty()) return {SourceLanguage::Go};
  std::vector<SourceLanguage> out;
  for (const auto language : kSourceLanguages)
    if (std::find(names.begin(), names.end(), wire_name(language)) != names.end())
      out.push_back(language);
  return out;
}

bool valid_read(std::span<const std::string> paths, std::string_view revision) {
  if (paths.empty() || paths.size() > kMaxReadPaths || !valid_hash(revision)) return false;
  std::set<std::string_view> seen;
  for (const auto &path : paths)
    if (!source_path(path) || !seen.insert(path).second) return false;
  return true;
}

bool valid_bases(std::span<const SourceBase> bases) {
  if (bases.size() > kMaxBases) return false;
  std::set<std::string_view> seen;
  std::size_t heads = 0;
  for (const auto &base : bases) {
    if (!source_path(base.path)) return false;
    if (base.head) {
      if (base.head->size() > kMaxBaseHead || base.head->find('\0') != std::string::npos)
        return false;
      heads += base.head->size();
    }
    if (!seen.insert(base.path).second) return false;
  }
  return heads <= kMaxBaseHeads;
}

std::string content_hash(std::string_view bytes) { return hex16(fnv1a_64(bytes)); }

std::string snapshot_revision(std::span<const SourceEntry> entries) {
  std::vector<const SourceEntry *> sorted;
  sorted.reserve(entries.size());
  for (const auto &e : entries)
    sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SourceEntry *a, const SourceEntry *b) { return a->path < b->path; });
  constexpr std::string_view kNul{"\0", 1};
  std::uint64_t digest = fnv1a_64("workflow-sources-v1");
  digest = fnv1a_64(kNul, digest);
  for (const auto *e : sorted) {
    digest = fnv1a_64(e->path, digest);
    digest = fnv1a_64(kNul, digest);
    digest = fnv1a_64(e->hash, digest);
    digest = fnv1a_64(kNul, digest);
  }
  return hex16(digest);
}

bool is_generated(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  bool in_block = false;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    std::string_view rest = line;
    if (in_block) {
      const auto close = rest.find("*/");
      if (close == std::string_view::npos) continue;
      in_block = false;
      rest.remove_prefix(close + 2);
    }
    for (;;) {
      rest = trim_start(rest);
      if (rest.empty()) break;
      if (rest.size() == 1) return false;
      if (rest.starts_with("//")) {
        if (line.size() >= 18 && line.starts_with("// Code generated ") &&
            line.ends_with(" DO NOT EDIT."))
          return true;
        break;
      }
      if (!rest.starts_with("/*")) return false;
      const auto close = rest.find("*/", 2);
      if (close == std::string_view::npos) {
        in_block = true;
        break;
      }
      rest.remove_prefix(close + 2);
    }
  }
  return false;
}

bool names_temporal(std::string_view path, std::string_view text) {
  return is_go_manifest(path) || text.find(kTemporalGoSdk) != std::string_view::npos ||
         text.find("temporalio") != std::string_view::npos;
}

} // namespace core::workflow_sources
