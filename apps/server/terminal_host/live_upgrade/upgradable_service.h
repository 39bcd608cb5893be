#pragma once
// The daemon's native service as a live upgrade drives it, on the old side and on the new; the
// daemon's service implements it.

#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/sessions/manager.h"
#include "core/error/result.h"

namespace terminal_host::live_upgrade {

class UpgradableService {
public:
  virtual ~UpgradableService() = default;
  // The sessions it serves (a shared handle).
  virtual sessions::SessionManager session_manager() const = 0;

  // Live upgrade, the old side: every client is closed with code 5 "server upgrade" and nothing
  // is accepted; the terminals run on. Yields the bound UDP socket, lent to the hand-over.
  virtual boost::asio::awaitable<int> suspend() = 0;
  // Serves again on the same socket after a hand-over that did not happen; clients reconnect to
  // the same address.
  virtual core::Status resume() = 0;
  // Live upgrade, the new side: an adopted service starts accepting on the handed-over socket;
  // its adopted terminals and runs still wait. A service that already serves does nothing.
  virtual core::Status serve_adopted() = 0;
  // Then (serving first when it does not yet) its adopted terminals and runs go live.
  virtual core::Status go_live() = 0;
};

} // namespace terminal_host::live_upgrade
