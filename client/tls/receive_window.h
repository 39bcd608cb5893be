#pragma once
// ReceiveWindow: widens a native client connection's receive window while full terminal replicas
// are owed (after Attach or Resync) and narrows it again once none is, so a burst of full screens
// is not held back by flow control while an idle connection keeps little buffered.

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "core/commands/client_command.h"
#include "core/events/server_event.h"

namespace tls {

class ReceiveWindow {
public:
  static constexpr std::uint64_t kWide = 1u << 20;
  static constexpr std::uint64_t kNarrow = 128u << 10;

  // `set_window` applies a connection-level window in bytes; it is called outside the lock.
  explicit ReceiveWindow(std::function<void(std::uint64_t)> set_window)
      : set_window_(std::move(set_window)) {}

  // A command about to be written: Attach and Resync owe their terminal a full replica.
  void sending(const core::shared::ClientCommand& command);
  // An event read from the main stream: Detached, Closed and a Replica without history to follow
  // settle their terminal.
  void received(const core::shared::ServerEvent& event);

private:
  std::function<void(std::uint64_t)> set_window_;
  std::mutex mutex_;
  std::set<std::uint64_t> owed_;
};

} // namespace tls
