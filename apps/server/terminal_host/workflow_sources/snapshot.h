#pragma once
// A workflow source snapshot: a size-limited, read-only copy of the source files of one project
// folder, taken through one folder descriptor opened without following links. The walk honours
// ".gitignore", ".ignore", the repository's "info/exclude" and the user's global excludes (also
// outside a repository), leaves out private and dot names and generated sources, puts the files
// of a Temporal project first, and keeps every text once per host in a shared table of held texts.
// Terraform variables files are always held as their variable metadata, never as written, so
// their secrets never leave the host and their listed hash is what a read sends. Blocking: run
// on the blocking pool.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apps/server/terminal_host/repository/watch/handles.h"
#include "core/error/result.h"
#include "core/storage/unique_fd.h"
#include "core/workflow_sources/records.h"
#include "core/workflow_sources/rules.h"

namespace terminal_host::workflow_sources {

using core::workflow_sources::SourceBase;
using core::workflow_sources::SourceEntry;
using core::workflow_sources::SourceFile;
using core::workflow_sources::SourceLanguage;

inline constexpr std::size_t kMaxWalkEntries = 50'000;
inline constexpr std::size_t kMaxWalkDepth = 64;
inline constexpr std::size_t kMaxSnapshotFiles = 2048;
inline constexpr std::uint64_t kMaxSnapshotBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxSourceFile = 512 * 1024;
inline constexpr std::size_t kMaxDiagnostics = 64;
inline constexpr std::size_t kMaxDiagnostic = 1024;
inline constexpr std::uint64_t kHeldBudget = 64 * 1024 * 1024;

inline constexpr std::string_view kSourcesOutOfDate =
    "These workflow sources are out of date. Refresh Workflows.";
inline constexpr std::string_view kSourcesChanged =
    "Source configuration changed while reading. Refresh this block.";
inline constexpr std::string_view kScanCancelled = "Source scan cancelled.";

// One text shared by every snapshot of the host that holds the same file.
struct Held {
  explicit Held(SourceFile f) : file(std::move(f)) {}
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  ~Held();
  const SourceFile file;
};
using HeldRef = std::shared_ptr<const Held>;

// A request naming a code language (go, python, rust); the others ask for Terraform alone.
bool temporal_request(const std::vector<SourceLanguage> &languages);

// The bytes of every text held on the host now.
std::uint64_t held_bytes();
// The held copy of the file: the identical one already held, or a new one.
HeldRef held(SourceFile file);

struct Contents {
  std::vector<SourceEntry> entries; // by path, filled by `finish`
  std::vector<std::string> diagnostics;
  std::map<std::string, HeldRef> files;
  bool incomplete = false;
};

// What a window's watch of an open snapshot keeps.
struct Live {
  std::optional<repository::watch::FolderWatch> folder_watch;
  std::vector<std::string> watched;
  std::vector<SourceBase> sent_bases;
  std::optional<std::filesystem::path> git_folder;
  bool bases_known = false;
};

struct Snapshot {
  Live live;
  std::string root; // canonical
  std::string revision;
  Contents contents;
  std::vector<SourceLanguage> languages;
  storage::UniqueFd root_fd;

  // Whether the folder and its sources still match the snapshot.
  core::Status check(const std::atomic<bool> &cancel) const;
};

// Where a snapshot is taken: a folder sent by a window, or a terminal (by its id).
using Place = std::variant<std::string, std::uint64_t>;
// A terminal's current folder; none when it has none.
using TerminalFolder = std::function<std::optional<std::filesystem::path>(std::uint64_t)>;

core::Result<Snapshot> load(const Place &place, const std::vector<SourceLanguage> &languages,
                            const TerminalFolder &terminal_folder, const std::atomic<bool> &cancel);
// The absolute folder opened component by component, never through a link.
core::Result<storage::UniqueFd> open_root(std::string_view path);
core::Result<Snapshot> scan_languages(const std::filesystem::path &root,
                                      const std::atomic<bool> &cancel,
                                      const std::vector<SourceLanguage> &languages);
core::Result<Contents> scan_contents(const std::string &root, int root_fd,
                                     const std::vector<SourceLanguage> &languages,
                                     const std::atomic<bool> &cancel);
// One source file below the folder, read through no link, at most 512 KiB of UTF-8 text.
core::Result<SourceFile> read_descriptor(int root_fd, const std::string &path);
// The file as a snapshot holds it: a Terraform variables file becomes its variable metadata.
core::Result<SourceFile> read_file(int root_fd, const std::string &path);
// Adds a message within the limits (64 messages, 1024 bytes each).
void diagnostic(std::vector<std::string> &list, std::string message);
// Entries rebuilt from the files, diagnostics sorted.
Contents finish(Contents contents);

} // namespace terminal_host::workflow_sources
