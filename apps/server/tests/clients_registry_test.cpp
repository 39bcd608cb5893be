/*
 * Tests the registry of connected clients against a fake workspace, with a single-threaded loop
 * standing in for the host. A connection gets an id, may enable view or execution control, names
 * its blocks and reports its view. A control request then picks a window, puts a message in that
 * window's queue and suspends until the window answers, disconnects or runs out of time. Tests
 * play the window with a coroutine spawned beside the request, which must be queued before the
 * request is run. The remaining tests cover ids, status, listings and shared host information.
 */
#include "apps/server/terminal_host/clients/registry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace terminal_host::clients {
namespace {

namespace asio = boost::asio;

// Terminals 1 and 2 in session 10, terminal 3 in session 20; tabs 100 and 200.
struct FakeWorkspace : Workspace {
  // Tests erase entries here to make a terminal close between two calls; the registry is handed
  // the workspace with each call that needs it.
  std::map<std::uint64_t, std::uint64_t> sessions{{1, 10}, {2, 10}, {3, 20}};
  std::set<std::uint64_t> tabs{100, 200};
  std::optional<std::uint64_t> session_of(std::uint64_t t) const override {
    if (auto it = sessions.find(t); it != sessions.end()) return it->second;
    return std::nullopt;
  }
  bool has_tab(std::uint64_t tab) const override { return tabs.contains(tab); }
};

// A view of a visible window. Hidden windows are written as a plain ClientView instead, whose
// visible flag stays unset.
ClientView visible(std::optional<std::uint64_t> active, std::optional<std::uint64_t> zoomed = {}) {
  return ClientView{.visible = true, .active = active, .zoomed = zoomed};
}

class RegistryTest : public ::testing::Test {
protected:
  // Registers a window with view control that shows `blocks` and reported `view`.
  Connection window(std::set<std::uint64_t> blocks, std::optional<ClientView> view = visible(1)) {
    // View control has to be enabled before the view is reported, since report_view refuses a
    // connection without it. The caller must keep the returned Connection: its destruction removes
    // the client.
    Connection c = registry.connect(registry.next_id().value()).value();
    queues.emplace(c.id(), registry.enable_view_control(c.id()).value());
    registry.set_blocks(c.id(), std::move(blocks));
    // Passing nullopt leaves a window that has view control but has not reported a view.
    if (view) EXPECT_TRUE(registry.report_view(c.id(), *view, workspace).ok());
    return c;
  }
  // Runs a task to its end (results need not be default-constructible).
  template <class T> T run(asio::awaitable<T> task) {
    // The optional gives the future a default-constructible result, and the task is awaited inside
    // it.
    auto f = asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<std::optional<T>> {
          co_return std::optional<T>(co_await std::move(task));
        },
        asio::use_future);
    // An io_context that ran out of work stays stopped, so without restart() a second run in the
    // same test would return at once and get() would block forever.
    loop.restart();
    loop.run();
    return *f.get();
  }
  // Runs `answer` beside the request, as the asked window would.
  template <class F> void beside(F answer) {
    // This only queues the coroutine; it starts when run() drives the loop. What it captures by
    // reference must therefore outlive that run.
    asio::co_spawn(loop, std::move(answer), asio::detached);
  }

  Registry registry;
  FakeWorkspace workspace;
  asio::io_context loop;
  // Each window's receiving end by client id, so a test can read requests as that window.
  std::map<std::uint64_t, core::async::QueueReceiver<ViewControl>> queues;
};

TEST_F(RegistryTest, IdsAndRegistrations) {
  EXPECT_EQ(registry.next_id().value(), 1u);
  auto first = registry.connect(1);
  ASSERT_TRUE(first.ok());
  auto again = registry.connect(1);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "client 1 is already connected");
  EXPECT_EQ(registry.list(workspace).size(), 1u);
  { auto gone = std::move(first).value(); }
  // The connection was destroyed at the end of the block above, which took the client off the
  // list.
  EXPECT_TRUE(registry.list(workspace).empty());
  // Id 1 is free again but is not handed out a second time.
  EXPECT_EQ(registry.next_id().value(), 2u);
  EXPECT_EQ(registry.enable_view_control(1).error().message(), "client disconnected");
}

TEST_F(RegistryTest, StatusNeedsAnAddress) {
  EXPECT_EQ(registry.status().error().message(), "the host is not listening");
  // An IPv6 address is put in brackets, so its colons stay apart from the port's. A later
  // listen_at replaces the address.
  registry.listen_at({asio::ip::make_address("::1"), 7070});
  EXPECT_EQ(registry.status()->listen_address, "[::1]:7070");
  registry.listen_at({asio::ip::make_address("127.0.0.1"), 7070});
  const auto status = registry.status().value();
  EXPECT_EQ(status.listen_address, "127.0.0.1:7070");
  EXPECT_EQ(status.started_at_ms, registry.started_at_ms());
}

TEST_F(RegistryTest, ListAndViewsFollowTheWorkspace) {
  auto plain = registry.connect(registry.next_id().value()).value();
  EXPECT_EQ(registry.report_view(plain.id(), visible(1), workspace).error().message(),
            "this connection did not advertise window controls");
  // Block 9 and tab 300 are not in the workspace. The list drops both, and the active block with
  // them, but keeps zoomed block 2. Blocks 1 and 2 share session 10, so three blocks give two
  // sessions.
  auto w = window({3, 2, 1, 9},
                  ClientView{.visible = true, .active = 9, .zoomed = 2, .active_tab = 300});
  const auto rows = registry.list(workspace);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].view);
  EXPECT_EQ(rows[1].blocks, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(rows[1].sessions, (std::vector<std::uint64_t>{10, 20}));
  EXPECT_EQ(rows[1].view, (ClientView{.visible = true, .zoomed = 2}));
  // Sessions are worked out from the workspace at each listing: without terminal 3, session 20
  // disappears though the window reported nothing new.
  workspace.sessions.erase(3);
  EXPECT_EQ(registry.list(workspace)[1].sessions, (std::vector<std::uint64_t>{10}));
}

TEST_F(RegistryTest, ControlViewReachesTheWindowAndReturnsItsAnswer) {
  auto w = window({1, 2});
  const std::uint64_t id = w.id();
  // Nobody answers: the request times out and leaves nothing pending.
  EXPECT_EQ(
      run(registry.control_view(2, ViewOperation::Zoom, std::nullopt, workspace)).error().message(),
      "the window did not confirm the change in time");
  // The timed-out request is still in the window's queue. Taking it out lets the coroutine below
  // receive the new request rather than the expired one.
  queues.at(id).try_recv();

  // The two refused answers leave the request open, so the proper one after them still succeeds.
  // The error text is 1025 bytes, one over the limit.
  beside([&]() -> asio::awaitable<void> {
    auto request = co_await queues.at(id).recv();
    // Another window may not answer; a window error over the limit is refused.
    EXPECT_EQ(registry.view_applied(id + 1, request->request, visible(2, 2), {}, {}, workspace)
                  .error()
                  .message(),
              "only the selected window may acknowledge this request");
    EXPECT_EQ(registry
                  .view_applied(id, request->request, visible(2, 2), std::string(1025, 'e'), {},
                                workspace)
                  .error()
                  .message(),
              "window error message exceeds 1024 bytes");
    EXPECT_TRUE(registry.view_applied(id, request->request, visible(2, 2), {}, {}, workspace).ok());
    // A second answer does nothing.
    EXPECT_TRUE(registry.view_applied(id, request->request, visible(1), {}, {}, workspace).ok());
  });
  auto answered = run(registry.control_view(2, ViewOperation::Zoom, std::nullopt, workspace));
  ASSERT_TRUE(answered.ok()) << answered.error().joined();
  // The result names the window that was picked, although the request gave no client id.
  EXPECT_EQ(*answered, (ViewControlResult{id, 2, ViewOperation::Zoom, visible(2, 2)}));
  EXPECT_EQ(registry.list(workspace)[0].view, visible(2, 2)); // the answered view is kept
}

TEST_F(RegistryTest, OutcomesOfAnswers) {
  auto w = window({1, 2, 3});
  const std::uint64_t id = w.id();
  // Focus needs the block active in a visible window, so an answer with active 1 but no visible
  // flag fails. Zoom of block 1 fails when the answer shows it active but not zoomed, while Unzoom
  // passes with nothing zoomed.
  struct Case {
    ViewOperation operation;
    std::uint64_t block;
    ClientView answer;
    std::optional<std::string> error;
    std::string expected; // empty: success
  } cases[] = {
      {ViewOperation::Focus, 1, visible(1), {}, ""},
      {ViewOperation::Focus,
       1,
       ClientView{.active = 1},
       {},
       "the window did not apply the requested change"},
      {ViewOperation::Unzoom, 1, visible(std::nullopt), {}, ""},
      {ViewOperation::Zoom, 1, visible(1), {}, "the window did not apply the requested change"},
      {ViewOperation::Focus, 1, visible(1), std::string(1024, 'x'), std::string(1024, 'x')},
      // A window's text reaches another client fitted: no control characters.
      {ViewOperation::Focus, 1, visible(1), "bad\x1b[31m text", "bad [31m text"},
      {ViewOperation::Focus,
       3,
       visible(3),
       {},
       "block 3 closed before the window confirmed the change"},
  };
  for (const auto &c : cases) {
    // The request is made against the full workspace and the answer against this copy. Erasing
    // block 3 only here makes it close between the two.
    FakeWorkspace answered_in = workspace;
    if (c.block == 3) answered_in.sessions.erase(3);
    beside([&]() -> asio::awaitable<void> {
      auto request = co_await queues.at(id).recv();
      EXPECT_TRUE(
          registry.view_applied(id, request->request, c.answer, c.error, {}, answered_in).ok());
    });
    // The window is named by id, so the choice does not rest on the view an earlier case left
    // behind.
    auto result = run(registry.control_view(c.block, c.operation, id, workspace));
    if (c.expected.empty()) {
      EXPECT_TRUE(result.ok()) << result.error().joined();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.expected);
      // Failures also carry a coded error beside their message.
      ASSERT_NE(result.error().coded(), nullptr);
    }
  }
}

TEST_F(RegistryTest, ChoosingAWindow) {
  EXPECT_EQ(run(registry.control_view(9, ViewOperation::Focus, std::nullopt, workspace))
                .error()
                .message(),
            "no block 9");
  EXPECT_EQ(run(registry.control_view(1, ViewOperation::Focus, std::nullopt, workspace))
                .error()
                .message(),
            "no connected window is showing block 1; select a window with --client <id>");
  auto a = window({1});
  // A hidden window is not a candidate: the error below names a and b but not this one, though it
  // has the same block active.
  auto hidden = window({1}, ClientView{.active = 1});
  auto b = window({1});
  EXPECT_EQ(run(registry.control_view(1, ViewOperation::Focus, std::nullopt, workspace))
                .error()
                .message(),
            fmt::format("more than one window is showing block 1; select --client {} or {}", a.id(),
                        b.id()));
  EXPECT_EQ(run(registry.control_view(1, ViewOperation::Focus, 99, workspace)).error().message(),
            "client 99 is not connected");
  auto plain = registry.connect(registry.next_id().value()).value();
  EXPECT_EQ(
      run(registry.control_view(1, ViewOperation::Focus, plain.id(), workspace)).error().message(),
      fmt::format("client {} does not support window controls; update that app", plain.id()));
  // Enabling view control is not enough to be chosen by id; a view must have been reported too.
  auto silent = window({1}, std::nullopt);
  EXPECT_EQ(
      run(registry.control_view(1, ViewOperation::Focus, silent.id(), workspace)).error().message(),
      fmt::format("client {} has not reported its window yet", silent.id()));
}

TEST_F(RegistryTest, DisconnectEndsItsPendingRequests) {
  std::optional<Connection> w = window({1});
  const std::uint64_t id = w->id();
  beside([&]() -> asio::awaitable<void> {
    // Waiting for the request first makes sure it is pending when the connection goes. Destroying
    // the connection then ends it with its own error instead of the timeout's.
    co_await queues.at(id).recv();
    w.reset();
  });
  EXPECT_EQ(run(registry.control_view(1, ViewOperation::Focus, std::nullopt, workspace))
                .error()
                .message(),
            "the window disconnected before confirming the change");
}

TEST_F(RegistryTest, ExecutionViewGoesToTheWindowOfTheRunsSession) {
  const auto execution_window = [&](std::set<std::uint64_t> blocks, ClientView view) {
    // Execution views are enabled separately from view control, and these windows need both,
    // because the visibility checked later comes from the reported view.
    Connection c = registry.connect(registry.next_id().value()).value();
    auto rx = registry.enable_execution_view(c.id()).value();
    registry.set_blocks(c.id(), std::move(blocks));
    queues.emplace(c.id(), registry.enable_view_control(c.id()).value());
    EXPECT_TRUE(registry.report_view(c.id(), view, workspace).ok());
    return std::pair(std::move(c), std::move(rx));
  };
  // Each of the first three windows misses one condition for session 10: the first shows only
  // session 20, the second is hidden, and the third lacks execution views. The fourth qualifies
  // through block 2, as block 9 belongs to no session.
  auto [other_session, rx0] = execution_window({3}, visible(3));
  auto [hidden, rx1] = execution_window({1}, ClientView{.active = 1});
  auto without = window({1});
  auto shown = execution_window({9, 2}, visible(2));
  auto& shows = shown.first;
  auto& rx2 = shown.second;
  EXPECT_EQ(registry.execution_view_windows(10, workspace),
            (std::vector<std::uint64_t>{shows.id()}));
  // A run without a session matches no window.
  EXPECT_TRUE(registry.execution_view_windows(std::nullopt, workspace).empty());

  RunToShow run_info{.run_id = "run_1", .session = 10, .record = {}};
  run_info.record.argv = {"make"};
  beside([&]() -> asio::awaitable<void> {
    auto request = co_await rx2.recv();
    EXPECT_EQ(request->record, run_info.record);
    // An answer must name the run that was asked for. The wrong id is refused and the request
    // stays open for the right one.
    EXPECT_EQ(registry.execution_view_applied(shows.id(), request->request, "run_2", {})
                  .error()
                  .message(),
              "only the selected window may acknowledge this execution view");
    EXPECT_TRUE(registry.execution_view_applied(shows.id(), request->request, "run_1", {}).ok());
  });
  EXPECT_EQ(run(registry.control_execution_view(run_info, std::nullopt, workspace)).value(),
            shows.id());

  // The window's refusal becomes the caller's error, with the line break turned into a space.
  beside([&]() -> asio::awaitable<void> {
    auto request = co_await rx2.recv();
    EXPECT_TRUE(
        registry.execution_view_applied(shows.id(), request->request, "run_1", "no\nroom").ok());
  });
  EXPECT_EQ(run(registry.control_execution_view(run_info, shows.id(), workspace)).error().message(),
            "no room");
  EXPECT_EQ(
      run(registry.control_execution_view(run_info, without.id(), workspace)).error().message(),
      fmt::format("client {} does not support execution views; update that app", without.id()));
  EXPECT_EQ(
      run(registry.control_execution_view(run_info, hidden.id(), workspace)).error().message(),
      fmt::format("client {} is not a visible window", hidden.id()));
}

TEST(RegistryHostInfo, AskersShareOneGatheringPerFolder) {
  Registry registry;
  asio::thread_pool blocking(1);
  asio::io_context loop;
  auto ask = [&](const char *folder) {
    return asio::co_spawn(loop, registry.host_info(blocking.get_executor(), folder),
                          asio::use_future);
  };
  // Both requests are spawned before the loop runs, so the second finds the first one's gathering
  // still under way and shares it.
  auto first = ask("/tmp");
  auto second = ask("/tmp");
  loop.run();
  const auto described = first.get();
  EXPECT_EQ(second.get(), described); // the same gathering, to its timestamp
  loop.restart();
  // Another folder gets its own gathering. The check expects /dev/shm to be mounted as tmpfs, as
  // is usual on Linux.
  auto shm = ask("/dev/shm");
  loop.run();
  const auto other = shm.get();
  ASSERT_TRUE(other.filesystem);
  EXPECT_EQ(other.filesystem->kind, "tmpfs");
  // Waits for the pool's remaining work while the registry and the loop still exist.
  blocking.join();
}

} // namespace
} // namespace terminal_host::clients
