#pragma once
// What a workflow source is, which paths and roots a client may name, the digests that identify
// a file's content and a snapshot's listing, and which files are generated or tie a project to
// Temporal. Pure functions: no I/O, no shared state; every check answers false for what it does
// not accept.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/workflow_sources/records.h"

namespace core::workflow_sources {

// In the order of every language list the system produces. The first three are code languages.
enum class SourceLanguage { Go, Python, Rust, Terraform, TerraformVars };

inline constexpr SourceLanguage kSourceLanguages[] = {
    SourceLanguage::Go, SourceLanguage::Python, SourceLanguage::Rust, SourceLanguage::Terraform,
    SourceLanguage::TerraformVars};

// "go", "python", "rust", "terraform", "terraform-vars".
std::string_view wire_name(SourceLanguage language);
// The language with exactly this wire name (case-sensitive).
std::optional<SourceLanguage> language_named(std::string_view name);

// The module path of the Temporal Go SDK, as go.mod files and imports name it.
inline constexpr std::string_view kTemporalGoSdk = "go.temporal.io/sdk";

// Limits of the checks.
inline constexpr std::size_t kMaxSourcePath = 1024;
inline constexpr std::size_t kMaxRoot = 4096;
inline constexpr std::size_t kMaxReadPaths = 64;
inline constexpr std::size_t kMaxBases = 2048;
inline constexpr std::size_t kMaxBaseHead = 512 * 1024;
inline constexpr std::size_t kMaxBaseHeads = 2 * 1024 * 1024;

// A segment that is never part of a source path: any ".name", and venv, certs, vendor, target,
// __pycache__, node_modules. The empty segment is not private.
bool private_segment(std::string_view segment);
// A relative source path: 1 to 1024 bytes, no leading "/", no backslash or control character,
// no empty, "." or ".." segment, no private segment.
bool valid_path(std::string_view path);
// An absolute project root: 1 to 4096 bytes, leading "/", no control character, no "." or ".."
// segment (empty segments are fine).
bool valid_root(std::string_view path);
// Exactly 16 lowercase hexadecimal digits.
bool valid_hash(std::string_view text);

// Whether the path is a source file of the language (tests of Go and Python are not).
bool is_code(SourceLanguage language, std::string_view path);
// A valid path that is a source of one of the languages (go also covers go.mod and go.work).
bool source_path_for(std::string_view path, std::span<const SourceLanguage> languages);
// A valid path that is a source of any language: the test for every path a client names.
bool source_path(std::string_view path);
// A valid path of a Terraform variables file (*.tfvars, *.tfvars.json).
bool terraform_variables_path(std::string_view path);

// The languages named, in the fixed order; no names at all asks for go alone.
std::vector<SourceLanguage> requested_languages(std::span<const std::string> names);

// A read request: 1 to 64 distinct source paths and a well-formed revision.
bool valid_read(std::span<const std::string> paths, std::string_view revision);
// A list of bases that may be sent: at most 2048 distinct source paths, each head at most
// 512 KiB without NUL, all heads together at most 2 MiB.
bool valid_bases(std::span<const SourceBase> bases);

// The content hash of bytes: FNV-1a 64 as 16 lowercase hexadecimal digits.
std::string content_hash(std::string_view bytes);
// The revision of a listing: independent of the listing's order and of the entries' sizes.
std::string snapshot_revision(std::span<const SourceEntry> entries);

// Whether the leading comments carry the "// Code generated ... DO NOT EDIT." marker.
bool is_generated(std::string_view text);
// Whether the file ties its project to Temporal: a Go manifest, or a text naming the Temporal
// Go SDK's module or the word "temporalio".
bool names_temporal(std::string_view path, std::string_view text);

} // namespace core::workflow_sources
