#pragma once
// AttentionRate: turns a terminal's bells and its programs' attention requests into attention
// events, at most one every 500 ms. A request stays pending only while its record still stands in
// the state it asked in; requests of one state are grouped into one event for the newest record.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/terminal/program_status.h"

namespace terminal_host::sessions {

class AttentionRate {
public:
  using Instant = std::chrono::steady_clock::time_point;
  using Attention = core::terminal::program_status::Attention;
  using Status = core::terminal::program_status::Status;

  static constexpr std::chrono::milliseconds kSpacing{500};

  // Records a bell and new requests seen at `now`, then drops every pending request whose record
  // is gone from `status` or no longer in the requested state.
  void observe(Instant now, bool bell, std::vector<Attention> requests, const Status *status);
  // When the next signal may be delivered; none when nothing is pending.
  std::optional<Instant> deadline() const;

  struct Ready {
    Instant at;                         // when the delivered signal was (last) seen
    std::optional<Attention> attention; // none: a bell
  };
  // The signal to deliver now, if one is due; it counts as delivered at `now`.
  std::optional<Ready> take_ready(Instant now, const Status *status);

private:
  struct Pending {
    core::terminal::program_status::State state;
    Instant seen;
  };
  std::map<std::string, Pending> pending_; // by record id, byte-wise
  std::optional<Instant> delivered_at_;
  std::optional<Instant> bell_at_;
};

} // namespace terminal_host::sessions
