#pragma once
// The running daemon's side of a live upgrade: start the new build with one end of a socket pair,
// wait for its hello, send every terminal's early export while clients are served (when the new
// build takes them), suspend the native service, pause and export every terminal and pipe run,
// send the server socket, the lock, the terminals and the runs, wait for ready, commit, wait for
// live; then let the terminals and runs go without ending a shell or a program (the daemon tells
// the service manager the new main process first).
//
// Any failure after the start kills and reaps the new process first, then resumes the paused
// terminals and serves again on the same UDP socket. That stays safe after commit: the new
// daemon reads no terminal and no run before it has told live, so a daemon given up before live
// has taken nothing this one would miss.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/server/terminal_host/live_upgrade/descriptor_channel.h"
#include "apps/server/terminal_host/live_upgrade/inherited_upgrade.h"
#include "apps/server/terminal_host/live_upgrade/protocol.h"
#include "apps/server/terminal_host/live_upgrade/upgradable_service.h"
#include "core/error/result.h"
#include "core/storage/unique_fd.h"

namespace terminal_host::live_upgrade {

// Waits of the old side, each bounding one whole frame (a new build that trickles its bytes
// gains nothing); together well below the command line's 200 s, so the command line never gives
// up on an upgrade that then succeeds.
inline constexpr auto kHelloWait = std::chrono::seconds(15);
// Test builds only: the wait for the hello, in whole seconds, in place of kHelloWait.
inline constexpr const char *kHelloWaitVariable = "CALLOVERDINE_TEST_HELLO_WAIT";
inline constexpr auto kReadyWait = std::chrono::seconds(120);
inline constexpr auto kLiveWait = std::chrono::seconds(30);
// A hand-over carries at most this many terminals; more are refused before anything starts.
inline constexpr std::size_t kMaxHandedTerminals = 64;

// Whether `binary` can be started as the new build. Errors: "{} is not an absolute path";
// "{} does not exist"; "{} is not a regular file"; "{} is not executable"; the system's.
core::Status check_new_build(const std::filesystem::path &binary);

// The new build while it is being handed the terminals. Dropping it closes the socket and leaves
// the process running; only stop() ends it.
class NewDaemonProcess {
public:
  // Errors: `check_new_build`'s; "start {}" over the system's.
  // The child inherits exactly one descriptor, its end of the pair, whatever else is open here,
  // and leads a process group of its own.
  static core::Result<NewDaemonProcess> start(const std::filesystem::path &binary);
  // SIGKILL to it, to every process it started (its descendants, and what left them but stayed
  // in its process group, as a script's `(sleep 1000 &)`), and reap it; errors ignored.
  void stop();

  pid_t pid() const { return pid_; }
  const std::filesystem::path &binary() const { return binary_; }
  int socket() const { return socket_.get(); }
  bool managed_handoff = false;
  // It takes early exports before begin.
  bool previews = false;
  // It takes a pipe run's pending input and its closing.
  bool stdin_handoff = false;

  // The next frame from the new build, or as soon as the process ended without sending one:
  // "the new build exited with status {}" / "the new build was ended by signal {}" (its end
  // noticed even when a descendant still holds its end of the pair). No frame within `timeout`:
  // "Resource temporarily unavailable". `timeout` bounds the whole frame.
  core::Result<ReceivedFrame> receive(std::chrono::nanoseconds timeout) const;
  // The same without the decoding.
  core::Result<RawFrame> receive_raw(std::chrono::nanoseconds timeout) const;
  // After commit: the same, but a process that sent nothing within `timeout` is stopped
  // (SIGSTOP) before the wait is given up, and what it had sent by then is still received (the
  // process continued). A timeout therefore means the new daemon never told live, and so never
  // read a terminal or a run: taking them back loses nothing. The stopped process is left for
  // stop().
  core::Result<ReceivedFrame> receive_live(std::chrono::nanoseconds timeout) const;
  // How the process ended ("exited with status {}" / "was ended by signal {}"), once it has
  // within `wait`; nothing while it runs. It is not reaped.
  std::optional<std::string> ended(std::chrono::milliseconds wait) const;

private:
  std::filesystem::path binary_;
  pid_t pid_ = -1;
  storage::UniqueFd socket_;
  // Readable once the process ended; absent on a kernel without process descriptors.
  storage::UniqueFd exit_;
};

// Reads the new daemon's hello, `wait` in all. Errors: "{binary} is not a daemon of this program:
// it {how it ended} before it answered" for a program that ended without one; "{binary} did not
// answer as a daemon of this program within {wait} s" for one that runs on without a whole frame;
// "{binary} is not a daemon of this program: it answered with something other than a live
// upgrade message" over the decoder's; "the new daemon did not start" over the channel's; "the
// new daemon opened with {}"; "the new daemon reads manifest versions {}, not 1".
core::Status wait_for_hello(NewDaemonProcess &process,
                            std::chrono::seconds wait = kHelloWait);

// While clients are still served: sends the early exports and waits until the new daemon has
// rebuilt them all ("the new daemon refused the early exports: {}" over its failure).
core::Status send_previews_and_wait_until_prepared(
    const NewDaemonProcess &process,
    std::vector<sessions::terminal_handoff::TerminalHandoffState> previews);

// Sends begin, the terminals and the pipe runs, waits ready, sends commit, waits live: the new
// daemon's pid. Both lists' descriptors are closed on return (the receiver has its own).
core::Result<std::uint32_t>
send_terminals_and_wait_until_live(const NewDaemonProcess &process, int server_socket,
                                   std::optional<int> lock,
                                   std::vector<sessions::terminal_handoff::TerminalHandoff> terminals,
                                   std::vector<executions::PipeHandoff> pipes,
                                   UpgradeTimings &timings);

struct HandoverOutcome {
  std::optional<Done> upgraded;
  // The failure; the service serves again unless `fatal` (it could not be restored).
  std::optional<core::Error> error;
  bool fatal = false;
  // After `upgraded`: lets the paused terminals go for good. The request is answered before,
  // so the command line does not wait for this.
  std::function<boost::asio::awaitable<core::Status>()> release;
};

boost::asio::awaitable<HandoverOutcome>
hand_terminals_to_new_daemon(UpgradableService &service, std::filesystem::path binary,
                             std::optional<int> lock);

} // namespace terminal_host::live_upgrade
