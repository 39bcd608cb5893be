#pragma once
// The collected results of a managed run. When a run has ended, `collect` copies each path of
// its collect list into the run's private "artifacts" folder, one "<id>.bin" snapshot per file
// with its SHA-256, and describes the outcome in the run's manifest; `read` serves a client the
// bytes of one snapshot, 64 KiB at a time.
//
// The collector trusts nothing it finds: below the starting folder ("/" or the run's folder) it
// opens every component without following a symbolic link and without waiting on a special
// file, bounds the nesting (32 levels), the entries (128), the bytes (64 MiB a file, 128 MiB a
// run), and looks at every source again once all copies are made, so a path that changed while
// it was collected is never reported available. Collection never fails as a whole: each failure
// becomes the status and detail of its root.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error/result.h"
#include "core/executions/artifact_manifest.h"
#include "core/executions/artifact_request.h"

namespace terminal_host::artifacts {

inline constexpr std::size_t kMaxDepth = 32;
inline constexpr std::size_t kChunk = 65536;
inline constexpr std::size_t kMaxDetailCharacters = 512;
// Collections running at once, host-wide: each keeps a descriptor of every source it looked at
// until its final re-check, so they are bounded well below the daemon's open-file limit.
inline constexpr std::ptrdiff_t kMaxConcurrentCollections = 4;

// Blocks on the file system (run it on the blocking pool); waits while kMaxConcurrentCollections
// other collections run. Creates "artifacts" (0700) in `run_dir`, which must not hold one yet;
// relative paths are resolved against `collection_cwd`.
core::execution::ArtifactManifest
collect(const std::filesystem::path& run_dir, const std::filesystem::path& collection_cwd,
        const std::vector<core::execution::ArtifactRequest>& requests,
        std::uint64_t collected_at_ms);

// At most 64 KiB of the file `artifact_id` from `offset`; empty at the file's end. Errors: the
// manifest's own check, "collected artifacts have expired", "artifact file does not exist",
// "artifact offset exceeds file size", "artifact snapshot is unavailable", "open artifact without
// following links", "inspect artifact snapshot", "artifact snapshot size has changed", the seek's
// system error, "read artifact snapshot". Blocks on the file system; takes no lock.
core::Result<std::string> read(const std::filesystem::path& run_dir,
                               const core::execution::ArtifactManifest& manifest,
                               std::uint32_t artifact_id, std::uint64_t offset,
                               std::uint64_t now_ms);

} // namespace terminal_host::artifacts
