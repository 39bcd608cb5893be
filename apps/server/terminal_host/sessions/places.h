#pragma once
// Place sampling on the "git-places" thread: where each terminal stands, for its catalog entry.
// Once a second for every unparked terminal, on every thirtieth tick for every terminal, and at
// once for the ids sent on the git-places channel (a command ended, a folder was chosen), the
// sampler reads the program's and the shell's folders, the Claude Code agent's turn, the git
// place of the shell folder and the kinds of project found there, and keeps them in the
// terminal's handle. All of it is blocking file and process-table work, kept off the terminal
// threads; the session manager's lock is taken only to pick the terminals, and a terminal's
// suggestions lock only to compare and store what was worked out without it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/server/terminal_host/sessions/session_handle.h"
#include "core/async/queue.h"
#include "core/shared/catalog.h"

namespace terminal_host::sessions {

inline constexpr std::size_t kPlaceRequests = 64;
inline constexpr std::chrono::seconds kPlacePeriod{1};
// Parked terminals are sampled on every this many ticks.
inline constexpr std::uint64_t kParkedTicks = 30;
// Entries of a repository's top folder looked at for workflow code.
inline constexpr std::size_t kWorkflowEntries = 64;

// What the sampler asks about a shell folder; every failure reads as "not found". The session
// manager gives the lookups that exist on this host (`place_lookups`: git today, the project readers
// once they exist): plugging one in is all a reader needs to reach the catalog.
struct PlaceLookups {
  std::function<std::optional<core::shared::GitPlace>(const std::filesystem::path &)> git_place;
  // Whether the very folder holds a git checkout.
  std::function<bool(const std::filesystem::path &)> holds_repository;
  // Whether a Terraform or Kamal project is found for the folder.
  std::function<bool(const std::filesystem::path &)> terraform_project;
  std::function<bool(const std::filesystem::path &)> kamal_project;
  // Whether a manifest in the very folder names the workflow SDK.
  std::function<bool(const std::filesystem::path &)> names_sdk;
};

// What the sampler needs of the session manager.
class PlaceHost {
public:
  virtual ~PlaceHost() = default;
  // Set once the manager shuts down or hands its terminals over: the sampler ends.
  virtual bool closing() const = 0;
  // Under the manager's lock, in id order, the terminals `wanted` accepts.
  virtual std::vector<std::weak_ptr<SessionTask>>
  pick(const std::function<bool(const SessionTask &)> &wanted) = 0;
  // Saves the id of the agent conversation a terminal runs (the store saves only a change).
  virtual core::Status record_agent_session(std::uint64_t id, const std::string &session) = 0;
  // Saves a terminal's new shell folder in its record, so a restart brings it back there.
  virtual core::Status record_shell_folder(std::uint64_t id, const std::filesystem::path &folder) = 0;
  // Some terminal's shell folder changed.
  virtual void folders_changed() = 0;
  // Some terminal's catalog entry changed.
  virtual void refresh_catalog() = 0;
};

// The names for a shell folder, in this order, each when its test holds: "terraform", "kamal",
// "workflows" (a manifest naming the workflow SDK in the folder or up to its repository root, or
// in one of the first 64 plain subfolders of that root).
std::vector<std::string> suggestion_names(const std::filesystem::path &folder,
                                          const PlaceLookups &lookups);

struct PlaceChanges {
  bool summary = false; // something shown in the catalog changed
  bool folder = false;  // the shell folder changed
};
// Samples one terminal and stores what changed in its handle.
PlaceChanges sample_places(SessionTask &task, const PlaceLookups &lookups, PlaceHost &host);

// Test builds only: `hook` runs on the sampler's thread once a terminal's folders are read
// (`Read`, with the shell's folder) and once the terminal's sample has ended (`Done`), so a test
// can hold the sampler between its read and its save. Other builds ignore it
// (`place_sample_hook_honoured` says which kind this is).
enum class PlaceSampleStage { Read, Done };
void set_place_sample_hook(
    std::function<void(PlaceSampleStage, const std::optional<std::filesystem::path> &)> hook);
bool place_sample_hook_honoured();

// The thread body: runs until the channel's senders are gone, the host is gone or closing.
void sample_git_places(std::weak_ptr<PlaceHost> host, core::async::QueueReceiver<std::uint64_t> asks,
                       std::chrono::milliseconds period, PlaceLookups lookups);

// Starts sample_git_places on a detached thread "git-places"; a failure to start is logged
// ("start reading terminals' places in git") and the host runs without place sampling.
void start_place_sampling(std::weak_ptr<PlaceHost> host,
                          core::async::QueueReceiver<std::uint64_t> asks, PlaceLookups lookups,
                          std::chrono::milliseconds period = kPlacePeriod);

} // namespace terminal_host::sessions
