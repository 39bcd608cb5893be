// Repository workers on storage that stops answering, as a hung network mount does, and on
// storage that answers slowly: a FUSE file system of the test's own serves a repository's commit
// objects. A worker waiting in disk sleep while its counts stand still makes no progress: its
// read is answered with the stall text, and its window's next read goes on. A worker that the
// kill cannot end is left behind: its read is answered all the same, its place given back, and
// it is reaped once the storage answers; a host stopping beside such workers exits at once, with
// success. Storage that keeps moving, however slowly, is never cut. Without a FUSE mount (a
// machine that refuses one) those tests are skipped, saying why.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "apps/server/terminal_host/git/commit_detail.h"
#include "apps/server/terminal_host/repository/worker/progress.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/pty_helpers.h"
#include "apps/server/tests/support/server_process.h"
#include "apps/server/tests/support/stalling_storage.h"
#include "apps/server/tests/support/stuck_repository.h"
#include "core/commands/client_command.h"
#include "core/commands/history_commands.h"
#include "core/events/history_events.h"
#include "core/events/server_event.h"

namespace terminal_host::test {
namespace repository_stalled_storage_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace worker = repository::worker;
using namespace std::chrono_literals;
using Reads = StallingStorage::Reads;
using Waits = StallingStorage::Waits;

// Short, so that a stalled read is given up quickly; a healthy read never meets it.
constexpr std::chrono::milliseconds kStall{2000};
// How long an answer may take: ample on two busy processors, so that only a read that is never
// answered runs it out.
constexpr auto kAnswer = 20s;

// Whether `holds` comes to be true within `limit` (looked at every 5 ms).
bool within(std::chrono::milliseconds limit, const std::function<bool()> &holds) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Whether one of this process's workers waits in the state `state` now.
bool a_worker_in(char state) {
  const auto pids = worker_children();
  return std::any_of(pids.begin(), pids.end(),
                     [state](pid_t pid) { return state_of(pid) == state; });
}

// A sample as the watch takes it of a worker: /proc/<pid>/stat in the state given, with its
// processor ticks and its major faults, the bytes its reads returned, and its processor clock.
worker::Sample sample(char state, int ticks, int faults, int read, std::uint64_t runtime) {
  const std::string stat =
      fmt::format("42 (calloverdine-se) {} 1 2 3 0 -1 4194560 100 0 {} 0 {} 0 0 0 20 0 1 0 99",
                  state, faults, ticks);
  auto seen = worker::sample_of(stat, "1000 600 100 10 0 500 0",
                                fmt::format("rchar: {}\nwchar: 0\n", read), 4096);
  EXPECT_TRUE(seen) << stat;
  if (!seen) return {};
  seen->runtime = runtime;
  return *seen;
}

// A worker in disk sleep has moved only when its counts moved: storage that brings data in wakes
// it for each part, which its processor clock shows while its read has returned nothing yet;
// storage that stopped answering leaves every count still, as a sleep on a pipe does.
TEST(WorkerProgress, InDiskSleepAWorkerMovesOnlyWhenItsCountsDo) {
  const worker::Sample before = sample('D', 25, 7, 12345, 90'000'000);
  struct Case {
    const char *name;
    char state;
    int ticks, faults, read;
    std::uint64_t runtime;
    bool moved;
  };
  for (const Case &c : std::vector<Case>{
           {"disk sleep, every count still", 'D', 25, 7, 12345, 90'000'000, false},
           {"disk sleep, woken by a part brought in", 'D', 25, 7, 12345, 90'004'000, true},
           {"disk sleep, a page brought in", 'D', 25, 8, 12345, 90'000'000, true},
           {"disk sleep, a read returned", 'D', 25, 7, 16441, 90'000'000, true},
           {"asleep, every count still", 'S', 25, 7, 12345, 90'000'000, false},
           {"running", 'R', 26, 7, 12345, 100'000'000, true},
       }) {
    const worker::Sample after = sample(c.state, c.ticks, c.faults, c.read, c.runtime);
    EXPECT_EQ(after.storage, c.state == 'D') << c.name;
    EXPECT_EQ(after.moved_from(before), c.moved) << c.name;
  }
}

using Read = core::Result<core::history::CommitDetail>;

// Commit reads of one window, run on a loop of their own thread, each answer kept as it comes.
class WindowReads {
public:
  WindowReads() : thread_([this] { io_.run(); }) {}
  ~WindowReads() {
    stop_ = true; // what is still read ends
    guard_.reset();
    thread_.join();
  }

  std::future<Read> read(fs::path folder, std::string commit) {
    auto answer = std::make_shared<std::promise<Read>>();
    auto future = answer->get_future();
    const worker::Asker asker{owner_, &stop_};
    asio::co_spawn(
        io_,
        [answer, folder, commit, asker]() -> asio::awaitable<void> {
          answer->set_value(co_await git::read_commit(folder, commit, asker));
        },
        asio::detached);
    return future;
  }

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::atomic<bool> stop_{false};
  const worker::Owner owner_ = worker::new_owner();
  std::thread thread_;
};

// Whether `answer` came within kAnswer.
bool answered(std::future<Read> &answer) {
  return answer.wait_for(kAnswer) == std::future_status::ready;
}

std::string head_of(host_test::GitFixture &git, const fs::path &at,
                    const std::string &rev = "HEAD") {
  std::string head = git.git("rev-parse " + rev, at);
  head.resize(40);
  return head;
}

// A message that compresses little: `size` characters of base64 drawn at random.
std::string incompressible(std::size_t size) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(115);
  std::string out(size, ' ');
  for (char &c : out)
    c = kDigits[random() % 64];
  return out;
}

// Whether the read came within kAnswer, answered with the stall text of a worker that made no
// progress.
bool answered_stalled(std::future<Read> &answer) {
  if (!answered(answer)) return false;
  const Read read = answer.get();
  EXPECT_EQ(read ? std::string("a commit") : read.error().joined(),
            fmt::format("{}: its reader made no progress for {} ms", worker::kUnreadable,
                        kStall.count()));
  return true;
}

// Whether the read came within kAnswer, answered with its commit.
bool answered_whole(std::future<Read> &answer) {
  if (!answered(answer)) return false;
  const Read read = answer.get();
  EXPECT_EQ(read ? read->message : read.error().joined(), "first");
  return true;
}

// A repository whose commit objects are read from storage of the test's own.
struct OnStorage {
  fs::path folder;
  std::string commit;               // its last
  std::vector<std::string> commits; // all of them, the last first
  std::size_t size = 0;             // the last one's object, in bytes
};

class StalledStorage : public ::testing::Test {
protected:
  // A repository of `count` commits, the last with `message`, whose commit objects are then
  // read from storage that answers as `reads`, `waits` and `pause` say. The storage stays
  // unmounted when the machine refuses the mount (the caller skips).
  OnStorage on_storage(const std::string &name, Reads reads, Waits waits,
                       const std::string &message = "first", std::chrono::milliseconds pause = 0ms,
                       int count = 1) {
    OnStorage made;
    git.git("init -q -b main " + name);
    for (int i = 1; i < count; ++i)
      git.git("commit -q --allow-empty -m earlier" + std::to_string(i), name);
    made.folder = healthy_repository(name, message);
    for (int i = 0; i < count; ++i)
      made.commits.push_back(head_of(git, made.folder, "HEAD~" + std::to_string(i)));
    made.commit = made.commits.front();
    std::map<std::string, std::string> objects;
    for (const std::string &commit : made.commits) {
      std::ifstream in(object_of(made.folder, commit), std::ios::binary);
      objects[commit].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    made.size = objects[made.commit].size();
    storage = std::make_unique<StallingStorage>(git.folder() / (name + "-storage"),
                                                std::move(objects), reads, waits, pause);
    if (!storage->mounted()) return made;
    for (const std::string &commit : made.commits) {
      fs::remove(object_of(made.folder, commit));
      fs::create_symlink(storage->path(commit), object_of(made.folder, commit));
    }
    return made;
  }

  static fs::path object_of(const fs::path &folder, const std::string &commit) {
    return folder / ".git/objects" / commit.substr(0, 2) / commit.substr(2);
  }

  // A repository whose last commit has `message` (the folder is made when it is missing).
  fs::path healthy_repository(const std::string &name, const std::string &message = "first") {
    if (!fs::exists(git.folder() / name)) git.git("init -q -b main " + name);
    git.write(name + "/message", message);
    git.git("commit -q --allow-empty -F message", name);
    return fs::canonical(git.folder() / name);
  }

  // The window's read of a repository whose commit object is on storage that never answers,
  // once the storage took its request and its worker waits in the state `waiting`, then its read
  // of a healthy repository, which waits behind it: the window runs one read at a time. Nothing
  // is read when the machine allows no mount.
  void stalled_then_healthy(Waits waits, char waiting, std::future<Read> &stalled,
                            std::future<Read> &next) {
    const OnStorage hung = on_storage("hung", Reads::never, waits);
    if (!storage->mounted()) return;
    const fs::path healthy = healthy_repository("healthy");
    worker::configure(worker::Settings{
        .program = server_program(), .stall = kStall, .per_window = 1, .extra = 0});
    stalled = reads->read(hung.folder, hung.commit);
    EXPECT_TRUE(within(
        kAnswer, [this, waiting] { return storage->unanswered() == 1 && a_worker_in(waiting); }))
        << "no worker waits on the storage in the state " << waiting;
    next = reads->read(healthy, head_of(git, healthy));
    EXPECT_TRUE(within(kAnswer, [] { return worker::waiting() == 1; }));
  }

  // Whatever a test left waiting on the storage ends with it: the storage goes first.
  void TearDown() override {
    storage.reset();
    reads.reset();
    EXPECT_TRUE(within(kAnswer, only_live_workers)) << "a worker was never reaped";
    worker::configure({});
  }

  host_test::GitFixture git;
  std::unique_ptr<WindowReads> reads = std::make_unique<WindowReads>();
  std::unique_ptr<StallingStorage> storage;
};

#define SKIP_WITHOUT_MOUNT()                                                                       \
  if (!storage->mounted())                                                                         \
  GTEST_SKIP() << "this machine allows no FUSE mount, so storage that stops answering cannot be "  \
                  "made: "                                                                         \
               << storage->why()

// The kernel reads ahead for the worker, which waits in disk sleep for storage that never
// answers: every count stands still, so it is stalled, cut (the kill ends it), and its window's
// next read, waiting behind it, goes on.
TEST_F(StalledStorage, AReadInDiskSleepOnStorageThatBringsNothingIsCutAndTheNextReadGoesOn) {
  std::future<Read> stalled, next;
  stalled_then_healthy(Waits::killable, 'D', stalled, next);
  SKIP_WITHOUT_MOUNT();
  EXPECT_TRUE(answered_stalled(stalled)) << "a read in disk sleep on hung storage was never cut";
  EXPECT_TRUE(answered_whole(next)) << "the window's next read waited";
}

// Each page is asked by the worker itself, asleep until the answer comes: once killed it waits
// for it in a wait no signal ends. Its read is answered with the stall text without waiting for its
// end, its place is given back so its window's next read goes on, and it is reaped once the storage
// answers.
TEST_F(StalledStorage, AWorkerTheKillCannotEndIsLeftBehindAndReapedOnceItEnds) {
  std::future<Read> stalled, next;
  stalled_then_healthy(Waits::unkillable, 'S', stalled, next);
  SKIP_WITHOUT_MOUNT();
  ASSERT_TRUE(answered_stalled(stalled)) << "the read waited for a worker that cannot end";
  // The kill could not end it: it lives on in disk sleep, its request unanswered.
  EXPECT_TRUE(within(kAnswer, [] { return a_worker_in('D'); }));
  EXPECT_EQ(storage->unanswered(), 1u);
  EXPECT_TRUE(answered_whole(next)) << "the window's next read waited for a worker that cannot end";

  storage->release();
  EXPECT_TRUE(within(kAnswer, [] { return only_live_workers() && !a_worker_in('D'); }))
      << "the worker left behind was not reaped once it ended";
}

// Storage that answers a page every 100 ms: the worker's read lasts several times the stall
// bound in disk sleep, returning nothing until its end, yet each page brought in wakes it; it is
// never cut, and its commit is read whole.
TEST_F(StalledStorage, SlowStorageThatKeepsMovingIsNeverCut) {
  const std::string message = incompressible(256 * 1024);
  constexpr auto kPause = 100ms;
  const OnStorage slow = on_storage("slow", Reads::slowly, Waits::killable, message, kPause);
  SKIP_WITHOUT_MOUNT();
  const auto reading = static_cast<std::int64_t>(slow.size / 4096) * kPause;
  ASSERT_GE(reading, 2 * kStall) << "the object is too small to be read slowly";
  worker::configure(worker::Settings{.program = server_program(), .stall = kStall});

  const auto start = std::chrono::steady_clock::now();
  auto answer = reads->read(slow.folder, slow.commit);
  EXPECT_TRUE(within(kAnswer, [] { return a_worker_in('D'); }));
  ASSERT_EQ(answer.wait_for(reading + kAnswer), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - start;
  auto read = answer.get();
  ASSERT_TRUE(read.ok()) << read.error().joined();
  // The message as a commit's detail fits it: its first 64 KiB.
  EXPECT_TRUE(read->message.size() >= 4096 && message.starts_with(read->message.substr(0, 4096)))
      << "the message read is not the commit's";
  EXPECT_GE(took, 2 * kStall);
}

// The daemon itself, its workers its own program: a window's commit read of a repository on
// storage that never answers is answered with the stall text ("cut short" in the log) once its
// worker made no progress for the daemon's 5 s; a second such read is under way, and the first
// worker could not be ended, when SIGTERM comes: the daemon stops at once, with success.
TEST_F(StalledStorage, ADaemonStopsAtOnceAndWithSuccessBesideWorkersThatCannotEnd) {
  // Two commits, so that the two reads wait on two requests (a read of a page another read
  // waits for waits behind it).
  const OnStorage hung = on_storage("hung", Reads::never, Waits::unkillable, "first", 0ms, 2);
  SKIP_WITHOUT_MOUNT();
  TempFolder temp;
  ShellDaemon shells(temp.path());
  ServerProcess daemon(shells.run());
  ASSERT_TRUE(daemon.wait_for_output(kLastBannerLine)) << daemon.out();
  ServerProcess window(
      {{"--state-dir", shells.state().string(), "raw", "--quiet-ms", "600000"}, {}, std::nullopt},
      probe_program(), ProcessInput::Piped);
  const auto read_commit = [&](std::uint32_t request) {
    auto text = core::json::to_string(core::shared::ClientCommand(core::shared::command::ReadCommit{
        request, hung.folder.string(), hung.commits[request - 1]}));
    EXPECT_TRUE(text.ok());
    window.write_input((text ? *text : "") + "\n");
  };

  read_commit(1);
  ASSERT_TRUE(within(kAnswer, [this] { return storage->unanswered() == 1; }));
  if (const auto line = window.wait_for_line("{\"Commit\":", kAnswer)) {
    auto event = core::json::parse<core::shared::ServerEvent>(*line);
    ASSERT_TRUE(event.ok()) << *line;
    EXPECT_EQ(std::get<core::shared::event::Commit>(event->value).error,
              fmt::format("{}: its reader made no progress for 5000 ms", worker::kUnreadable));
    EXPECT_TRUE(daemon.wait_for_output("read was cut short: its reader made no progress", kAnswer))
        << daemon.out();
    EXPECT_EQ(storage->unanswered(), 1u); // its worker could not be ended
  } else {
    ADD_FAILURE() << "the read was never answered";
  }

  read_commit(2);
  ASSERT_TRUE(within(kAnswer, [this] { return storage->unanswered() == 2; }));
  const auto stopping = std::chrono::steady_clock::now();
  daemon.signal(SIGTERM);
  const auto stopped = daemon.wait_for(10s);
  ASSERT_TRUE(stopped) << "the daemon's stop waited for its workers\n" << daemon.out();
  EXPECT_EQ(stopped->status, 0) << stopped->err;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - stopping);
  EXPECT_LT(took, 5s) << daemon.out();
  std::printf("the daemon stopped %lld ms after SIGTERM\n", static_cast<long long>(took.count()));
  window.signal(SIGKILL);
  window.wait();
}

} // namespace repository_stalled_storage_test
} // namespace terminal_host::test
