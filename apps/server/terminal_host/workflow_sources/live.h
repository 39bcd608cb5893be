#pragma once
// An open snapshot at work for a window: reads of listed texts at the revision the window holds,
// watches of the files it shows (and of the repository's git folder), and the change check run
// once the watcher's notices have settled, which applies new and removed texts and recomputes
// the git bases. One at a time for a snapshot, each gives the one event to send, if any: its
// file work runs on the blocking pool, its reads of the repository in workers awaited on the
// event loop.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/server/terminal_host/repository/worker/worker.h"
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
// Watches the listed files among `paths` (none: stops watching); what is then to be compared
// with the disk (`changed`), none when nothing is watched. Blocking.
std::optional<repository::watch::Heard>
watch(Snapshot &snapshot, std::uint32_t number, const std::vector<std::string> &paths,
      const std::shared_ptr<repository::watch::FolderSignal> &signal);
// Applies what the watcher heard; none when nothing the window sees changed. The disk is read on
// `blocking`, the repository by workers for `asker`; the snapshot is the caller's until the
// answer.
boost::asio::awaitable<std::optional<core::shared::event::WorkflowSourcesChanged>>
changed(Snapshot &snapshot, std::uint32_t number, repository::watch::Heard heard,
        boost::asio::any_io_executor blocking, repository::worker::Asker asker);

} // namespace terminal_host::workflow_sources
