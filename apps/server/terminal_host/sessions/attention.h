#pragma once
// Host-wide attention events: a program in a terminal asks for the user (a program-status record
// that becomes blocked or fails), or the terminal's bell rings. Terminal owners publish them here; every event is numbered with
// the host's epoch (random, one per manager) and a sequence that starts at 1, and broadcast to
// the connections that watch (64 kept; a slow watcher is told how many it lost).
//
//   auto rx = manager.watch_attention();
//   auto got = co_await rx.recv();   // Value, Lagged (missed) or Closed

#include <chrono>
#include <cstdint>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "core/async/broadcast.h"
#include "core/error/result.h"
#include "core/terminal/activity.h"
#include "core/terminal/program_status.h"

namespace terminal_host::sessions {

inline constexpr std::size_t kAttentionCapacity = 64;
inline constexpr std::size_t kLifecycleCapacity = 1024;

struct CapturedAttention {
  // What a program asks for; none for the terminal's bell.
  std::optional<core::terminal::program_status::Attention> attention;
  std::uint64_t session_id = 0;
  core::terminal::AttentionEpoch epoch{};
  std::uint64_t sequence = 0;
  // When the terminal raised it, before it was held back.
  std::chrono::steady_clock::time_point at;

  // The event a connection sends for it.
  core::terminal::TerminalAttention event() const;
};

using AttentionResult = core::async::BroadcastResult<CapturedAttention>;

class AttentionReceiver {
public:
  AttentionReceiver(core::async::BroadcastReceiver<CapturedAttention> receiver,
                    std::chrono::steady_clock::time_point since)
      : receiver_(std::move(receiver)), since_(since) {}
  // The next event raised after the subscription; lagged and closed are passed on.
  boost::asio::awaitable<AttentionResult> recv();
  std::chrono::steady_clock::time_point since() const { return since_; }

private:
  core::async::BroadcastReceiver<CapturedAttention> receiver_;
  std::chrono::steady_clock::time_point since_;
};

class AttentionEvents {
public:
  explicit AttentionEvents(core::terminal::AttentionEpoch epoch)
      : sender_(kAttentionCapacity), epoch_(epoch) {}
  // A new epoch from the operating system's random source.
  static core::Result<core::terminal::AttentionEpoch> random_epoch();

  // Numbers the event and broadcasts it; the number is used up even when nobody listens.
  // `attention` is none for a bell.
  void publish(std::uint64_t session_id,
               std::optional<core::terminal::program_status::Attention> attention,
               std::chrono::steady_clock::time_point raised);
  AttentionReceiver watch();
  const core::terminal::AttentionEpoch &epoch() const { return epoch_; }

private:
  // Publishing and subscribing are one order: an event is either before a subscription (never
  // received) or after it.
  std::mutex mutex_;
  core::async::Broadcast<CapturedAttention> sender_;
  core::terminal::AttentionEpoch epoch_;
  std::uint64_t sequence_ = 0;
};

} // namespace terminal_host::sessions
