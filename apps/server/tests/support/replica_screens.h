#pragma once
// A test client's copies of the terminals it follows, rebuilt from the host's replica frames with
// the same engine a native client uses, and read back as text.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apps/server/tests/support/native_service.h"
#include "terminal-engine/replicas.h"

namespace terminal_host::test {

class ReplicaScreens {
public:
  ReplicaScreens();

  // Applies a Replica event (other events are left alone); a frame the copy cannot take fails.
  core::Status apply(const ServerEvent &event);
  // The copy's visible rows, one line each without trailing blanks.
  std::string screen(std::uint64_t id) const;
  // The hyperlinks on the copy's visible rows (null when it has no copy).
  const core::terminal::ViewportLinks *links(std::uint64_t id) const {
    const auto it = shown_.find(id);
    return it == shown_.end() ? nullptr : &it->second.links;
  }
  // The checkpoint text held for `id` (null when none): the base of its next Change.
  const std::string *text(std::uint64_t id) const {
    const auto *replica = replicas_.replica(id);
    return replica ? &replica->text : nullptr;
  }
  // Every frame applied, in order.
  const std::vector<core::shared::replication::ReplicaFrame> &frames() const { return frames_; }

private:
  terminal_engine::Replicas replicas_;
  std::map<std::uint64_t, core::terminal::TerminalSnapshot> shown_;
  std::vector<core::shared::replication::ReplicaFrame> frames_;
};

// Reads events, applying replica frames, until the copy of `id` shows `needle`: that screen, or
// why not (an event stream error, a frame that did not apply, nothing in time).
asio::awaitable<core::Result<std::string>>
screen_until(Channel &channel, ReplicaScreens &screens, std::uint64_t id, std::string_view needle,
             std::chrono::milliseconds limit = kEventDeadline);

bool is_full(const core::shared::replication::ReplicaFrame &frame);

} // namespace terminal_host::test
