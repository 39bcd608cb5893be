#include "apps/server/terminal_host/live_upgrade/upgrade_request.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <list>
#include <system_error>
#include <thread>
#include <vector>

#include "apps/server/terminal_host/live_upgrade/descriptor_channel.h"
#include "core/log/log.h"
#include "core/text/siphash.h"
#include "test_switches.h"

namespace terminal_host::live_upgrade {

namespace fs = std::filesystem;

namespace {

const core::log::Target kSocketLog("terminal_host::live_upgrade");
constexpr std::size_t kSocketPathLimit = 88;
constexpr auto kRequestWait = std::chrono::seconds(5);
constexpr const char *kInProgress = "a live upgrade is already in progress";

fs::path temporary_folder() {
  const char *tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr ? tmp : "/tmp");
}

fs::path private_folder() {
  return temporary_folder() / fmt::format("calloverdine-{}", ::getuid());
}

// The hash stream of a directory's text: its components without separators and without "."
// after a separator, each length folded into a counter appended last. Two spellings of one
// directory then hash alike, while "a/bc" and "ab/c" do not.
std::uint64_t directory_hash(std::string_view text) {
  std::string stream;
  std::uint64_t counter = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view chunk = text.substr(start, end - start);
    const bool after_separator = start > 0;
    if (!chunk.empty() && !(after_separator && chunk == ".")) {
      stream.append(chunk);
      counter = counter + chunk.size();
      counter = (counter >> 2) | (counter << 62);
    }
    start = end + 1;
  }
  for (int i = 0; i < 8; ++i) stream.push_back(static_cast<char>((counter >> (8 * i)) & 0xff));
  return core::siphash_1_3({}, stream);
}

// The fallback folder exists, is no link, belongs to this user and admits nobody else.
core::Status ensure_private_folder(const fs::path &folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return core::Error::from_errno(errno);
  struct stat info{};
  if (::lstat(folder.c_str(), &info) != 0) return core::Error::from_errno(errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return core::Error(fmt::format("{} is not a private folder of this user", folder.string()));
  }
  return core::ok();
}

core::Result<sockaddr_un> unix_address(const fs::path &path) {
  const std::string &text = path.native();
  if (text.find('\0') != std::string::npos) {
    return core::Error("paths must not contain interior null bytes");
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (text.size() >= sizeof address.sun_path) return core::Error("path must be shorter than SUN_LEN");
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

bool peer_is_this_user(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         credentials.uid == ::getuid();
}

core::Result<storage::UniqueFd> connect_to(const fs::path &path) {
  const sockaddr_un address = TRY(unix_address(path));
  storage::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return core::Error::from_errno(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    return core::Error::from_errno(errno);
  }
  return fd;
}

void reply(storage::UniqueFd connection, const Message &message) {
  if (connection) (void)send_frame(connection.get(), message);
}

} // namespace

fs::path socket_path(const fs::path &state_dir) {
  fs::path joined = state_dir / "live-upgrade.sock";
  if (joined.native().size() < kSocketPathLimit) return joined;
  return private_folder() / fmt::format("{:016x}.sock", directory_hash(state_dir.native()));
}

void UpgradeRequest::done(std::uint32_t pid, std::uint64_t terminals,
                          const UpgradeTimings &timings) && {
  reply(std::move(connection_), Done{pid, terminals, timings});
  hold_.reset();
}

void UpgradeRequest::failed(const core::Error &error) && {
  reply(std::move(connection_), Failed{error.joined(": ")});
  hold_.reset();
}

struct UpgradeSocket::Inner {
  // One connection at a time per handler: a probe is answered at once, and a peer that says
  // nothing holds its handler at most kRequestWait. Further connections wait in the backlog.
  static constexpr std::size_t kHandlers = 4;

  struct Handler {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  fs::path path;
  dev_t device = 0;
  ino_t inode = 0;
  storage::UniqueFd listener;
  storage::UniqueFd stop;
  // Raised by each handler as it ends, so that the acceptor joins it: a finished thread that is
  // never joined keeps its stack mapped, and steady monitoring would end in a failed thread start.
  storage::UniqueFd ended;
  StatusFunction status;
  // Requests taken and not yet answered or dropped, queued or handled by the main task.
  std::shared_ptr<std::atomic<std::size_t>> under_way =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::optional<core::async::QueueSender<std::shared_ptr<UpgradeRequest>>> queue;
  std::thread acceptor;
  // Touched by the acceptor thread only, and by the destructor after it has joined the acceptor.
  std::list<Handler> handlers;

  void handle(storage::UniqueFd connection) {
    if (!peer_is_this_user(connection.get())) return;
    // The whole frame within the wait: a peer that trickles it holds this handler no longer.
    auto frame = receive_frame_within(connection.get(), kRequestWait);
    if (!frame) return;
    frame->descriptors.clear(); // nothing a command line sends is kept
    if (const auto *request = std::get_if<Request>(&frame->message)) {
      under_way->fetch_add(1);
      std::shared_ptr<void> hold(nullptr, [count = under_way](void *) { count->fetch_sub(1); });
      auto queued =
          std::make_shared<UpgradeRequest>(request->binary, std::move(connection), std::move(hold));
      if (queue->try_send(queued) != core::async::SendStatus::Sent) {
        std::move(*queued).failed(core::Error(kInProgress));
      }
    } else if (std::holds_alternative<Probe>(frame->message)) {
      UpgradeStatus answer = status();
      if (!answer.blocked && under_way->load() > 0) answer.blocked = kInProgress;
      reply(std::move(connection), Status{std::move(answer)});
    }
  }

  void join_finished() {
    std::uint64_t count = 0;
    (void)!::read(ended.get(), &count, sizeof count);
    for (auto it = handlers.begin(); it != handlers.end();) {
      if (!it->finished.load(std::memory_order_acquire)) {
        ++it;
        continue;
      }
      it->thread.join();
      it = handlers.erase(it);
    }
  }

  void start_handler(storage::UniqueFd connection) {
    Handler &handler = handlers.emplace_back();
    handler.thread = std::thread([this, &handler, c = std::move(connection)]() mutable {
      handle(std::move(c));
      handler.finished.store(true, std::memory_order_release);
      const std::uint64_t one = 1;
      (void)!::write(ended.get(), &one, sizeof one);
    });
  }

  // Waits up to `ms` for the stop, joining handlers that end meanwhile; true once stopped.
  bool pause(int ms) {
    pollfd fds[2] = {{stop.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, ms);
    if (ready <= 0) return false;
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) join_finished();
    return false;
  }

  // The next connection, or the error of the accept (a test build may be told to fail some).
  storage::UniqueFd accept_next() {
#if CALLOVERDINE_TEST_SWITCHES
    if (failures_to_inject > 0) {
      --failures_to_inject;
      errno = EMFILE;
      return storage::UniqueFd();
    }
#endif
    return storage::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  // Serves until the stop, whatever fails meanwhile: a failed accept (out of descriptors or
  // memory) or thread start leaves the connection in the backlog, and after a short pause the
  // loop tries again. Only the stop ends it: the socket is the one way to upgrade this daemon.
  void accept_loop() {
    bool failing = false;
    for (;;) {
      // With every handler busy the listener is left alone until one ends.
      const bool room = handlers.size() < kHandlers;
      pollfd fds[3] = {{stop.get(), POLLIN, 0}, {ended.get(), POLLIN, 0},
                       {listener.get(), POLLIN, 0}};
      if (::poll(fds, room ? 3 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        if (pause(kRetryPauseMs)) return;
        continue;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) join_finished();
      if (!room || fds[2].revents == 0) continue;
      storage::UniqueFd connection = accept_next();
      if (!connection) {
        const int error = errno;
        if (error == EINTR || error == EAGAIN || error == ECONNABORTED) continue;
        if (!failing) {
          kSocketLog.warn("accept a live upgrade connection; trying again error=\"{}\"",
                          std::strerror(error));
        }
        failing = true;
        if (pause(kRetryPauseMs)) return;
        continue;
      }
      failing = false;
      try {
        start_handler(std::move(connection));
      } catch (const std::system_error &e) {
        // No thread now: the connection closes unanswered, and the loop waits a little.
        handlers.pop_back();
        kSocketLog.warn("start a live upgrade handler error=\"{}\"", e.what());
        if (pause(kRetryPauseMs)) return;
      }
    }
  }

  static constexpr int kRetryPauseMs = 100;
#if CALLOVERDINE_TEST_SWITCHES
  int failures_to_inject = 0;
#endif
};

core::Result<std::unique_ptr<UpgradeSocket>> UpgradeSocket::listen(const fs::path &state_dir,
                                                                   StatusFunction status) {
  const fs::path path = socket_path(state_dir);
  if (path.parent_path() == private_folder()) TRY(ensure_private_folder(path.parent_path()));
  fs::path temporary = path;
  temporary.replace_extension(fmt::format("{}.tmp", ::getpid()));
  ::unlink(temporary.c_str());

  auto inner = std::make_shared<Inner>();
  inner->path = path;
  inner->status = std::move(status);
  auto bind_context = [&](core::Error error) {
    return std::move(error).context(fmt::format("bind {}", temporary.string()));
  };
  auto address = unix_address(temporary);
  if (!address) return bind_context(std::move(address).error());
  inner->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!inner->listener ||
      ::bind(inner->listener.get(), reinterpret_cast<const sockaddr *>(&*address),
             sizeof *address) != 0 ||
      ::listen(inner->listener.get(), SOMAXCONN) != 0) {
    return bind_context(core::Error::from_errno(errno));
  }
  if (::chmod(temporary.c_str(), 0600) != 0) return core::Error::from_errno(errno);
  struct stat info{};
  if (::stat(temporary.c_str(), &info) != 0) return core::Error::from_errno(errno);
  inner->device = info.st_dev;
  inner->inode = info.st_ino;
  if (::rename(temporary.c_str(), path.c_str()) != 0) return core::Error::from_errno(errno);
  inner->stop.reset(::eventfd(0, EFD_CLOEXEC));
  if (!inner->stop) return core::Error::from_errno(errno);
  inner->ended.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!inner->ended) return core::Error::from_errno(errno);

  auto [sender, receiver] = core::async::make_bounded<std::shared_ptr<UpgradeRequest>>(1);
  inner->queue = std::move(sender);
#if CALLOVERDINE_TEST_SWITCHES
  if (const char *failures = std::getenv(kFailAcceptsVariable)) {
    inner->failures_to_inject = std::atoi(failures);
  }
#endif
  inner->acceptor = std::thread([inner = inner.get()] { inner->accept_loop(); });
  return std::unique_ptr<UpgradeSocket>(new UpgradeSocket(std::move(inner), std::move(receiver)));
}

bool UpgradeSocket::path_is_ours() const {
  struct stat info{};
  return ::stat(inner_->path.c_str(), &info) == 0 && info.st_dev == inner_->device &&
         info.st_ino == inner_->inode;
}

UpgradeSocket::~UpgradeSocket() {
  const std::uint64_t one = 1;
  (void)!::write(inner_->stop.get(), &one, sizeof one);
  inner_->acceptor.join();
  for (auto &handler : inner_->handlers) handler.thread.join();
  inner_->handlers.clear();
  inner_->queue.reset();
  if (!leave_path_ && path_is_ours()) {
    ::unlink(inner_->path.c_str());
  }
}

std::optional<std::optional<UpgradeStatus>> probe(const fs::path &state_dir) {
  auto connection = connect_to(socket_path(state_dir));
  if (!connection || !peer_is_this_user(connection->get())) return std::nullopt;
  if (!send_frame(connection->get(), Probe{})) return std::nullopt;
  auto frame = receive_frame(connection->get(), kRequestWait);
  if (frame) {
    if (const auto *status = std::get_if<Status>(&frame->message)) {
      return std::optional<UpgradeStatus>(status->status);
    }
  }
  return std::optional<std::optional<UpgradeStatus>>(std::optional<UpgradeStatus>());
}

core::Result<Done> request_upgrade(const fs::path &state_dir, const fs::path &binary,
                                   std::chrono::seconds wait) {
  const fs::path path = socket_path(state_dir);
  auto connection = connect_to(path);
  if (!connection) {
    return std::move(connection).error().context(fmt::format(
        "no daemon accepts a live upgrade at {} (it is not running, or predates live upgrades)",
        path.string()));
  }
  if (!peer_is_this_user(connection->get())) {
    return core::Error("the live upgrade socket belongs to another user");
  }
  TRY(send_frame(connection->get(), Request{binary.string()}));
  ReceivedFrame frame = TRY(receive_frame(connection->get(), wait));
  if (auto *done = std::get_if<Done>(&frame.message)) return std::move(*done);
  if (const auto *failed = std::get_if<Failed>(&frame.message)) {
    return core::Error(fmt::format("the daemon kept running unchanged: {}", failed->reason));
  }
  return core::Error(
      fmt::format("unexpected live upgrade reply: {}", debug_text(frame.message)));
}

} // namespace terminal_host::live_upgrade
