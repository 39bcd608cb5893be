#pragma once
// The upgrade socket of a state directory: a command line of the same user asks the daemon there
// whether it could be replaced (probe -> status) or to replace itself (request -> done | failed).
//
// The daemon side queues at most one request for its main task; every further request while one
// waits is answered "a live upgrade is already in progress". While a request waits or is handled,
// probes hear the same as the reason the daemon would refuse another. Peers of another user,
// silent peers and other messages are closed without a word.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/server/terminal_host/live_upgrade/protocol.h"
#include "core/async/queue.h"
#include "core/error/result.h"
#include "core/storage/unique_fd.h"

namespace terminal_host::live_upgrade {

// "live-upgrade.sock" in the state directory when that path is shorter than 88 bytes; else, in a
// private folder "calloverdine-<uid>" of the temporary folder (TMPDIR or /tmp), a name made from
// a hash of the directory's text, the same for texts that differ only by doubled separators or
// "." components. The directory is used as given (not made absolute).
std::filesystem::path socket_path(const std::filesystem::path &state_dir);

// One request taken from the socket, owning its connection until it is answered.
class UpgradeRequest {
public:
  // `hold` is kept until the request is answered or dropped.
  UpgradeRequest(std::string binary, storage::UniqueFd connection,
                 std::shared_ptr<void> hold = nullptr)
      : binary_(std::move(binary)), connection_(std::move(connection)), hold_(std::move(hold)) {}
  const std::string &binary() const { return binary_; }
  // Replies and closes; a failure to send is ignored (the command line sees the close).
  void done(std::uint32_t pid, std::uint64_t terminals, const UpgradeTimings &timings) &&;
  // "failed" with the error and its causes joined by ": ".
  void failed(const core::Error &error) &&;

private:
  std::string binary_;
  storage::UniqueFd connection_;
  std::shared_ptr<void> hold_;
};

using StatusFunction = std::function<UpgradeStatus()>;

// Test builds only: this many accepts of the socket fail as if out of descriptors.
inline constexpr const char *kFailAcceptsVariable = "CALLOVERDINE_TEST_FAIL_ACCEPTS";

// The listening socket with its accept thread and at most four handler threads, each joined as it
// ends. A failed accept or thread start is tried again after a short pause: only the drop ends
// the accept thread. Dropping it stops accepting and removes the socket file when it is still the one this
// daemon made (a successor may have replaced it).
class UpgradeSocket {
public:
  // Binds under a temporary name, sets mode 0600, then renames over the socket path. Errors:
  // "bind {temporary path}" over the system's; the private folder's ("{} is not a private folder
  // of this user"); the system's.
  static core::Result<std::unique_ptr<UpgradeSocket>> listen(const std::filesystem::path &state_dir,
                                                             StatusFunction status);
  ~UpgradeSocket();

  // Whether the socket path still names this socket (false once a successor renamed its own
  // over it, or the path is gone).
  bool path_is_ours() const;

  // The queued requests, one at a time; none once the socket is gone.
  core::async::QueueReceiver<std::shared_ptr<UpgradeRequest>> &requests() { return requests_; }
  // After a hand-over: the path is the successor's (or soon will be), so the drop leaves it
  // alone. (A check that it is still this socket's, then an unlink, could remove the successor's
  // socket bound in between.)
  void leave_path() { leave_path_ = true; }

  struct Inner;

private:
  UpgradeSocket(std::shared_ptr<Inner> inner,
                core::async::QueueReceiver<std::shared_ptr<UpgradeRequest>> requests)
      : inner_(std::move(inner)), requests_(std::move(requests)) {}
  std::shared_ptr<Inner> inner_;
  core::async::QueueReceiver<std::shared_ptr<UpgradeRequest>> requests_;
  bool leave_path_ = false;
};

// The command line's side. A probe's answer: the status, or a daemon that accepted the
// connection without giving one within 5 s (nullopt inside); no answer at all is nullopt outside.
std::optional<std::optional<UpgradeStatus>> probe(const std::filesystem::path &state_dir);

// Asks for the upgrade and waits at most `wait` for the answer. Errors: "no daemon accepts a live
// upgrade at {} (it is not running, or predates live upgrades)"; "the live upgrade socket belongs
// to another user"; "the daemon kept running unchanged: {}"; "unexpected live upgrade reply: {}";
// the channel's.
core::Result<Done> request_upgrade(const std::filesystem::path &state_dir,
                                   const std::filesystem::path &binary,
                                   std::chrono::seconds wait = std::chrono::seconds(200));

} // namespace terminal_host::live_upgrade
