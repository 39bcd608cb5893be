#pragma once
// The process table read for the sessions of terminals' shells, shared by the closes that ask at
// about the same time. A close looks up its shell's session twice (the groups to hang up, then
// whether a live member is left), and a look-up reads the stat file of every process on the
// machine: when the host stops, each of many terminals doing its own made the stop cost
// terminals × processes. A look-up here names the moment from which a scan serves it; the last
// scan is taken when it started at or after that moment, else a new one is made, one at a time
// (a caller that arrives meanwhile waits for it, and takes it when it is recent enough).
//
// Blocks on /proc reads; called from terminal threads.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <vector>

namespace terminal_host::sessions {

struct SessionMember {
  pid_t pid = 0;
  pid_t group = 0;
  pid_t session = 0;
  bool zombie = false; // ended, not reaped yet
};

class SessionScan {
public:
  using Instant = std::chrono::steady_clock::time_point;

  // Reads the process table now.
  static SessionScan read();
  // The members of session `sid` other than `except`, by pid.
  std::vector<SessionMember> members(pid_t sid, pid_t except) const;
  // When the read began: a process that existed then and still does is in it.
  Instant started() const { return started_; }

private:
  Instant started_;
  std::vector<SessionMember> by_session_; // ordered by session, then pid
};

// A scan that started at `not_before` or later.
std::shared_ptr<const SessionScan> scan_sessions(SessionScan::Instant not_before);

} // namespace terminal_host::sessions
