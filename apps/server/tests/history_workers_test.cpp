// Histories of repositories that make the git library wait for ever, served to windows with the
// history's library work in repository workers started from the built server program: each such
// history is answered with an error saying the repository could not be read once its worker
// stops making progress, its worker's place comes back, and four whose walks wait open all the
// same (a history whose first walk is held back past its bound opens with what is walked) and
// leave another window's history of a healthy repository answered. A history whose commit-graph
// leads in a circle or whose pack is damaged is answered with the library's error, never as an
// empty or short whole history. A walk whose worker is killed past the first page is told to every
// window viewing it and walked again by the next read; a closed history's walk ends with it, its
// first rows' too.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <functional>
#include <optional>

#include "apps/server/terminal_host/git/index.h"
#include "apps/server/terminal_host/git/keep.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/terminal_host/shared_server/views/histories.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/damaged_repository.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/server_process.h"
#include "apps/server/tests/support/stuck_repository.h"
#include "apps/server/tests/support/view_window.h"
#include "core/commands/history_commands.h"
#include "core/events/history_events.h"

namespace terminal_host::test {
namespace history_workers_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;
namespace worker = repository::worker;
using namespace std::chrono_literals;
using shared_server::ClientCommand;

// Short, so a stuck repository is given up quickly, yet long enough for a worker of the checked
// build to start and read a healthy repository on a loaded machine.
constexpr std::chrono::milliseconds kDeadline{5000};

// The loose object of the commit `rev` names.
fs::path loose_object(host_test::GitFixture &git, const fs::path &at, const std::string &rev) {
  std::string id = git.git("rev-parse " + rev, at);
  id.resize(40);
  return at / ".git/objects" / id.substr(0, 2) / id.substr(2);
}

// A repository of two commits, then `plant` run in its folder.
fs::path make_repository(host_test::GitFixture &git, const std::string &name,
                         const std::function<void(const fs::path &)> &plant = {}) {
  git.git("init -q -b main " + name);
  git.write(name + "/a.txt", "a\n");
  git.git("add -A", name);
  git.git("commit -qm first", name);
  git.write(name + "/a.txt", "a\nmore\n");
  git.git("commit -qam second", name);
  const fs::path folder = fs::canonical(git.folder() / name);
  if (plant) plant(folder);
  return folder;
}

// The tip packed alone and its parent a FIFO: the refs are read, the walk waits.
void parent_a_fifo(host_test::GitFixture &git, const fs::path &at) {
  git.sh("cd '" + at.string() +
         "' && git rev-parse HEAD | git pack-objects -q .git/objects/pack/pack >/dev/null && "
         "git prune-packed");
  fifo_at(loose_object(git, at, "HEAD~1"));
}

struct Hostile {
  const char *name;
  // The library waits for ever on it: the answer must be the workers' error.
  bool unreadable;
  std::function<void(host_test::GitFixture &, const fs::path &)> plant;
  // Otherwise how the library's error starts when the history cannot be read (none: the answer
  // is the repository's history).
  const char *damaged = nullptr;
};

const std::vector<Hostile> &hostile_repositories() {
  static const std::vector<Hostile> cases{
      {"fifo-loose-tip", true,
       [](host_test::GitFixture &git, const fs::path &at) {
         fifo_at(loose_object(git, at, "HEAD"));
       }},
      {"fifo-loose-parent", true, parent_a_fifo},
      {"fifo-pack-index", true,
       [](host_test::GitFixture &git, const fs::path &at) { fifo_pack_indexes(git, at); }},
      {"fifo-include-path", true,
       [](host_test::GitFixture &, const fs::path &at) { fifo_in_config(at, "include", "path"); }},
      // A history reads no ignore rules: it is answered as the repository's history.
      {"fifo-excludes-file", false,
       [](host_test::GitFixture &, const fs::path &at) {
         fifo_in_config(at, "core", "excludesFile");
       }},
      // The root's first parent made the tip, generations kept: the walk finds the circle only
      // after the tip was handed out, so the graph is not passed by.
      {"graph-parents-in-a-circle", false,
       [](host_test::GitFixture &git, const fs::path &at) {
         graph_first_parent(git, at, "HEAD~1", "HEAD");
       },
       "walk the history: The repository's commit-graph file is damaged."},
      {"damaged-pack-commit", false,
       [](host_test::GitFixture &git, const fs::path &at) { damage_packed(git, at, "HEAD"); },
       "walk the history: read the commit "},
  };
  return cases;
}

bool unreadable(const std::optional<std::string> &error) {
  return error && error->find(worker::kUnreadable) != std::string::npos;
}

ClientCommand open_history(std::uint32_t id, const fs::path &folder) {
  return ClientCommand(command::OpenHistory{id, folder.string(), std::nullopt, false, {}});
}

asio::awaitable<std::optional<event::HistoryOpened>> opened(ViewWindow &window, std::uint32_t id) {
  return window.wait<event::HistoryOpened>(
      [id](const event::HistoryOpened &o) { return o.history == id; });
}

ClientCommand read_rows(std::uint32_t id, std::uint64_t from, std::uint32_t count,
                        bool last = false) {
  return ClientCommand(command::ReadHistory{id, from, count, {}, last});
}

// What a window learns of a history it opened and whose first rows it asked: the refusal of the
// open, else the stopped-walk text it was last told before the rows, and the rows' standing.
struct Outcome {
  std::optional<std::string> error;
  std::uint64_t walked = 0;
  bool complete = false;
};

asio::awaitable<std::optional<Outcome>> first_rows(ViewWindow &window, std::uint32_t id) {
  auto answer = co_await opened(window, id);
  if (!answer) co_return std::nullopt;
  if (answer->index == 0) co_return Outcome{answer->error, answer->walked, answer->complete};
  window.handle(read_rows(id, 0, 10));
  auto rows = co_await window.wait<event::HistoryRows>(
      [id](const event::HistoryRows &r) { return r.history == id; });
  if (!rows) co_return std::nullopt;
  Outcome out{answer->error, rows->walked, rows->complete};
  const auto of_this = [id](const event::HistoryChanged &c) { return c.history == id; };
  while (auto told = window.taken<event::HistoryChanged>(of_this)) out.error = told->error;
  co_return out;
}

// Whether `holds` comes to be true (looked at every 10 ms; false only on a hang).
asio::awaitable<bool> comes_true(std::function<bool()> holds) {
  const auto executor = co_await asio::this_coro::executor;
  for (auto waited = 0ms; waited < ViewWindow::kHang; waited += 10ms) {
    if (holds()) co_return true;
    asio::steady_timer tick(executor, 10ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return false;
}

struct HostileHistories : ::testing::Test {
  host_test::GitFixture git;
  asio::thread_pool blocking{2};

  void TearDown() override { blocking.join(); }

  // Windows with the history service; every keeping task ends with the body.
  void run(int windows, std::function<asio::awaitable<void>(std::vector<ViewWindow *>)> body) {
    await([&]() -> asio::awaitable<bool> {
      {
        const auto executor = co_await asio::this_coro::executor;
        std::vector<std::unique_ptr<ViewWindow>> made;
        std::vector<ViewWindow *> shown;
        for (int i = 0; i < windows; ++i) {
          shared_server::ViewServices services;
          services.histories = shared_server::histories(executor, blocking.get_executor());
          made.push_back(std::make_unique<ViewWindow>(shared_server::host_without_terminals("/tmp"),
                                                      std::move(services)));
          shown.push_back(made.back().get());
        }
        co_await body(shown);
      }
      git::history::stop_keeping();
      co_return true;
    }());
  }
};

TEST_F(HostileHistories, EachIsAnsweredWithTheWorkersErrorAndTheOthersAsUsual) {
  std::vector<std::pair<const Hostile *, fs::path>> repositories;
  for (const Hostile &hostile : hostile_repositories()) {
    repositories.emplace_back(&hostile, make_repository(git, hostile.name, [&](const fs::path &at) {
      hostile.plant(git, at);
    }));
  }
  const fs::path healthy = make_repository(git, "healthy");
  Workers workers(kDeadline);
  run(2, [&](std::vector<ViewWindow *> windows) -> asio::awaitable<void> {
    // The ones the library waits on all at once, in one window (four at most), the others after
    // them in another.
    ViewWindow &waited_on = *windows[0];
    ViewWindow &other = *windows[1];
    std::uint32_t id = 0;
    for (const auto &[hostile, folder] : repositories) {
      ++id;
      (hostile->unreadable ? waited_on : other).handle(open_history(id, folder));
    }
    id = 0;
    for (const auto &[hostile, folder] : repositories) {
      ++id;
      const std::string name = hostile->name;
      auto answer = co_await first_rows(hostile->unreadable ? waited_on : other, id);
      EXPECT_TRUE(answer) << name;
      if (!answer) co_return;
      if (hostile->unreadable) {
        EXPECT_TRUE(unreadable(answer->error)) << name << ": " << answer->error.value_or("");
        // Refused, the history is complete; a walk whose worker was let go is walked again by
        // the next read, so it is not.
        EXPECT_EQ(answer->complete,
                  !answer->error || !answer->error->starts_with(git::index::kWalkLost))
            << name;
      } else if (hostile->damaged) {
        // Answered at once with what the library found, never as a whole history that is empty
        // or short.
        EXPECT_TRUE(answer->error && answer->error->starts_with(hostile->damaged))
            << name << ": " << answer->error.value_or("");
        EXPECT_LT(answer->walked, 2u) << name;
        EXPECT_TRUE(answer->complete) << name;
      } else {
        EXPECT_FALSE(answer->error) << name << ": " << answer->error.value_or("");
        EXPECT_EQ(answer->walked, 2u) << name;
        EXPECT_TRUE(answer->complete) << name;
      }
    }
    other.handle(open_history(100, healthy));
    auto answer = co_await first_rows(other, 100);
    EXPECT_TRUE(answer && !answer->error && answer->complete && answer->walked == 2u);
  });
}

// Far past the test's own waits: only a kill or a stop ends a worker.
constexpr auto kNeverStalls = std::chrono::minutes(10);

// Histories whose walks wait for ever open all the same (their refs are read): each opens once
// its first walk was held back past the bound, not when the walk ends, and the first rows asked
// wait for the walk. The four walks, each holding a worker, leave another window's history
// answered; ended, each is told to its window.
TEST_F(HostileHistories, FourWhoseWalksWaitOpenByTheBoundAndLeaveAnotherWindowsHistoryAnswered) {
  std::vector<fs::path> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(make_repository(git, "stuck" + std::to_string(i),
                                    [&](const fs::path &at) { parent_a_fifo(git, at); }));
  }
  const fs::path healthy = make_repository(git, "healthy");
  Workers workers(kNeverStalls);
  run(2, [&](std::vector<ViewWindow *> windows) -> asio::awaitable<void> {
    ViewWindow &hostile = *windows[0];
    ViewWindow &other = *windows[1];
    for (std::uint32_t id = 1; id <= 4; ++id)
      hostile.handle(open_history(id, stuck[id - 1]));
    for (std::uint32_t id = 1; id <= 4; ++id) {
      auto stuck_answer = co_await opened(hostile, id);
      EXPECT_TRUE(stuck_answer && !stuck_answer->error && !stuck_answer->complete &&
                  stuck_answer->walked == 0u)
          << id << ": " << (stuck_answer ? stuck_answer->error.value_or("") : "none");
      hostile.handle(read_rows(id, 0, 10));
    }
    // Each walk holds a worker that waits for ever before the other window asks.
    EXPECT_TRUE(co_await comes_true([] { return worker::running() == 4; }));
    other.handle(open_history(1, healthy));
    auto answer = co_await first_rows(other, 1);
    EXPECT_TRUE(answer && !answer->error && answer->complete && answer->walked == 2u);
    // The walks' workers ended, each history hears its walk stopped, and its rows come.
    kill_workers();
    for (std::uint32_t id = 1; id <= 4; ++id) {
      auto told = co_await hostile.wait<event::HistoryChanged>(
          [id](const event::HistoryChanged &c) { return c.history == id; });
      EXPECT_TRUE(told && unreadable(told->error) && !told->complete)
          << id << ": " << (told ? told->error.value_or("") : "none");
      auto rows = co_await hostile.wait<event::HistoryRows>(
          [id](const event::HistoryRows &r) { return r.history == id; });
      EXPECT_TRUE(rows && rows->rows.empty() && !rows->complete) << id;
    }
    // The workers' places all come back.
    EXPECT_TRUE(co_await comes_true([] { return worker::running() == 0; }));
  });
}

constexpr int kCount = 8000;

// A history of kCount commits on three branches, with a commit-graph.
fs::path long_history(host_test::GitFixture &git, const std::string &name) {
  git.git("init -q -b main " + name);
  git.write("stream-" + name, host_test::history_stream(1, kCount));
  git.sh("cd " + name + " && git fast-import --quiet < ../stream-" + name +
         " && git commit-graph write --reachable");
  return fs::canonical(git.folder() / name);
}

// A walk whose stretch's worker is killed past the first page: the reading window and another
// window viewing the same history are told the walk stopped and that it is not complete; the
// next read walks again, to the end.
TEST_F(HostileHistories, AWalkKilledPastTheFirstPageIsToldAndWalkedAgain) {
  const fs::path repo = long_history(git, "long");
  Workers workers(kNeverStalls);
  run(2, [&](std::vector<ViewWindow *> windows) -> asio::awaitable<void> {
    ViewWindow &reader = *windows[0];
    ViewWindow &viewer = *windows[1];
    for (ViewWindow *window : windows) {
      window->handle(open_history(1, repo));
      auto answer = co_await opened(*window, 1);
      EXPECT_TRUE(answer && !answer->error && !answer->complete)
          << (answer ? answer->error.value_or("") : "none");
      if (!answer) co_return;
    }
    reader.handle(read_rows(1, 0, 10));
    auto first = co_await reader.wait<event::HistoryRows>();
    EXPECT_TRUE(first && !first->complete && first->walked == 4096u);
    // The walk's next stretch goes to a worker that answers nothing, which is then killed.
    EXPECT_TRUE(co_await comes_true([] { return worker::running() == 0; }));
    freeze_next_worker(git.folder());
    reader.handle(read_rows(1, 4000, 200));
    EXPECT_TRUE(co_await comes_true(worker_frozen));
    kill_workers();
    EXPECT_TRUE(co_await comes_true(only_live_workers));

    const auto stopped = [](const event::HistoryChanged &c) {
      return c.error && c.error->starts_with(git::index::kWalkLost) && !c.complete;
    };
    for (ViewWindow *window : windows) {
      auto told = co_await window->wait<event::HistoryChanged>(stopped);
      EXPECT_TRUE(told);
      if (told) EXPECT_EQ(told->walked, 4096u);
    }
    auto rows = co_await reader.wait<event::HistoryRows>();
    EXPECT_TRUE(rows && !rows->complete && rows->from == 4000u && rows->rows.size() == 96u);

    // A window opening it now is told too.
    viewer.handle(open_history(2, repo));
    auto late = co_await opened(viewer, 2);
    EXPECT_TRUE(late && late->error && late->error->starts_with(git::index::kWalkLost) &&
                !late->complete);

    reader.handle(read_rows(1, 0, 10, true));
    const auto going = [](const event::HistoryChanged &c) { return !c.error; };
    EXPECT_TRUE(co_await reader.wait<event::HistoryChanged>(going));
    auto last = co_await reader.wait<event::HistoryRows>();
    EXPECT_TRUE(last && last->complete && last->walked == std::uint64_t(kCount) &&
                last->from == kCount - 10u)
        << (last ? last->walked : 0);
    EXPECT_TRUE(co_await viewer.wait<event::HistoryChanged>(going));
  });
}

// A history closed while its walk waits for a worker's answer: the worker is let go at once, and
// no further stretch of the walk starts, whether its first rows (walked as it opened), a page past
// them, its last page or a find was walking.
TEST_F(HostileHistories, AClosedHistoryStopsWalking) {
  struct Case {
    const char *name;
    // None: the open's own walk of the first rows, in a repository where it waits for ever.
    std::optional<ClientCommand> walking;
  };
  const std::vector<Case> cases{
      {"the first rows", std::nullopt},
      {"a page past them", read_rows(1, git::index::kChunk, 200)},
      {"the last page", read_rows(1, 0, 10, true)},
      {"a find", ClientCommand(command::FindHistory{1, 1, "no commit says this"})},
  };
  const fs::path repo = long_history(git, "long");
  const fs::path stuck =
      make_repository(git, "stuck", [&](const fs::path &at) { parent_a_fifo(git, at); });
  Workers workers(kNeverStalls);
  run(1, [&](std::vector<ViewWindow *> windows) -> asio::awaitable<void> {
    ViewWindow &window = *windows[0];
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      window.handle(open_history(1, c.walking ? repo : stuck));
      auto answer = co_await opened(window, 1);
      EXPECT_TRUE(answer && !answer->error) << (answer ? answer->error.value_or("") : "none");
      if (!answer) co_return;
      if (c.walking) {
        EXPECT_TRUE(co_await comes_true([] { return worker::running() == 0; }));
        freeze_next_worker(git.folder());
        window.handle(*c.walking);
        EXPECT_TRUE(co_await comes_true([] { return worker::running() == 1; }));
        // Closed only once the held worker has stopped: one let go before it came that far
        // would leave the hold set for the next case's worker, and that case's history would
        // never open.
        EXPECT_TRUE(co_await comes_true(worker_frozen));
      } else {
        EXPECT_TRUE(!answer->complete && answer->walked == 0u);
        EXPECT_TRUE(co_await comes_true([] { return worker::running() == 1; }));
      }
      window.handle(ClientCommand(command::CloseHistory{1}));
      const auto closed = std::chrono::steady_clock::now();
      EXPECT_TRUE(co_await comes_true([] { return worker::running() == 0; }));
      // Seen within a tenth of a second; generous for a loaded machine, far short of never.
      EXPECT_LT(std::chrono::steady_clock::now() - closed, 3s);
      asio::steady_timer settle(co_await asio::this_coro::executor, 1s);
      co_await settle.async_wait(asio::use_awaitable);
      EXPECT_EQ(worker::running() + worker::waiting(), 0u) << "the walk went on";
      kill_workers(); // those still stopped
      EXPECT_TRUE(co_await comes_true(only_live_workers));
    }
  });
}

} // namespace history_workers_test
} // namespace terminal_host::test
