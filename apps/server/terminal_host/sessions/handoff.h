#pragma once
// The old daemon's side of a live upgrade: SessionManager::begin_handoff pauses every live
// terminal's owner, gathers one TerminalHandoff per terminal (its state and duplicates of its PTY
// and process descriptors) and freezes the saved workspace. The live upgrade then sends the
// terminals to the new daemon and either releases them for good or gives the hand-over up.
//
//   CO_TRY_AWAIT(auto handoff, manager.claim_handoff());   // new work is refused from here on
//   drop_windows();                                        // nothing refuses the hand-over now
//   CO_TRY_AWAIT(manager.begin_handoff(handoff));          // every owner and run paused
//   send(handoff.terminals());
//   co_await std::move(handoff).release();   // the new daemon has them; this one winds down
//   // or: std::move(handoff).resume();      // serve on here, as before
//
// Dropping a Handoff unreleased gives it up as resume() does: the upgrade flag is cleared, the
// workspace thawed, key input reopened and every owner told to resume.

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/executions/pipe_handoff.h"
#include "apps/server/terminal_host/sessions/session_handle.h"
#include "apps/server/terminal_host/sessions/terminal_handoff/terminal_handoff.h"
#include "core/async/oneshot.h"
#include "core/error/result.h"

namespace terminal_host::sessions {

struct ManagerInner;

// How long a hand-over waits for each owner to pause.
inline constexpr std::chrono::seconds kPauseWait{10};

class Handoff {
public:
  explicit Handoff(std::shared_ptr<ManagerInner> manager);
  Handoff(Handoff &&) noexcept;
  Handoff &operator=(Handoff &&) = delete;
  ~Handoff();

  // The paused terminals in ascending identifier, for the new daemon.
  std::vector<terminal_handoff::TerminalHandoff> &terminals();
  // The paused pipe runs, for the new daemon (their decisions stay here).
  std::vector<executions::PipeHandoff> take_pipes();

  // The new daemon has every terminal: each owner ends without touching its shell, the manager
  // refuses all new work from now on and the workspace stays frozen. Waits at most 10 s for the
  // owners to end; the first failure.
  boost::asio::awaitable<core::Status> release() &&;
  // Gives the hand-over up: the terminals go on here.
  void resume() && {}

private:
  friend class SessionManager;
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

} // namespace terminal_host::sessions
