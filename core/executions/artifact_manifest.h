#pragma once
// The record of what was collected for a run: one root per path of its collect list with the
// outcome of collecting it, and every collected file and folder with the identifier by which a
// client reads the file's bytes. It travels in the run's receipt.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/result.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::execution {

inline constexpr std::size_t kMaxArtifactRoots = 16;
inline constexpr std::size_t kMaxArtifactEntries = 128;
inline constexpr std::uint64_t kMaxArtifactFile = 64ull << 20;   // 67,108,864 bytes
inline constexpr std::uint64_t kMaxArtifactTotal = 128ull << 20; // 134,217,728 bytes
// How long collected files are kept after their collection, in milliseconds (30 days).
inline constexpr std::uint64_t kArtifactRetentionMs = 2'592'000'000;

enum class ArtifactKind : std::uint8_t { File, Directory };

enum class ArtifactStatus : std::uint8_t {
  Available,  // copied whole, unchanged while collected
  Missing,    // the path does not exist
  Incomplete, // any other failure: a limit, a special file, a change during collection
  Rejected,   // the path led through a symbolic link or through something that is not a folder
  Expired,    // never stored: how an available root reads once its retention has passed
};

bool read_json(json::Reader& r, ArtifactKind& out);
void write_json(json::Writer& w, ArtifactKind kind);
bool read_json(json::Reader& r, ArtifactStatus& out);
void write_json(json::Writer& w, ArtifactStatus status);

struct ArtifactRoot {
  std::string source; // the declared path as the request gave it
  std::string target; // its destination name
  bool required = true;
  ArtifactStatus status = ArtifactStatus::Available;
  // Why the status is not "available": at most 512 characters.
  std::optional<std::string> detail;

  bool operator==(const ArtifactRoot&) const = default;
};

struct ArtifactEntry {
  // Unique in the manifest; a file's snapshot is "<id>.bin".
  std::uint32_t id = 0;
  // The root's target, and below it "/" and the names of the folders on the way.
  std::string path;
  ArtifactKind kind = ArtifactKind::File;
  std::uint64_t size = 0; // 0 for a folder
  std::optional<std::string> sha256; // 64 lowercase hexadecimal digits; none for a folder

  bool operator==(const ArtifactEntry&) const = default;
};

struct ArtifactManifest {
  std::uint64_t collected_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::vector<ArtifactRoot> roots;
  std::vector<ArtifactEntry> entries;
  // Every root available, or missing and not required.
  bool complete = false;

  // Checks, in this order, the first failure winning: "artifact manifest exceeds entry limits",
  // "artifact manifest expiry precedes collection", each root's target (the target_name errors,
  // "artifact manifest has an invalid root mapping"), each entry (validate_local_path's errors,
  // "artifact entry has no declared root", "artifact manifest repeats an ID", "artifact manifest
  // repeats a destination path", "artifact directory cannot carry file content", "artifact file
  // exceeds the size limit", "artifact file has no canonical SHA-256 digest"), and finally
  // "artifact manifest exceeds the total size limit". Letter case is ignored in every comparison
  // of names and paths.
  Status validate() const;

  bool operator==(const ArtifactManifest&) const = default;
};

// Every field always, except `detail` and `sha256` only when present.
bool read_json(json::Reader& r, ArtifactRoot& out);
void write_json(json::Writer& w, const ArtifactRoot& v);
bool read_json(json::Reader& r, ArtifactEntry& out);
void write_json(json::Writer& w, const ArtifactEntry& v);
bool read_json(json::Reader& r, ArtifactManifest& out);
void write_json(json::Writer& w, const ArtifactManifest& v);

} // namespace core::execution
