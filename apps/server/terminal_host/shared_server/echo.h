#pragma once
// Echo: the connection writer's wait for the echo of input its own client typed. Once the typed
// terminal has handled that input and published a replica after it (or has gone away), the writer
// flushes at once instead of after its pacing interval, so keystrokes come back without delay.
//
//   echo = Echo::after_input(*subscriptions.replica(id), host.input_counts(id), id);
//   if (echo && echo->published()) { echo.reset(); flush_at = now; }

#include <cstdint>
#include <memory>
#include <optional>

#include "apps/server/terminal_host/sessions/session_shared.h"

namespace terminal_host::shared_server {

class Echo {
public:
  // Right after the client's input was queued: the queued count now includes it. None without
  // the terminal's counts.
  static std::optional<Echo> after_input(const sessions::ReplicaReceiver &replica,
                                         std::shared_ptr<const sessions::InputCounts> counts,
                                         std::uint64_t terminal) {
    if (!counts) return std::nullopt;
    const std::uint64_t target = counts->accepted.load();
    return Echo(replica, std::move(counts), terminal, target);
  }

  std::uint64_t terminal() const { return terminal_; }

  // Whether a replica published after the input was handled is there, or the terminal ended.
  // The counts are read only after a change, so the replica seen reflects the input.
  bool published() {
    if (replica_.has_changed()) {
      replica_.get_and_update();
      if (counts_->echoed.load() >= target_) return true;
    }
    return replica_.is_closed();
  }

private:
  Echo(sessions::ReplicaReceiver replica, std::shared_ptr<const sessions::InputCounts> counts,
       std::uint64_t terminal, std::uint64_t target)
      : replica_(std::move(replica)), counts_(std::move(counts)), terminal_(terminal),
        target_(target) {}

  sessions::ReplicaReceiver replica_;
  std::shared_ptr<const sessions::InputCounts> counts_;
  std::uint64_t terminal_;
  std::uint64_t target_;
};

} // namespace terminal_host::shared_server
