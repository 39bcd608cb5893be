#pragma once
// An open snapshot at work for a window: reads of listed texts at the revision the window holds,
// watches of the files it shows (and of the repository's git folder), and the change check run
// once the watcher's notices have settled, which applies new and removed texts and recomputes
// the git bases. Each runs on the blocking pool, one at a time for a snapshot, and gives the one
// event to send, if any.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/server/terminal_host/workflow_sources/snapshot.h"
#include "core/events/workflow_events.h"

namespace terminal_host::workflow_sources {

inline constexpr std::uint64_t kMaxReadBytes = 2 * 1024 * 1024;

struct ReadRequest {
  std::string revision;
  std::vector<std::string> paths;
  bool last = false;
};

core::shared::event::WorkflowSourceTexts text_error(std::uint32_t snapshot, std::string revision,
                                                    bool stale, std::string message);
core::shared::event::WorkflowSourcesChanged changed_error(std::uint32_t snapshot, std::string message);

// The texts asked for, or an error (stale, with the snapshot's revision).
core::shared::event::WorkflowSourceTexts read(const Snapshot &snapshot, std::uint32_t number,
                                              const ReadRequest &request,
                                              const std::atomic<bool> &cancel);
// Watches the listed files among `paths` (none: stops watching) and compares them with the disk.
std::optional<core::shared::event::WorkflowSourcesChanged>
watch(Snapshot &snapshot, std::uint32_t number, const std::vector<std::string> &paths,
      const std::shared_ptr<repository::watch::FolderSignal> &signal,
      const std::atomic<bool> &cancel);
// Applies what the watcher heard; none when nothing the window sees changed.
std::optional<core::shared::event::WorkflowSourcesChanged>
changed(Snapshot &snapshot, std::uint32_t number, const repository::watch::Heard &heard,
        const std::atomic<bool> &cancel);

} // namespace terminal_host::workflow_sources
