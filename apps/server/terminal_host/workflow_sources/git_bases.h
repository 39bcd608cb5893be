#pragma once
// What git and the project's manifests say around a workflow source folder: the short HEAD
// commit of its repository, each changed source's text at HEAD (its git base), the Terraform
// project folder of a terminal's folder, and whether a folder's manifest names a Temporal SDK.
// Nothing here fails outward: every failure reads as "absent" or "no" (bases that a bound or a
// failure left unknown say why). Only reads. What the git
// library reads (the commit, the changed sources and their bytes at HEAD) is read in a repository
// worker awaited on the event loop, so a repository that makes the library crash or wait reads as
// unknown; the rest is blocking.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/terminal_host/workflow_sources/snapshot.h"

namespace terminal_host::workflow_sources {

inline constexpr std::size_t kMaxChangedPaths = 2048;
inline constexpr std::uint64_t kMaxBaseBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxProjectFolders = 32;
inline constexpr std::size_t kMaxManifestBytes = 256 * 1024;

// The jobs that read them, for the workers' table.
extern const repository::worker::Job kHeadCommitJob;
extern const repository::worker::Job kHeadSidesJob;
extern const repository::worker::Job kHeadBytesJob;

using repository::worker::Asker;

// The first 7 hexadecimal digits of the HEAD commit of the repository holding `root`.
boost::asio::awaitable<std::optional<std::string>> head_commit(std::filesystem::path root,
                                                               Asker asker);
// A snapshot's git bases, or none when unknown, with why when a bound or a failure cut them (a
// folder in no repository has none to know, and nothing is cut).
struct Bases {
  std::optional<std::vector<SourceBase>> list;
  std::optional<std::string> cut;
  // The listing's note of the cut, a whole sentence.
  std::string diagnostic() const;
};

// The HEAD text of every snapshot source that differs from HEAD (absent head: new file), and of
// deleted ones; an empty list for a Terraform snapshot; none when unknown. A variables file's
// base is its variable metadata at HEAD, as the snapshot holds the file itself: the text of a
// variables file, secrets and all, never leaves the host. The snapshot is looked at on
// `blocking` and must stay as it is until the answer.
boost::asio::awaitable<Bases> bases(const Snapshot &snapshot, boost::asio::any_io_executor blocking,
                                    Asker asker);
// The bytes of each path (relative to `folder`) as HEAD has it, in order; none when any of them
// is not a file at HEAD or anything fails.
boost::asio::awaitable<std::optional<std::vector<std::pair<std::string, std::string>>>>
head_bytes(std::filesystem::path folder, std::vector<std::string> paths, Asker asker);
// What the base of `path` holds for its bytes at HEAD: the bytes themselves, or for a Terraform
// variables file its variable metadata; none when that cannot be made.
std::optional<std::string> base_text(const std::string &path, std::string bytes);
// The folder itself or the nearest of its parents, not above its repository's root, that holds
// a Terraform file; none when none does.
std::optional<std::filesystem::path> terraform_project(const std::filesystem::path &folder);
// Whether a manifest in the very folder names a Temporal SDK.
bool names_sdk(const std::filesystem::path &folder);

} // namespace terminal_host::workflow_sources
