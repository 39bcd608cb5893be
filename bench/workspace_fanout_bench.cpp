// One workspace commit while 1, 8 or 32 windows are connected: every window is sent the new
// Workspace event. Each window is a real connection writer (Welcome, catalog and workspace
// following) over a transport that keeps nothing: it encodes what it is handed as the wire's JSON
// and counts the Workspace events encoded. The workspace holds 200 terminal records; each commit
// records one terminal's folder.
//
// Counters per commit: workspace_encodes (how many times the document was made into an event and
// encoded, over all windows) and host_cpu_us (CPU time of every thread of this process from the
// commit until the last window queued its frame), beside the number of windows.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/shared_server/manager_host.h"
#include "apps/server/terminal_host/shared_server/writer.h"
#include "apps/server/terminal_host/workspace/store.h"
#include "bench/workspace_records.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace shared_server = terminal_host::shared_server;
using core::shared::ServerEvent;
using terminal_host::workspace::WorkspaceState;

// Also the range of terminal ids that the commits cycle through.
constexpr std::uint64_t kTerminals = 200;

using bench::workspace_of;

// What all the windows' transports saw.
struct Seen {
  // Raised by encode on whichever thread runs it, without the mutex, so it is atomic.
  std::atomic<std::uint64_t> workspace_encodes{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t workspace_frames = 0;

  // The lock is released before notifying, so the woken waiter doesn't run straight into a held
  // mutex.
  void frame_queued() {
    {
      std::lock_guard lock(mutex);
      ++workspace_frames;
    }
    changed.notify_all();
  }
  // Waits for a running total since the start, as the count is never reset. Frames queued before
  // the call count too, so a fast window can't be missed.
  void wait_for(std::uint64_t frames) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return workspace_frames >= frames; });
  }
};

// Looks at the encoded text rather than the event, because a window handed a shared frame may
// never see the event it was made from.
bool is_workspace(const std::string &frame) { return frame.starts_with("{\"Workspace\""); }

// Counts an encode only when it really runs. The send methods below count queued frames
// separately, and the gap between the two numbers shows how much encoding the windows share.
core::Result<std::string> encode(const ServerEvent &e, Seen &seen) {
  if (std::holds_alternative<core::shared::event::Workspace>(e.value)) ++seen.workspace_encodes;
  std::string out;
  ServerEvent::serialize_or_error(e, out);
  return out;
}

// A transport that is always ready and discards its frames. It keeps a reference to the Seen
// shared by the windows, which must outlive it.
class Counting final : public shared_server::EventWriter {
public:
  explicit Counting(Seen &seen) : seen_(seen) {}
  // Nothing is shared on this path: each call encodes the event anew.
  asio::awaitable<core::Status> send(const ServerEvent &e) override {
    auto frame = encode(e, seen_);
    if (is_workspace(*frame)) seen_.frame_queued();
    co_return core::ok();
  }
  // The encoder is passed as a callback, so the encode count moves only if get_or_make calls it,
  // while the frame count moves for this window either way.
  asio::awaitable<core::Status> send_shared(const shared_server::SharedEvent &e) override {
    auto frame = e.frames->get_or_make(0, [&] { return encode(e.event, seen_); });
    if (frame && is_workspace(**frame)) seen_.frame_queued();
    co_return core::ok();
  }
  // Here even building the event is left to the callback, so a reused frame saves both the event
  // and its encoding. An error from make is returned to the writer and no frame is counted.
  asio::awaitable<core::Result<std::size_t>>
  send_framed(shared_server::FramedOnce &frames, const shared_server::MakeEvent &make) override {
    auto frame = frames.get_or_make(0, [&]() -> core::Result<std::string> {
      auto e = make();
      if (!e) return std::move(e).error();
      return encode(*e, seen_);
    });
    if (!frame) co_return std::move(frame).error();
    if (is_workspace(**frame)) seen_.frame_queued();
    co_return (*frame)->size();
  }
  asio::awaitable<core::Status> poll_write() override { co_return core::ok(); }
  // Calls wake at once, within this call, since there is never a write to wait for.
  void when_ready(std::function<void()> wake) override { wake(); }
  asio::awaitable<core::Status> drain() override { co_return core::ok(); }
  asio::awaitable<core::Status> finish() override { co_return core::ok(); }
  const shared_server::Unsent &unsent() const override { return unsent_; }

private:
  Seen &seen_;
  shared_server::Unsent unsent_{"slow snapshot consumer"};
};

// The process clock adds up the CPU time of its threads, so work on the io and pool threads is
// included. For 2 s and 500,000 ns it returns 2,000,500.
double process_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

void BM_WorkspaceCommitToWindows(benchmark::State &state) {
  const auto windows = static_cast<std::uint64_t>(state.range(0));
  std::string pattern = (fs::temp_directory_path() / "fanout-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path folder = pattern;
  auto store = terminal_host::workspace::WorkspaceStore::open(std::nullopt).value();
  // The records are built apart and copied in one update, together with the next ids that belong
  // to them.
  const WorkspaceState initial = workspace_of(kTerminals);
  (void)store->update([&](WorkspaceState &ws) {
    ws.terminals = initial.terminals;
    ws.sessions = initial.sessions;
    ws.next_terminal_id = initial.next_terminal_id;
    ws.next_tab_id = initial.next_tab_id;
    return core::ok();
  });
  auto config = terminal_host::sessions::ManagerConfig::defaults();
  config.workspace_path = folder / "workspace.json";
  config.terminal.shell = "/bin/sh";
  config.terminal.home = folder;
  auto manager = terminal_host::sessions::SessionManager::with_store(std::move(config), store);
  if (!manager) {
    state.SkipWithError(manager.error().report().c_str());
    return;
  }
  auto host = shared_server::host_over(*manager, 64);

  Seen seen;
  asio::io_context io;
  // Keeps io.run from returning while the windows are idle between commits.
  auto guard = asio::make_work_guard(io);
  asio::thread_pool blocking(2);
  // Held by pointer because the running coroutines refer to these objects, which must stay put
  // when the vectors grow.
  std::vector<std::unique_ptr<Counting>> transports;
  std::vector<std::unique_ptr<shared_server::ConnectionWriter>> writers;
  std::atomic<std::uint64_t> running{0};
  for (std::uint64_t i = 0; i < windows; ++i) {
    shared_server::Capabilities hello;
    hello.unknown_blocks = hello.tabs = true;
    transports.push_back(std::make_unique<Counting>(seen));
    writers.push_back(std::make_unique<shared_server::ConnectionWriter>(shared_server::WriterSetup{
        host->registry().next_id().value(), {}, hello, host, blocking.get_executor(), true}));
    // Raised before the spawn, so the completion handler always has its own count to take off.
    ++running;
    asio::co_spawn(io, writers.back()->run(*transports.back()),
                   [&running](std::exception_ptr, core::Status) { --running; });
  }
  // Two threads run the same io, so different windows can be sending at the same time.
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  // Every window has its first workspace after its Welcome.
  seen.wait_for(windows);

  // Leaves the first workspace of each window out of the per-commit figure.
  const std::uint64_t encodes_before = seen.workspace_encodes.load();
  double cpu_us = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    const double start = process_cpu_us();
    // The ids stay within 1 to 200: n = 1 changes terminal 2, n = 199 terminal 200, n = 200
    // terminal 1. The number in the path makes each commit a real change.
    const auto done =
        store->update_terminal_cwd(1 + n % kTerminals, "/tmp/commit-" + std::to_string(n));
    if (!done.ok()) state.SkipWithError("commit failed");
    // The extra 1 stands for the first workspaces. With 8 windows, commit 1 waits for 16 frames
    // and commit 2 for 24.
    seen.wait_for(windows * (n + 1));
    cpu_us += process_cpu_us() - start;
  }
  const double commits = double(state.iterations());
  state.counters["windows"] = double(windows);
  // With 32 windows, 1 means one encode served them all, and 32 means as many encodes as windows.
  state.counters["workspace_encodes"] =
      double(seen.workspace_encodes.load() - encodes_before) / commits;
  state.counters["host_cpu_us"] = cpu_us / commits;

  // Order matters from here. The writers are told to end and are waited for while the io threads
  // still run them, and the manager's shutdown is queued before the guard goes. Only then can io
  // run out of work, letting the threads be joined and the folder removed.
  for (auto &writer : writers) writer->commands().end();
  while (running.load() != 0) std::this_thread::yield();
  asio::co_spawn(io, manager->shutdown(), asio::detached);
  guard.reset();
  for (auto &t : threads) t.join();
  blocking.join();
  fs::remove_all(folder);
}
// The fixed 200 iterations match the 200 terminals, so a run changes each record once. Wall time
// is used because the windows work on other threads.
BENCHMARK(BM_WorkspaceCommitToWindows)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace
