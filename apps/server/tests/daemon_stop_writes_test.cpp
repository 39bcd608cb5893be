// The daemon's service stopped while its terminals are busy (output, folder changes, one program
// after another) and so are its managed runs: once the stop has returned, no file of the state folder changes,
// neither while the service is let go of nor after.

#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "apps/server/terminal_host/daemon/native_service.h"
#include "apps/server/terminal_host/sessions/places.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"
#include "apps/server/tests/support/manager_helpers.h"
#include "apps/server/tests/support/native_service.h"
#include "apps/server/tests/support/pty_helpers.h"
#include "client/quic/config.h"
#include "client/tls/certificates.h"
#include "client/tls/dev_cert.h"
#include "core/executions/execution_request.h"
#include "core/executions/identifiers.h"
#include "core/storage/unique_fd.h"

namespace terminal_host::test {
namespace daemon_stop_writes_test {

namespace fs = std::filesystem;

// What a file looks like from outside: its kind, size, change time and inode.
struct Seen {
  fs::file_type type{};
  std::uintmax_t size = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t inode = 0;
  bool operator==(const Seen &) const = default;
};

std::map<std::string, Seen> look_at(const fs::path &root) {
  std::map<std::string, Seen> seen;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    seen[it->path().string()] =
        Seen{it->symlink_status().type(), static_cast<std::uintmax_t>(st.st_size),
             st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec, st.st_ino};
  }
  return seen;
}

// Every change (not a mere close) to the folders of `root` (as they are now) from here on.
class Changes {
public:
  explicit Changes(const fs::path &root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watch(root);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->is_directory()) watch(it->path());
    }
  }
  // The names changed so far.
  std::vector<std::string> taken() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) return names;
      for (ssize_t at = 0; at < n;) {
        const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
        if (!(e->mask & IN_IGNORED)) {
          names.push_back(fmt::format("{}/{} ({:#x})", folders_[e->wd],
                                      e->len ? std::string(e->name) : "", e->mask));
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

private:
  void watch(const fs::path &folder) {
    const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(),
                                       IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM |
                                           IN_MOVED_TO | IN_ATTRIB);
    EXPECT_GE(wd, 0) << folder;
    folders_[wd] = folder.string();
  }

  storage::UniqueFd fd_;
  std::map<int, std::string> folders_;
};

// Nothing in `root` changed since the stop: no change was seen, and it looks as it did then.
void expect_unchanged_since_stop(std::optional<Changes> &changes, const fs::path &root,
                                 const std::map<std::string, Seen> &at_stop) {
  ASSERT_TRUE(changes.has_value());
  const auto changed = changes->taken();
  EXPECT_TRUE(changed.empty()) << changed.size() << " changes after the stop, the first to "
                               << changed.front();
  EXPECT_EQ(look_at(root), at_stop);
}

asio::awaitable<std::unique_ptr<daemon::NativeService>> start_service(const fs::path &state,
                                                                      const fs::path &work) {
  daemon::ServiceSettings settings;
  settings.token = core::auth::SecretToken(kToken);
  settings.cert = work / "localhost.pem";
  settings.key = work / "localhost.key";
  settings.max_clients = 8;
  settings.sessions.shell = "/bin/sh";
  settings.sessions.start_folder = work;
  settings.sessions.terminal_limit = 8;
  settings.sessions.workspace_file = state / "workspace.json";
  settings.sessions.daemon_state_dir = state;
  EXPECT_TRUE(tls::init_dev_cert(settings.cert, settings.key).ok());
  auto certified = tls::load_certified_key(settings.cert, settings.key);
  EXPECT_TRUE(certified.ok());
  if (!certified) co_return nullptr;
  auto tls = quic::server_config(*certified, quic::kAlpn, quic::kStreamLimit);
  EXPECT_TRUE(tls.ok());
  if (!tls) co_return nullptr;
  asio::ip::udp::socket socket(co_await asio::this_coro::executor,
                               asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto starting = daemon::start_native_service(std::move(socket), std::move(*tls), settings);
  auto started = co_await std::move(starting);
  EXPECT_TRUE(started.ok()) << (started ? "" : started.error().report());
  if (!started) co_return nullptr;
  co_return std::move(*started);
}

// Each terminal keeps writing, moving between folders and starting programs until it is stopped.
const std::vector<std::string> kBusy = {
    "while :; do seq 1 200; done",
    "while :; do cd /; cd /tmp; ls >/dev/null; done",
    "while :; do /bin/true; sleep 0.001; printf 'x%.0s' $(seq 1 50); done",
    "yes busy",
};

TEST(DaemonStop, NoStateFileChangesOnceTheStopOfBusyTerminalsHasReturned) {
  TempFolder state;
  TempFolder work;
  std::map<std::string, Seen> at_stop;
  std::optional<Changes> changes;
  run_service_test([&]() -> asio::awaitable<void> {
    auto service = co_await start_service(state.path(), work.path());
    if (!service) co_return;
    sessions::SessionManager manager = service->session_manager();
    std::vector<std::uint64_t> terminals;
    for (const auto &line : kBusy) {
      auto creating = manager.create_with_options({}, std::nullopt, std::nullopt, kSize);
      auto created = co_await std::move(creating);
      EXPECT_TRUE(created.ok()) << (created ? "" : created.error().report());
      if (!created) co_return;
      terminals.push_back(created->id);
      type_line(manager, created->id, 1, line);
    }
    // Managed runs as busy: one writing its pipes, one its terminal.
    for (const auto mode : {core::execution::ExecutionMode::Pipe, core::execution::ExecutionMode::Tty}) {
      core::execution::ExecutionRequest request;
      request.request_id =
          *core::execution::RequestId::parse(*core::execution::new_id("req_"));
      request.argv = {"/bin/sh", "-c", "while :; do seq 1 500; seq 1 50 >&2; done"};
      request.mode = mode;
      request.cwd = work.path().string();
      auto starting = manager.start_execution_for(std::move(request), std::nullopt);
      auto started = co_await std::move(starting);
      EXPECT_TRUE(started.ok()) << (started ? "" : started.error().report());
    }
    // Every terminal is under way before the stop.
    for (std::size_t i = 0; i < terminals.size(); ++i) {
      const std::string marker = i == 3 ? "busy\r\nbusy" : i == 0 ? "199\r\n200" : "";
      if (!marker.empty()) published_until(manager, terminals[i], marker);
    }

    EXPECT_TRUE(co_await service->shutdown());
    at_stop = look_at(state.path());
    changes.emplace(state.path());
    service.reset(); // its pool is joined
    co_await sessions::terminal_threads::flush_writes();
  });
  expect_unchanged_since_stop(changes, state.path(), at_stop);
  EXPECT_FALSE(at_stop.empty());
}

// The terminal's saved folder once it is `folder`.
asio::awaitable<void> saved_folder_is(sessions::SessionManager &manager, std::uint64_t id,
                                      const fs::path &folder) {
  auto saved = manager.store()->subscribe();
  for (;;) {
    const auto published = saved.get_and_update();
    const auto &terminals = published->state().terminals;
    if (auto it = terminals.find(id); it != terminals.end() && it->second.cwd == folder.string()) {
      co_return;
    }
    if (!co_await saved.changed()) co_return;
  }
}

// The place sampler, which reads each terminal's folders on a thread of its own, held between
// its read of a folder and its save.
class HeldSampler {
public:
  explicit HeldSampler(fs::path folder) : folder_(std::move(folder)) {
    sessions::set_place_sample_hook(
        [this](sessions::PlaceSampleStage stage, const std::optional<fs::path> &shell) {
          std::unique_lock lock(mutex_);
          if (stage == sessions::PlaceSampleStage::Read && shell == folder_ && !entered_) {
            entered_ = true;
            holding_ = std::this_thread::get_id();
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
          } else if (stage == sessions::PlaceSampleStage::Done && entered_ && !done_ &&
                     holding_ == std::this_thread::get_id()) {
            done_ = true;
            changed_.notify_all();
          }
        });
  }
  ~HeldSampler() {
    release();
    sessions::set_place_sample_hook(nullptr);
  }
  // Whether the sampler has read the folder (and waits); false only on a hang.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Whether the held sample has ended; false only on a hang.
  bool wait_done() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return done_; });
  }

private:
  const fs::path folder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  bool done_ = false;
  std::thread::id holding_;
};

// A terminal's folder read by the place sampler before the stop, while another folder was saved
// since: the sampler's save of what it read, once the stop has returned, is not made.
TEST(DaemonStop, APlaceReadBeforeTheStopIsNotSavedAfterIt) {
  if (!sessions::place_sample_hook_honoured()) GTEST_SKIP() << "holding the sampler needs a test build";
  TempFolder state;
  TempFolder work;
  const fs::path moved = work.path() / "moved";
  fs::create_directories(moved);
  HeldSampler sampler(moved);
  std::optional<Changes> changes;
  std::map<std::string, Seen> at_stop;
  run_service_test([&]() -> asio::awaitable<void> {
    auto service = co_await start_service(state.path(), work.path());
    if (!service) co_return;
    sessions::SessionManager manager = service->session_manager();
    auto creating = manager.create_with_options({}, std::nullopt, std::nullopt, kSize);
    auto created = co_await std::move(creating);
    EXPECT_TRUE(created.ok()) << (created ? "" : created.error().report());
    if (!created) co_return;
    const std::uint64_t id = created->id;
    type_line(manager, id, 1, "cd " + moved.string() + " && echo moved-$((6*7))");
    published_until(manager, id, "moved-42");
    EXPECT_TRUE(sampler.wait_entered());
    // The shell moves on, and its new folder is saved; the sampler still holds the old one.
    type_line(manager, id, 1, "cd " + work.path().string() + " && echo back-$((6*7))");
    published_until(manager, id, "back-42");
    co_await saved_folder_is(manager, id, work.path());

    EXPECT_TRUE(co_await service->shutdown());
    at_stop = look_at(state.path());
    changes.emplace(state.path());
    sampler.release();
    EXPECT_TRUE(sampler.wait_done());
    service.reset();
    co_await sessions::terminal_threads::flush_writes();
  });
  expect_unchanged_since_stop(changes, state.path(), at_stop);
}

} // namespace daemon_stop_writes_test
} // namespace terminal_host::test
