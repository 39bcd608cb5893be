#pragma once
// The new daemon's side of a live upgrade, on the socket its predecessor passed it: hello, then
// the hand-over read and checked, the terminals adopted without serving, ready; after commit the
// daemon entry takes the lock and the discovery file, and start_serving starts accepting, tells
// live and only then opens the adoption gate; the daemon entry opens its upgrade socket after.
//
// No byte of a terminal or a run is read by both daemons, and none is lost: the adopted
// terminals and runs wait behind the adoption gate until this daemon has told live. Before that
// the predecessor may still give the hand-over up (it then stops this process and takes
// everything back as it was: nothing was read here, no journal written, and the upgrade socket
// is still its own); once live is told it never does. A hand-over given up here never lets the
// adopted terminals and runs run.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "apps/server/terminal_host/executions/pipe_handoff.h"
#include "apps/server/terminal_host/live_upgrade/upgradable_service.h"
#include "apps/server/terminal_host/sessions/terminal_handoff/terminal_handoff.h"
#include "core/error/result.h"
#include "core/storage/unique_fd.h"

namespace terminal_host::live_upgrade {

// The limits this build takes in one hand-over.
inline constexpr std::size_t kMaxReceivedTerminals = 64;
inline constexpr std::size_t kMaxReceivedPipes = 4096;
// Set in a test's environment: the new daemon stops for good once committed, before it serves.
// Honoured by the test builds only.
inline constexpr const char *kHoldBeforeLiveVariable = "CALLOVERDINE_TEST_HOLD_BEFORE_LIVE";
// Set in a test's environment: the new daemon, once live, waits a second before it opens its
// upgrade socket. Honoured by the test builds only.
inline constexpr const char *kSlowUpgradeSocketVariable = "CALLOVERDINE_TEST_SLOW_UPGRADE_SOCKET";
// Whether this build honours the variables above.
bool test_switches_honoured();

struct HandedOver {
  std::vector<sessions::terminal_handoff::TerminalHandoff> terminals;
  std::vector<executions::PipeHandoff> pipes;
  storage::UniqueFd server_socket;
  storage::UniqueFd lock; // none when the predecessor had no lock
};

// Sends hello (which takes early exports), reads the early exports when they come first (each
// rebuilt, then "prepared" told), then begin and every terminal (each read waits 120 s at most);
// a terminal carrying a journal completes its early export. Errors: "too many terminals exported
// early"; "Previews carried descriptors"; "expected Preview, received {}"; "an early export
// carried descriptors"; "terminal {} was exported early twice"; the rebuild's; "expected Begin,
// received {}"; "unsupported live upgrade manifest version {}"; "too many terminals handed over";
// "too many pipe executions handed over"; "Begin carried the wrong number of descriptors";
// "expected Terminal, received {}"; "a terminal carried the wrong number of descriptors";
// "terminal {} came without its early export"; "handed-over terminal exceeds its limits";
// "expected Pipe, received {}"; "pipe execution carried the wrong number of descriptors"; the
// channel's. Every descriptor received is closed on a failure.
core::Result<HandedOver> read_handed_over_terminals(int channel);

// What the new daemon holds between commit and going live; the adopted service itself is the
// caller's.
struct ReceivedTerminals {
  UpgradableService *service = nullptr;
  storage::UniqueFd channel;
  storage::UniqueFd lock;
  std::size_t terminals = 0;

  // Starts accepting, tells the predecessor live (a failure to tell it is only logged: this
  // daemon serves regardless) and closes the channel, then lets the adopted terminals and runs
  // go live. A failure to serve ends it before live is told.
  core::Status start_serving() &&;
};

// Builds the service around the handed-over server socket (lent), terminals and pipe runs, not
// serving yet and its adopted terminals and runs waiting. The service stays the caller's, who
// drops it when the hand-over fails here: its adopted terminals and runs are then let go of and
// never run.
using ServiceAdoption = std::function<boost::asio::awaitable<core::Result<UpgradableService *>>(
    int server_socket, std::vector<sessions::terminal_handoff::TerminalHandoff> terminals,
    std::vector<executions::PipeHandoff> pipes)>;

// Work done beside the adoption, before ready, on a thread of its own: it is given the handed-over
// server socket (lent). Its failure refuses the hand-over as the adoption's would.
using BesideAdoption = std::function<core::Status(int server_socket)>;

// Reads the hand-over, adopts it into a service that does not serve yet (`adopt`, running
// `beside` on another thread meanwhile), answers ready and waits for commit. A failure before
// ready is told to the predecessor as `failed` with the whole error chain; after it, the channel
// only closes.
boost::asio::awaitable<core::Result<ReceivedTerminals>>
receive_terminals(storage::UniqueFd channel, ServiceAdoption adopt, BesideAdoption beside = {});

} // namespace terminal_host::live_upgrade
