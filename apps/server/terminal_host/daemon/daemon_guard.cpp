/*
 * Keeps a state directory to one daemon through an exclusive `flock`, and publishes that daemon's
 * process id and address in a discovery file beside the lock. A guard comes from `acquire`, which
 * takes the lock, or from `adopt`, which is handed it. Publication is either `publish` in one
 * step, or `prepare_publication`, `publish_prepared` and `flush_published_folder` in that order.
 * When the guard ends, `release` removes the file it published and then lets go of the lock.
 * `lock_holder` reads the discovery file to describe who is running.
 */
#include "apps/server/terminal_host/daemon/daemon_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "client/storage/atomic_write.h"
#include "core/storage/file_io.h"
#include "core/json/json.h"
#include "core/json/writer.h"
#include "core/log/log.h"

namespace terminal_host::daemon {
namespace {

const core::log::Target kGuardLog("terminal_host::daemon");

constexpr const char *kLockFile = "daemon.lock";
constexpr const char *kDiscoveryFile = "daemon.json";

core::Error symlink_refused() { return core::Error("daemon state directory cannot be a symlink"); }

// What another host reads of a discovery file; written by this program, yet read as any file.
struct Discovery {
  std::uint64_t pid = 0;
  std::string address;
};

// These names must match the ones `discovery_json` writes, or `lock_holder` can no longer name the
// running daemon.
bool read_json(core::json::Reader &r, Discovery &d) {
  return r.read_struct("Discovery",
                       {core::json::field("pid", d.pid), core::json::field("address", d.address)});
}

// The discovery file is a line of about 60 bytes: anything much longer is not one.
constexpr std::size_t kDiscoveryLimit = 4096;

std::optional<std::string> read_discovery(const std::filesystem::path &file) {
  // `O_NONBLOCK` keeps the open from hanging on a FIFO, and `O_NOFOLLOW` refuses a link. The type
  // is then checked on the open descriptor, so it is the type of the very file that is read.
  storage::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  auto text = storage::read_all(fd.get(), kDiscoveryLimit);
  if (!text || text->size() > kDiscoveryLimit) return std::nullopt;
  return std::move(*text);
}

// Signal 0 only tests for existence, and `EPERM` means the process exists under another user. The
// range check comes before the cast because `kill` gives 0 and negative numbers other meanings:
// 4294967295 would become -1 in a 32-bit `pid_t`, which addresses every process it may signal.
bool process_exists(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

} // namespace

std::string lock_holder(const std::filesystem::path &state_dir) {
  std::optional<Discovery> discovery;
  if (const auto text = read_discovery(state_dir / kDiscoveryFile)) {
    if (auto parsed = core::json::parse<Discovery>(*text)) discovery = std::move(*parsed);
  }
  const auto address = discovery ? parse_socket_address(discovery->address) : std::nullopt;
  // `address` is set only when `discovery` is, so testing it first protects the dereference. A
  // file left behind by a process that has ended gets the same answer as no file.
  if (!address || !process_exists(discovery->pid)) {
    return fmt::format("it has not published its process and address in {} yet: it may still be "
                       "starting",
                       kDiscoveryFile);
  }
  return fmt::format("process {}, listening on {}", discovery->pid, address->to_string());
}

std::string discovery_json(unsigned pid, const SocketAddress &address) {
  std::string text;
  core::json::Writer writer(text);
  writer.begin_object();
  writer.field("version", std::uint64_t{4});
  writer.field("pid", std::uint64_t{pid});
  writer.field("address", address.to_string());
  writer.end_object();
  return text;
}

DaemonGuard::DaemonGuard(std::filesystem::path state_dir, storage::UniqueFd lock, bool remote)
    : state_dir_(std::move(state_dir)), lock_(std::move(lock)), remote_(remote) {}

// Has three outcomes: a guard, an empty optional when the lock is already held elsewhere, or an
// error.
core::Result<std::optional<DaemonGuard>>
DaemonGuard::acquire(const std::filesystem::path &state_dir, bool remote) {
  struct stat link_status {};
  // A failing `lstat` is passed over, since the folder may not exist yet. The check is needed
  // because `create_directories` accepts a link to a directory.
  if (::lstat(state_dir.c_str(), &link_status) == 0 && S_ISLNK(link_status.st_mode)) {
    return symlink_refused();
  }
  std::error_code made;
  std::filesystem::create_directories(state_dir, made);
  if (made) return core::Error::from_error_code(made);

  // The folder is opened once, without following a link, and everything below goes through that
  // descriptor: a link put in its place after the check above is refused, not followed.
  storage::UniqueFd folder(
      ::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return errno == ELOOP ? symlink_refused() : core::Error::from_errno(errno);
  // Narrows a folder that already existed, or was made under a looser umask, to its owner.
  if (::fchmod(folder.get(), 0700) != 0) return core::Error::from_errno(errno);
  // A leftover lock file is reused, since only the lock on it counts. `O_CLOEXEC` matters because
  // a `flock` lasts while any copy of the descriptor is open: a started program that inherited it
  // would hold the lock after the daemon ended.
  storage::UniqueFd lock(
      ::openat(folder.get(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return core::Error::from_errno(errno);

  int locked = 0;
  do {
    locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) return std::optional<DaemonGuard>();
    return core::Error::from_errno(errno).context("lock acquisition failed due to I/O error");
  }
  return std::optional<DaemonGuard>(DaemonGuard(state_dir, std::move(lock), remote));
}

// Neither locks nor checks the folder: the descriptor must already carry the lock.
DaemonGuard DaemonGuard::adopt(const std::filesystem::path &state_dir, bool remote,
                               storage::UniqueFd lock) {
  return DaemonGuard(state_dir, std::move(lock), remote);
}

// `published_` is cleared in the source; otherwise its destructor would delete the file this guard
// now answers for.
DaemonGuard::DaemonGuard(DaemonGuard &&other) noexcept
    : state_dir_(std::move(other.state_dir_)), lock_(std::move(other.lock_)),
      remote_(other.remote_), published_(std::exchange(other.published_, false)),
      unflushed_(std::exchange(other.unflushed_, std::nullopt)) {}

DaemonGuard &DaemonGuard::operator=(DaemonGuard &&other) noexcept {
  if (this != &other) {
    // Gives up this guard's own file and lock before taking the other's. On a self-move that would
    // lose both, hence the test above.
    release();
    state_dir_ = std::move(other.state_dir_);
    lock_ = std::move(other.lock_);
    remote_ = other.remote_;
    published_ = std::exchange(other.published_, false);
    unflushed_ = std::exchange(other.unflushed_, std::nullopt);
  }
  return *this;
}

DaemonGuard::~DaemonGuard() { release(); }

// The file goes while the lock is still held. In the other order a new daemon could lock and
// publish in between, and its file would be deleted here.
void DaemonGuard::release() {
  if (published_) {
    // Already gone or not removable: nothing a stopping daemon could do about it.
    ::unlink((state_dir_ / kDiscoveryFile).c_str());
    published_ = false;
  }
  lock_.reset();
}

core::Status DaemonGuard::publish(const SocketAddress &address) {
  if (!remote_ && !is_loopback(address.ip)) return core::Error("local daemon must bind loopback");
  const std::string text = discovery_json(static_cast<unsigned>(::getpid()), address);
  auto written = storage::atomic_write(state_dir_ / kDiscoveryFile, text);
  if (!written) return std::move(written).error();
  if (written->folder_sync_warning) kGuardLog.warn("{}", written->folder_sync_warning->joined());
  // Set only after the write succeeded, so a failed publication leaves `release` nothing to
  // remove. A folder sync warning is logged and does not fail the call.
  published_ = true;
  return core::ok();
}

core::Result<storage::PreparedReplacement>
DaemonGuard::prepare_publication(const std::filesystem::path &state_dir, bool remote,
                                 const SocketAddress &address) {
  // Checked here because `publish_prepared` no longer sees the address. The text holds the calling
  // process's id, so the daemon itself must make this call.
  if (!remote && !is_loopback(address.ip)) return core::Error("local daemon must bind loopback");
  const std::string text = discovery_json(static_cast<unsigned>(::getpid()), address);
  return storage::PreparedReplacement::prepare(state_dir / kDiscoveryFile, text);
}

core::Status DaemonGuard::publish_prepared(storage::PreparedReplacement prepared) {
  // A failed replacement returns before `published_` is set. After a successful one the object is
  // kept for the later folder flush.
  TRY(prepared.replace());
  published_ = true;
  unflushed_.emplace(std::move(prepared));
  return core::ok();
}

void DaemonGuard::flush_published_folder() {
  // Does nothing unless `publish_prepared` left a flush pending, and the reset below makes a
  // second call harmless.
  if (!unflushed_) return;
  const storage::WriteOutcome flushed = unflushed_->flush_folder();
  unflushed_.reset();
  if (flushed.folder_sync_warning) kGuardLog.warn("{}", flushed.folder_sync_warning->joined());
}

} // namespace terminal_host::daemon
