// A window's histories served for real, on repositories in temporary folders: what an open
// gives (outside, refused, a worktree deep inside, the fifth history, the first rows walked or
// what a held-back walk gave within its bound, every open answered at once among many windows
// when the host's histories are full), pages by row, from the end
// and by anchor, the order that puts a change of the index before newer rows, finds of which only
// the newest is answered, ref lists, single commits, and work in progress counted and followed
// through a live change list.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <iostream>
#include <sstream>

#include "apps/server/terminal_host/git/commit_detail.h"
#include "apps/server/terminal_host/git/index.h"
#include "apps/server/terminal_host/git/keep.h"
#include "apps/server/terminal_host/shared_server/views/histories.h"
#include "apps/server/terminal_host/shared_server/views/view_table.h"
#include "apps/server/terminal_host/shared_server/views/worktree_diffs.h"
#include "apps/server/terminal_host/worktrees/listing.h"
#include "apps/server/terminal_host/repository/live/live.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/held_jobs.h"
#include "apps/server/tests/support/manager_host.h"
#include "apps/server/tests/support/native_service.h"
#include "apps/server/tests/support/view_window.h"
#include "core/commands/diff_commands.h"
#include "core/commands/history_commands.h"
#include "core/events/history_events.h"
#include "core/events/worktree_events.h"

namespace terminal_host::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;
using namespace std::chrono_literals;
using host_test::HeldJobs;

ClientCommand open_history(std::uint32_t id, const fs::path& folder, bool wip = false) {
  return ClientCommand(command::OpenHistory{id, folder.string(), std::nullopt, wip, {}});
}

ClientCommand read_rows(std::uint32_t id, std::uint64_t from, std::uint32_t count,
                        std::vector<std::string> anchor = {}, bool last = false) {
  return ClientCommand(command::ReadHistory{id, from, count, std::move(anchor), last});
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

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

// Whether the live list comes to have `viewers` viewers.
asio::awaitable<bool> viewed_by(const repository::live::Root& root, std::size_t viewers) {
  return comes_true([&root, viewers] { return root.viewers == viewers; });
}

// Holds every thread of a blocking pool until opened (at the latest when dropped, so the pool can
// always be joined).
class PoolGate {
public:
  PoolGate(const asio::any_io_executor& pool, int threads) {
    for (int i = 0; i < threads; ++i) {
      asio::post(pool, [this, open = open_] {
        ++parked_;
        open.wait();
      });
    }
  }
  ~PoolGate() { open(); }
  bool all_parked(int threads) const { return parked_ == threads; }
  void open() {
    if (!opened_.exchange(true)) gate_.set_value();
  }

private:
  std::promise<void> gate_;
  std::shared_future<void> open_ = gate_.get_future().share();
  std::atomic<int> parked_ = 0;
  std::atomic<bool> opened_ = false;
};

struct ServedHistories : ::testing::Test {
  host_test::GitFixture git;
  asio::thread_pool blocking{2};
  // Where the histories' blocking work goes, and how long an open waits for its first rows: as
  // long as a hang, unless a test says otherwise, so what an open tells never depends on how
  // busy the machine is.
  asio::any_io_executor histories_pool = blocking.get_executor();
  std::chrono::milliseconds first_walk = ViewWindow::kHang;

  void TearDown() override { blocking.join(); }

  // A window with the history, commit and diff services; every keeping task ends with the body.
  void run(std::function<asio::awaitable<void>(ViewWindow&)> body) {
    await([&]() -> asio::awaitable<bool> {
      {
        const auto executor = co_await asio::this_coro::executor;
        shared_server::ViewServices services;
        services.histories = shared_server::histories(executor, histories_pool,
                                                      git::index::steady_clock(), first_walk);
        services.commits = shared_server::commit_reader(executor);
        services.diffs = shared_server::worktree_diffs(executor, blocking.get_executor(),
                                                       repository::live::Timing{.linger = 50ms});
        ViewWindow window(shared_server::host_without_terminals("/tmp"), std::move(services));
        co_await body(window);
      }
      git::history::stop_keeping();
      co_return true;
    }());
  }

  // A repository of `count` commits on three branches (no checkout of them).
  fs::path imported(const std::string& name, int count) {
    git.git("init -q -b main " + name);
    git.write("stream-" + name, host_test::history_stream(1, count));
    git.sh("cd " + name + " && git fast-import --quiet < ../stream-" + name);
    return fs::canonical(git.folder() / name);
  }

  // A repository with `count` commits on main, checked out.
  fs::path committed(const std::string& name, int count) {
    git.git("init -q -b main " + name);
    for (int k = 0; k < count; ++k) git.git("commit -q --allow-empty -m c" + std::to_string(k), name);
    return fs::canonical(git.folder() / name);
  }
};

TEST_F(ServedHistories, WhatAnOpenGives) {
  // A checkout folder whose repository says it is bare.
  git.sh("mkdir -p plain/deep && git init -q bare && git -C bare config core.bare true");
  const fs::path repo = committed("r", 2);
  git.sh("mkdir -p r/src/deep");
  const std::string head = first_line(git.git("rev-parse HEAD", "r"));
  run([&](ViewWindow& window) -> asio::awaitable<void> {
    struct Case {
      const char* name;
      ClientCommand open;
      std::string folder, worktree, error;
    };
    const std::string outside = (git.folder() / "plain/deep").string();
    const std::vector<Case> cases = {
        {"a folder in no repository", open_history(1, outside), outside, "", ""},
        {"a terminal without a folder",
         ClientCommand(command::OpenHistory{2, "", 77, false, {}}), "", "", worktrees::kNoFolder},
        {"a bare repository", open_history(3, git.folder() / "bare"), "", "",
         shared_server::kBareHistory},
        {"a folder deep inside a worktree", open_history(4, repo / "src/deep"), "", repo.string(), ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::uint32_t id = std::get<command::OpenHistory>(c.open.value).history;
      window.handle(c.open);
      auto opened = co_await window.wait<event::HistoryOpened>(
          [id](const event::HistoryOpened& o) { return o.history == id; });
      if (!opened) co_return;
      EXPECT_EQ(opened->folder, c.folder);
      EXPECT_EQ(opened->worktree, c.worktree);
      EXPECT_EQ(opened->error.value_or(""), c.error);
      if (c.worktree.empty()) {
        EXPECT_TRUE(opened->complete);
        EXPECT_EQ(opened->index, 0u);
        EXPECT_EQ(opened->walked, 0u);
      } else {
        EXPECT_NE(opened->index, 0u);
        // Opened once its first rows are walked, which it tells of: this short history whole.
        EXPECT_EQ(opened->walked, 2u);
        EXPECT_TRUE(opened->complete);
        EXPECT_EQ(opened->width, 1u);
        EXPECT_EQ(opened->branch, "main");
        EXPECT_EQ(opened->head, head);
        EXPECT_EQ(opened->checkout, ""); // without work in progress
        window.handle(read_rows(id, 0, 10));
        auto rows = co_await window.wait<event::HistoryRows>(
            [id](const event::HistoryRows& r) { return r.history == id; });
        EXPECT_TRUE(rows && rows->walked == 2u && rows->complete && rows->rows.size() == 2u);
      }
    }
    // Three of the four ended on their own but stay open in the window until closed: a fifth
    // is refused, and reusing an open number replaces that history instead.
    window.handle(open_history(5, repo));
    auto fifth = co_await window.wait<event::HistoryOpened>(
        [](const event::HistoryOpened& o) { return o.history == 5; });
    if (!fifth) co_return;
    EXPECT_TRUE(fifth->complete);
    EXPECT_EQ(fifth->error, std::string(shared_server::kTooManyHistories));
    window.handle(open_history(4, repo));
    auto again = co_await window.wait<event::HistoryOpened>(
        [](const event::HistoryOpened& o) { return o.history == 4; });
    EXPECT_TRUE(again && !again->error && again->worktree == repo.string());
  });
}

// An open tells of the rows its first walk laid out, as a page of them would: a history without
// commits opens complete and empty, one past the first 4096 commits with those walked and not
// complete.
TEST_F(ServedHistories, AnOpenTellsOfTheFirstRowsWalked) {
  struct Case {
    const char* name;
    fs::path repo;
    std::uint64_t walked;
    bool complete;
  };
  git.git("init -q -b main empty");
  const std::vector<Case> cases = {
      {"no commits", fs::canonical(git.folder() / "empty"), 0, true},
      {"past the first chunk", imported("long", 5000), git::index::kChunk, false},
  };
  run([&](ViewWindow& window) -> asio::awaitable<void> {
    std::uint32_t id = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      window.handle(open_history(++id, c.repo));
      auto opened = co_await window.wait<event::HistoryOpened>(
          [id](const event::HistoryOpened& o) { return o.history == id; });
      if (!opened) co_return;
      EXPECT_FALSE(opened->error) << opened->error.value_or("");
      EXPECT_EQ(opened->walked, c.walked);
      EXPECT_EQ(opened->complete, c.complete);
      window.handle(read_rows(id, 0, 10));
      auto rows = co_await window.wait<event::HistoryRows>(
          [id](const event::HistoryRows& r) { return r.history == id; });
      if (!rows) co_return;
      EXPECT_EQ(rows->generation, opened->generation);
      EXPECT_EQ(rows->walked, opened->walked);
      EXPECT_EQ(rows->complete, opened->complete);
      EXPECT_EQ(rows->width, opened->width);
      EXPECT_EQ(rows->rows.size(), std::min<std::uint64_t>(c.walked, 10));
      window.handle(ClientCommand(command::CloseHistory{id}));
    }
  });
}

// A crowd holding an open's first walk back (here the blocking work that lays its first chunk
// out waits) past the bound: the history opens all the same, with what is walked by then, and
// its first page walks as deep as it needs once the walk goes on.
TEST_F(ServedHistories, AnOpenWhoseFirstWalkIsHeldBackPastItsBoundOpensWithWhatIsWalked) {
  const fs::path repo = committed("r", 2);
  HeldJobs held(blocking.get_executor());
  histories_pool = held.executor();
  first_walk = 50ms;
  run([&](ViewWindow& window) -> asio::awaitable<void> {
    held.hold();
    window.handle(open_history(1, repo));
    auto opened = co_await window.wait<event::HistoryOpened>();
    window.handle(read_rows(1, 0, 10));
    held.release(blocking.get_executor());
    if (!opened) co_return;
    EXPECT_FALSE(opened->error) << opened->error.value_or("");
    EXPECT_NE(opened->index, 0u);
    EXPECT_EQ(opened->walked, 0u);
    EXPECT_FALSE(opened->complete);
    EXPECT_EQ(opened->branch, "main");
    auto rows = co_await window.wait<event::HistoryRows>();
    EXPECT_TRUE(rows && rows->walked == 2u && rows->complete && rows->rows.size() == 2u);
  });
}

TEST_F(ServedHistories, PagesByRowFromTheEndAndByAnchor) {
  const fs::path repo = imported("r", 1000);
  std::vector<std::string> tags;
  {
    std::istringstream lines(git.git("for-each-ref '--format=%(refname)' refs/tags", "r"));
    for (std::string line; std::getline(lines, line);) tags.push_back(line);
  }
  run([&](ViewWindow& window) -> asio::awaitable<void> {
    window.handle(open_history(1, repo));
    auto opened = co_await window.wait<event::HistoryOpened>();
    if (!opened) co_return;
    // The rows' ids in order, page by page.
    std::vector<std::string> ids;
    for (std::uint64_t from = 0; from < 1000; from += 200) {
      window.handle(read_rows(1, from, 200));
      auto page = co_await window.wait<event::HistoryRows>();
      if (!page) co_return;
      EXPECT_EQ(page->walked, 1000u);
      EXPECT_TRUE(page->complete);
      EXPECT_EQ(page->from, from);
      for (const auto& row : page->rows) ids.push_back(row.id);
    }
    EXPECT_EQ(ids.size(), 1000u);
    if (ids.size() != 1000u) co_return;
    struct Case {
      const char* name;
      ClientCommand read;
      std::uint64_t from;
      std::size_t rows;
    };
    const std::string nowhere(40, 'e');
    const std::vector<Case> cases = {
        {"the last 200", read_rows(1, 0, 200, {}, true), 800, 200},
        {"a count above the page is lowered", read_rows(1, 100, 5000), 100, 200},
        {"past the end", read_rows(1, 990, 50), 990, 10},
        {"an anchor at row 10, 3 back", read_rows(1, 3, 20, {ids[10]}), 7, 20},
        {"an anchor at row 10, 30 back", read_rows(1, 30, 20, {ids[10]}), 0, 20},
        {"no anchor in the history", read_rows(1, 500, 20, {nowhere}), 0, 20},
        {"a malformed anchor, then one at row 40", read_rows(1, 0, 5, {"HEAD", ids[40]}), 40, 5},
        {"the ninth anchor is not looked at",
         read_rows(1, 0, 5, {nowhere, nowhere, nowhere, nowhere, nowhere, nowhere, nowhere, nowhere, ids[40]}),
         0, 5},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      window.handle(c.read);
      auto rows = co_await window.wait<event::HistoryRows>();
      if (!rows) co_return;
      EXPECT_EQ(rows->from, c.from);
      EXPECT_EQ(rows->rows.size(), c.rows);
      if (rows->rows.size() != c.rows) co_return;
      EXPECT_EQ(rows->rows.front().id, ids[c.from]);
      EXPECT_EQ(rows->walked, 1000u);
      EXPECT_EQ(rows->generation, opened->generation);
    }
    window.handle(ClientCommand(command::ReadHistoryRefs{1}));
    auto refs = co_await window.wait<event::HistoryRefs>();
    if (!refs) co_return;
    std::vector<std::string> names;
    for (const auto& r : refs->refs) names.push_back(r.name);
    std::vector<std::string> wanted{"refs/heads/b0", "refs/heads/b1", "refs/heads/b2"};
    wanted.insert(wanted.end(), tags.begin(), tags.end());
    EXPECT_EQ(names, wanted);
  });
}

TEST_F(ServedHistories, AChangeIsToldBeforeNewerRowsAndOnlyTheNewestFindIsAnswered) {
  const fs::path repo = committed("r", 5);
  run([&](ViewWindow& window) -> asio::awaitable<void> {
    window.handle(open_history(1, repo));
    auto opened = co_await window.wait<event::HistoryOpened>();
    if (!opened) co_return;
    for (int k = 0; k < 3; ++k) git.git("commit -q --allow-empty -m new" + std::to_string(k), "r");
    // The refs watch refreshes the index; whatever the window hears next of this history, a
    // change comes before rows of the newer generation. A page laid out before the change may
    // still come after it, under its older generation.
    std::uint64_t told = opened->generation;
    std::uint64_t added = 0;
    bool current = false;
    while (added < 3 || !current) {
      window.handle(read_rows(1, 0, 10));
      for (;;) {
        auto e = co_await window.next();
        if (!e) co_return;
        if (const auto* changed = std::get_if<event::HistoryChanged>(&e->value)) {
          EXPECT_GT(changed->generation, told);
          EXPECT_FALSE(changed->rebuilt);
          EXPECT_FALSE(changed->gone);
          told = changed->generation;
          added += changed->added;
          continue;
        }
        const auto* rows = std::get_if<event::HistoryRows>(&e->value);
        if (rows == nullptr) continue;
        EXPECT_LE(rows->generation, told);
        current = rows->generation == told;
        if (current) EXPECT_EQ(rows->rows.size(), 5 + added);
        break;
      }
    }
    EXPECT_EQ(added, 3u);

    // Both finds are queued before the task takes the first: only the second is answered.
    const std::string head = first_line(git.git("rev-parse HEAD", "r"));
    window.handle(ClientCommand(command::FindHistory{1, 1, head.substr(0, 8)}));
    window.handle(ClientCommand(command::FindHistory{1, 2, "main"}));
    auto found = co_await window.wait<event::HistoryFound>();
    if (!found) co_return;
    EXPECT_EQ(found->request, 2u);
    EXPECT_EQ(found->found.size(), 1u);
    if (found->found.size() != 1u) co_return;
    EXPECT_EQ(found->found[0].id, head);
    EXPECT_EQ(found->found[0].row, 0u);
    // The find of request 1 never answers: a later read's rows come with nothing before them.
    window.handle(read_rows(1, 0, 1));
    auto next = co_await window.next();
    EXPECT_TRUE(next && std::holds_alternative<event::HistoryRows>(next->value));
    // Closed: no answer of the history any more; each request is told at once it is not open.
    window.handle(ClientCommand(command::CloseHistory{1}));
    for (ClientCommand after : {ClientCommand(command::FindHistory{1, 3, "main"}), read_rows(1, 0, 1)}) {
      const auto told = window.at_once(std::move(after));
      EXPECT_EQ(told.size(), 1u);
      const auto* gone = told.empty() ? nullptr : std::get_if<event::HistoryOpened>(&told[0].value);
      EXPECT_TRUE(gone && gone->history == 1u &&
                  gone->error == std::string(shared_server::kHistoryNotOpen));
    }
  });
}

// A repository of more refs than a history names: 10,050 branches at HEAD, then a commit reached
// only from the remote branch origin/topic and the tag zz-last, which the listing gives last. The
// refs past the named ones still lead the walk, a scope of one of them walks from it, and a find
// of its name finds its commit; the ref list counts every ref.
TEST_F(ServedHistories, RefsPastTheNamedOnesAreWalkedScopedAndFound) {
  const fs::path repo = committed("r", 2);
  const std::string head = first_line(git.git("rev-parse HEAD", "r"));
  const std::string last = first_line(git.sh("cd r && echo last | git commit-tree HEAD^{tree} -p HEAD~1"));
  constexpr std::size_t kBranches = git::refresh::kMaxRefs + 50;
  {
    std::ostringstream packed;
    packed << "# pack-refs with: peeled fully-peeled sorted \n";
    char name[32];
    for (std::size_t i = 0; i < kBranches; ++i) {
      std::snprintf(name, sizeof name, "b%07zu", i);
      packed << head << " refs/heads/" << name << "\n";
    }
    packed << last << " refs/remotes/origin/topic\n" << last << " refs/tags/zz-last\n";
    git.write("r/.git/packed-refs", packed.str());
  }
  const auto opened_as = [](ViewWindow& window, std::uint32_t id) {
    return window.wait<event::HistoryOpened>(
        [id](const event::HistoryOpened& o) { return o.history == id; });
  };
  run([&](ViewWindow& window) -> asio::awaitable<void> {
    // Scoped to one of the last refs: walked from its commit.
    std::uint32_t id = 0;
    for (const char* scope : {"refs/tags/zz-last", "refs/remotes/origin/topic"}) {
      SCOPED_TRACE(scope);
      window.handle(ClientCommand(command::OpenHistory{++id, repo.string(), std::nullopt, false,
                                                       {scope}}));
      auto opened = co_await opened_as(window, id);
      if (!opened) co_return;
      EXPECT_FALSE(opened->error) << opened->error.value_or("");
      window.handle(read_rows(id, 0, 10));
      auto rows = co_await window.wait<event::HistoryRows>(
          [id](const event::HistoryRows& r) { return r.history == id; });
      EXPECT_TRUE(rows && rows->rows.size() == 2u && rows->rows[0].id == last);
      EXPECT_TRUE(rows && rows->walked == 2u && rows->complete);
      window.handle(ClientCommand(command::CloseHistory{id}));
    }

    // The whole history: every commit, the one behind the last refs among them.
    window.handle(open_history(++id, repo));
    auto whole = co_await opened_as(window, id);
    if (!whole) co_return;
    EXPECT_FALSE(whole->error);
    window.handle(ClientCommand(command::FindHistory{id, 1, "zz-last"}));
    auto found = co_await window.wait<event::HistoryFound>();
    if (!found) co_return;
    EXPECT_TRUE(found->complete);
    EXPECT_EQ(found->walked, 3u);
    EXPECT_EQ(found->found.size(), 1u);
    EXPECT_TRUE(!found->found.empty() && found->found[0].id == last);
    // Every ref is listed or counted: the branches, main and the two last refs.
    window.handle(ClientCommand(command::ReadHistoryRefs{id}));
    auto names = co_await window.wait<event::HistoryRefs>();
    EXPECT_TRUE(names && names->refs.size() + names->more == kBranches + 3)
        << (names ? names->refs.size() + names->more : 0);
  });
}

// Windows each opening the histories of `kEach` repositories under a scope of their own, so no
// two windows share an index. Every open is answered at once, opened or refused.
struct CrowdedHistories : ServedHistories {
  static constexpr std::uint32_t kEach = shared_server::kMaxHistories;
  // The longest an open may wait for its answer: far past a loaded machine's (an open reads the
  // refs and walks the first commits in a worker, some 5 to 7 s in the sanitizer build beside
  // other suites on busy processors), far short of never: an open that waited for room, which
  // nothing here makes unless a window closes, would wait out any bound.
  static constexpr auto kAnswered = 20s;
  std::vector<fs::path> repos;

  void make_repositories(std::uint32_t windows) {
    for (std::uint32_t r = 0; r < kEach; ++r) {
      repos.push_back(committed("r" + std::to_string(r), 1));
      std::string branches;
      for (std::uint32_t w = 0; w < windows; ++w) {
        branches += "git branch w" + std::to_string(w) + " && ";
      }
      git.sh("cd " + repos.back().string() + " && " + branches + "true");
    }
  }

  ClientCommand open_scoped(std::uint32_t id, std::uint32_t repo, std::uint32_t window) {
    return ClientCommand(command::OpenHistory{id, repos[repo].string(), std::nullopt, false,
                                              {"refs/heads/w" + std::to_string(window)}});
  }

  // The windows' views, made on the test's loop; every keeping task ends with the body.
  void crowd(std::uint32_t count,
             std::function<asio::awaitable<void>(std::vector<std::unique_ptr<ViewWindow>>&)> body) {
    await([&]() -> asio::awaitable<bool> {
      {
        const auto executor = co_await asio::this_coro::executor;
        std::vector<std::unique_ptr<ViewWindow>> windows;
        for (std::uint32_t w = 0; w < count; ++w) {
          shared_server::ViewServices services;
          services.histories = shared_server::histories(executor, blocking.get_executor());
          windows.push_back(std::make_unique<ViewWindow>(
              shared_server::host_without_terminals("/tmp"), std::move(services)));
        }
        co_await body(windows);
      }
      git::history::stop_keeping();
      co_return true;
    }());
  }

  // The answer to history `id` of `window`, which must come within kAnswered: opened (true), or
  // refused because the host's histories are full (false); none on any other answer.
  static asio::awaitable<std::optional<bool>> answered(ViewWindow& window, std::uint32_t id) {
    const auto asked = std::chrono::steady_clock::now();
    auto opened = co_await window.wait<event::HistoryOpened>(
        [id](const event::HistoryOpened& o) { return o.history == id; });
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, kAnswered) << "history " << id;
    EXPECT_TRUE(opened) << "history " << id << " never answered";
    if (!opened) co_return std::nullopt;
    if (!opened->error) co_return true;
    EXPECT_EQ(opened->error.value_or("(none)"), std::string(git::index::kTooMany)) << id;
    EXPECT_TRUE(opened->complete) << id;
    if (opened->error != std::string(git::index::kTooMany)) co_return std::nullopt;
    co_return false;
  }

  // Opens a history of each repository in `window` (numbered 1 to kEach), scoped to the window,
  // and gives the answers in order.
  asio::awaitable<std::vector<std::optional<bool>>> open_each(ViewWindow& window,
                                                              std::uint32_t scope) {
    for (std::uint32_t h = 1; h <= kEach; ++h) window.handle(open_scoped(h, h - 1, scope));
    std::vector<std::optional<bool>> out;
    for (std::uint32_t h = 1; h <= kEach; ++h) out.push_back(co_await answered(window, h));
    co_return out;
  }
};

// Eight windows fill the host's histories (32 indexes). A ninth window is served its share and
// refused past it at once; once a window closes its histories, the ninth opens one more; a
// tenth, holding none, is served too, and refused at once past its share.
TEST_F(CrowdedHistories, ANewcomerPastItsShareIsRefusedAtOnceAndServedOnceRoomIsMade) {
  constexpr std::uint32_t kFull = git::index::kMaxIndexes / kEach;
  make_repositories(kFull + 2);
  crowd(kFull + 2, [&](auto& windows) -> asio::awaitable<void> {
    for (std::uint32_t w = 0; w < kFull; ++w) {
      for (const auto& opened : co_await open_each(*windows[w], w)) {
        EXPECT_EQ(opened, std::optional<bool>(true)) << "window " << w;
      }
    }
    EXPECT_EQ(git::index::registered(), git::index::kMaxIndexes);
    // Nine windows share the 32 places: 3 each; the ninth's fourth is refused.
    const std::uint32_t share = git::index::kMaxIndexes / (kFull + 1);
    ViewWindow& ninth = *windows[kFull];
    const auto answers = co_await open_each(ninth, kFull);
    for (std::uint32_t h = 0; h < kEach; ++h) {
      EXPECT_EQ(answers[h], std::optional<bool>(h < share)) << "the ninth window's " << h + 1;
    }
    // The first window closes its four; their indexes are let go for the ninth's fourth as soon
    // as their tasks have ended (the close itself does not wait for them).
    for (std::uint32_t h = 1; h <= kEach; ++h) windows[0]->handle(ClientCommand(command::CloseHistory{h}));
    std::optional<bool> reopened;
    const auto closed = std::chrono::steady_clock::now();
    while (reopened != std::optional<bool>(true) &&
           std::chrono::steady_clock::now() - closed < kAnswered) {
      ninth.handle(open_scoped(kEach, kEach - 1, kFull));
      reopened = co_await answered(ninth, kEach);
      if (!reopened) co_return;
    }
    EXPECT_EQ(reopened, std::optional<bool>(true));
    // A tenth window holding nothing is served, and answered at once past its share.
    const auto tenth = co_await open_each(*windows[kFull + 1], kFull + 1);
    EXPECT_EQ(tenth[0], std::optional<bool>(true));
    for (const auto& answer : tenth) EXPECT_TRUE(answer.has_value());
  });
}

// 32 windows, each opening the histories of the same four repositories under a scope of its own
// (128 indexes asked for, four times the host's): every open is answered at once, each window
// is served at least one, and the registry stays within its bound.
TEST_F(CrowdedHistories, ThirtyTwoWindowsOfFourRepositoriesAreEachAnsweredAtOnce) {
  constexpr std::uint32_t kWindows = 32;
  make_repositories(kWindows);
  crowd(kWindows, [&](auto& windows) -> asio::awaitable<void> {
    std::uint32_t opened = 0, refused = 0;
    for (std::uint32_t w = 0; w < kWindows; ++w) {
      const auto answers = co_await open_each(*windows[w], w);
      EXPECT_EQ(answers[0], std::optional<bool>(true)) << "window " << w;
      for (const auto& answer : answers) {
        if (!answer) co_return;
        ++(*answer ? opened : refused);
      }
    }
    EXPECT_EQ(opened + refused, kWindows * kEach);
    EXPECT_GE(opened, git::index::kMaxIndexes);
    // Past the 32 places, each window holds no more than its share did when it was served.
    EXPECT_EQ(git::index::registered(), opened);
    EXPECT_LE(opened, git::index::kMostIndexes);
    std::cout << "answered " << opened + refused << " of " << kWindows * kEach << " (opened "
              << opened << ", refused " << refused << ")\n";
  });
}

// More windows than the registry's bound, each opening one history of its own: each is answered
// at once, every window is served while the registry holds fewer than its bound, and the ones
// after are refused, so no number of windows makes it hold more.
TEST_F(CrowdedHistories, AnyNumberOfWindowsHoldNoMoreIndexesThanTheBound) {
  constexpr std::uint32_t kWindows = git::index::kMostIndexes + 16;
  make_repositories(kWindows);
  crowd(kWindows, [&](auto& windows) -> asio::awaitable<void> {
    std::uint32_t opened = 0;
    for (std::uint32_t w = 0; w < kWindows; ++w) {
      windows[w]->handle(open_scoped(1, 0, w));
      const std::optional<bool> answer = co_await answered(*windows[w], 1);
      if (!answer) co_return;
      EXPECT_EQ(*answer, w < git::index::kMostIndexes) << "window " << w;
      opened += *answer ? 1 : 0;
    }
    EXPECT_EQ(opened, git::index::kMostIndexes);
    EXPECT_EQ(git::index::registered(), git::index::kMostIndexes);
  });
}

// A window that keeps finding and asking for ref lists faster than its history answers (nothing
// here yields to the history's task): a find or ref list like one already waiting takes no second
// place, so rows fill the rest of the bound and nothing is refused; the newest find and one ref
// list are answered, and every page asked.
TEST_F(ServedHistories, RepeatedFindsAndRefListsShareOnePlaceInTheBound) {
  const fs::path repo = committed("r", 3);
  run([&](ViewWindow& window) -> asio::awaitable<void> {
    window.handle(open_history(1, repo));
    if (!co_await window.wait<event::HistoryOpened>()) co_return;
    constexpr std::uint32_t kFinds = 200;
    constexpr std::size_t kPages = shared_server::kHistoryRequests - 2;
    std::vector<ServerEvent> refused;
    for (std::uint32_t k = 1; k <= kFinds; ++k) {
      for (auto& e : window.at_once(ClientCommand(command::FindHistory{1, k, "main"}))) {
        refused.push_back(std::move(e));
      }
      for (auto& e : window.at_once(ClientCommand(command::ReadHistoryRefs{1}))) {
        refused.push_back(std::move(e));
      }
      if (k <= kPages) {
        for (auto& e : window.at_once(read_rows(1, 0, 1))) refused.push_back(std::move(e));
      }
    }
    EXPECT_TRUE(refused.empty());
    EXPECT_EQ(window.views.histories(), 1u);

    std::size_t rows = 0, refs = 0, found = 0;
    while (rows < kPages || found == 0) {
      auto e = co_await window.next();
      if (!e) co_return;
      rows += std::holds_alternative<event::HistoryRows>(e->value);
      refs += std::holds_alternative<event::HistoryRefs>(e->value);
      if (const auto* hits = std::get_if<event::HistoryFound>(&e->value)) {
        ++found;
        EXPECT_EQ(hits->request, kFinds);
        EXPECT_EQ(hits->found.size(), 1u);
      }
    }
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(refs, 1u);
    // Taken off the queue, a ref list is asked again by the next one.
    window.handle(ClientCommand(command::ReadHistoryRefs{1}));
    EXPECT_TRUE(co_await window.wait<event::HistoryRefs>());
  });
}

// Rows fill a history's bound; whatever comes next and needs a place is refused. A history's
// answers carry no error, so the history closes and tells the window, at once, and only that
// history: it opens again under the same number.
TEST_F(ServedHistories, AHistoryWhoseBoundIsFullClosesAndSaysSo) {
  const fs::path repo = committed("r", 3);
  run([&](ViewWindow& window) -> asio::awaitable<void> {
    struct Case {
      const char* name;
      ClientCommand past;
    };
    const std::vector<Case> cases = {
        {"a page", read_rows(1, 0, 1)},
        {"a find", ClientCommand(command::FindHistory{1, 9, "main"})},
        {"a ref list", ClientCommand(command::ReadHistoryRefs{1})},
    };
    window.handle(open_history(2, repo));
    if (!co_await window.wait<event::HistoryOpened>(
            [](const event::HistoryOpened& o) { return o.history == 2; })) {
      co_return;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      window.handle(open_history(1, repo));
      auto opened = co_await window.wait<event::HistoryOpened>(
          [](const event::HistoryOpened& o) { return o.history == 1; });
      if (!opened) co_return;
      EXPECT_FALSE(opened->error) << *opened->error;
      for (std::size_t k = 0; k < shared_server::kHistoryRequests; ++k) {
        EXPECT_TRUE(window.at_once(read_rows(1, 0, 1)).empty()) << k;
      }
      auto answers = window.at_once(c.past);
      EXPECT_EQ(answers.size(), 1u);
      const auto* closed =
          answers.empty() ? nullptr : std::get_if<event::HistoryOpened>(&answers[0].value);
      EXPECT_NE(closed, nullptr);
      if (closed == nullptr) co_return;
      EXPECT_EQ(closed->history, 1u);
      EXPECT_TRUE(closed->complete);
      EXPECT_EQ(closed->error, std::string(shared_server::kHistoryBusy));
      EXPECT_EQ(window.views.histories(), 1u); // the other one
      // Closed: what it had taken is not answered, and what comes now is told it is not open.
      const auto after = window.at_once(read_rows(1, 0, 1));
      EXPECT_EQ(after.size(), 1u);
      const auto* gone = after.empty() ? nullptr : std::get_if<event::HistoryOpened>(&after[0].value);
      EXPECT_TRUE(gone && gone->history == 1u &&
                  gone->error == std::string(shared_server::kHistoryNotOpen));
      window.handle(read_rows(2, 0, 1));
      auto next = co_await window.next();
      const auto* rows = next ? std::get_if<event::HistoryRows>(&next->value) : nullptr;
      EXPECT_TRUE(rows && rows->history == 2u);
    }
  });
}

TEST_F(ServedHistories, SingleCommitsAreReadWithTheirRefusals) {
  const fs::path repo = committed("r", 1);
  git.write("r/a.txt", "a\n");
  git.git("add a.txt", "r");
  git.git("commit -q -m second -m body", "r");
  const std::string head = first_line(git.git("rev-parse HEAD", "r"));
  const std::string parent = first_line(git.git("rev-parse HEAD~1", "r"));
  const std::string tree = first_line(git.git("rev-parse HEAD^{tree}", "r"));
  run([&](ViewWindow& window) -> asio::awaitable<void> {
    struct Case {
      const char* name;
      std::string folder, commit, error_start;
    };
    const std::vector<Case> cases = {
        {"a commit", repo.string(), head, ""},
        {"a tree", repo.string(), tree, std::string(git::kNotInRepository) + ": "},
        {"no object", repo.string(), std::string(40, 'a'), std::string(git::kNotInRepository) + ": "},
        {"a folder in no repository", git.folder().string(), head, "open the repository at"},
    };
    std::uint32_t request = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      window.handle(ClientCommand(command::ReadCommit{++request, c.folder, c.commit}));
      auto answer = co_await window.wait<event::Commit>(
          [request](const event::Commit& e) { return e.request == request; });
      if (!answer) co_return;
      if (c.error_start.empty()) {
        EXPECT_TRUE(answer->detail);
        if (!answer->detail) co_return;
        EXPECT_FALSE(answer->error);
        EXPECT_EQ(answer->detail->id, head);
        EXPECT_EQ(answer->detail->parents, std::vector<std::string>{parent});
        EXPECT_EQ(answer->detail->message.rfind("second\n\nbody", 0), 0u);
      } else {
        EXPECT_FALSE(answer->detail);
        EXPECT_TRUE(answer->error);
        if (!answer->error) co_return;
        EXPECT_EQ(answer->error->rfind(c.error_start, 0), 0u) << *answer->error;
      }
    }
  });
}

TEST_F(ServedHistories, WorkInProgressIsCountedThenFollowedThroughALiveList) {
  const fs::path repo = committed("r", 3);
  git.write("r/a.txt", "one\n");
  git.git("add a.txt", "r");
  git.git("commit -q -m a", "r");
  git.git("worktree add -q -b side ../lane HEAD~1", "r");
  const fs::path lane = fs::canonical(git.folder() / "lane");
  git.write("r/a.txt", "one\ntwo\n"); // one file changed before the history opens
  run([&](ViewWindow& window) -> asio::awaitable<void> {
    window.handle(open_history(1, repo, true));
    auto opened = co_await window.wait<event::HistoryOpened>();
    if (!opened) co_return;
    EXPECT_EQ(opened->checkout, repo.string());
    // The first counts follow at once, or later when the first count took longer than a second.
    std::optional<event::HistoryWip> counts;
    while (!counts || counts->worktrees.empty()) {
      counts = co_await window.wait<event::HistoryWip>();
      if (!counts) co_return;
    }
    EXPECT_EQ(counts->worktrees.size(), 1u);
    if (counts->worktrees.size() != 1u) co_return;
    EXPECT_EQ(counts->worktrees[0].worktree, repo.string());
    EXPECT_EQ(counts->worktrees[0].changes.files, 1u);
    EXPECT_EQ(counts->worktrees[0].changes.added, 1u);
    window.handle(read_rows(1, 0, 2));
    auto rows = co_await window.wait<event::HistoryRows>();
    if (!rows) co_return;
    EXPECT_EQ(rows->rows.size(), 2u);
    if (rows->rows.size() != 2u) co_return;
    EXPECT_TRUE(rows->rows[0].wip);
    if (!rows->rows[0].wip) co_return;
    EXPECT_EQ(rows->rows[0].wip->worktree, repo.string());
    EXPECT_FALSE(rows->rows[1].wip);

    // A worktree diff of the lane keeps a live list of it; the tracking joins that list and
    // stays on it after the diff closes.
    window.handle(ClientCommand(command::OpenWorktreeDiff{7, lane.string(), std::nullopt}));
    auto listed = co_await window.wait<event::WorktreeFiles>();
    if (!listed) co_return;
    git.write("lane/b.txt", "new\n");
    for (;;) {
      auto more = co_await window.wait<event::HistoryWip>();
      if (!more) co_return;
      if (more->worktrees.size() < 2) continue;
      std::vector<std::string> folders;
      for (const auto& w : more->worktrees) folders.push_back(w.worktree);
      std::sort(folders.begin(), folders.end());
      std::vector<std::string> wanted{lane.string(), repo.string()};
      std::sort(wanted.begin(), wanted.end());
      EXPECT_EQ(folders, wanted);
      break;
    }
    const auto root = repository::live::find(lane);
    EXPECT_TRUE(root);
    if (!root) co_return;
    const bool both = co_await viewed_by(*root, 2); // the diff and the tracking
    EXPECT_TRUE(both);
    window.handle(ClientCommand(command::CloseWorktreeDiff{7}));
    const bool tracking = co_await viewed_by(*root, 1);
    EXPECT_TRUE(tracking);

    // Rows never come with a generation newer than the last one told, and at the told one they
    // start with as many work-in-progress rows as told.
    window.handle(read_rows(1, 0, 3));
    std::uint64_t told = opened->generation;
    std::uint32_t told_wip = opened->wip;
    for (;;) {
      auto e = co_await window.next();
      if (!e) co_return;
      if (const auto* changed = std::get_if<event::HistoryChanged>(&e->value)) {
        told = std::max(told, changed->generation);
        told_wip = changed->wip;
        continue;
      }
      const auto* page = std::get_if<event::HistoryRows>(&e->value);
      if (page == nullptr) continue;
      EXPECT_LE(page->generation, told);
      EXPECT_EQ(page->rows.size(), 3u);
      if (page->rows.size() != 3u) co_return;
      if (page->generation == told) {
        const auto wip_rows = std::count_if(page->rows.begin(), page->rows.end(),
                                            [](const auto& row) { return row.wip.has_value(); });
        EXPECT_EQ(wip_rows, std::min<std::uint32_t>(told_wip, 3));
        EXPECT_TRUE(page->rows[0].wip);
      }
      break;
    }
    window.handle(ClientCommand(command::CloseHistory{1}));
  });
}

// Through the daemon over QUIC: a history with work in progress on a checked-out worktree of 5000
// commits, the last page, a new commit told before newer rows, two quick finds, a tree read as a
// commit and the fifth history.
TEST(ServiceHistories, TheDaemonServesHistoriesOverTheCommandStream) {
  host_test::GitFixture git;
  git.git("init -q -b main r");
  git.write("stream", host_test::history_stream(1, 5000));
  git.sh("cd r && git fast-import --quiet < ../stream && git checkout -q b0");
  git.write("r/wip.txt", "one\n");
  const fs::path repo = fs::canonical(git.folder() / "r");
  const std::string head = first_line(git.git("rev-parse HEAD", "r"));
  const std::string tree = first_line(git.git("rev-parse HEAD^{tree}", "r"));
  TempFolder home;
  run_service_test([&]() -> asio::awaitable<void> {
    // A body that ends early leaves the service unstopped: its keeping ends here.
    struct StopKeeping {
      ~StopKeeping() { git::history::stop_keeping(); }
    } stop_keeping;
    {
      ServiceOptions options{.host = manager_host(home)};
      auto rig = co_await ServiceRig::start(std::move(options));
      auto client = co_await connect_client(*rig);
      EXPECT_TRUE(client.ok());
      if (!client) co_return;
      Channel& commands = client->commands;
      const std::size_t registered = git::index::registered();
      {
        const ClientCommand sending = open_history(1, repo, true);
        EXPECT_TRUE(co_await commands.send(sending));
      }
      auto opened = co_await next_event_of<event::HistoryOpened>(commands);
      EXPECT_TRUE(opened.ok());
      if (!opened) co_return;
      // Opened with its first 4096 commits walked (none yet on a machine too busy to walk them
      // within the bound) below the work-in-progress row.
      EXPECT_TRUE(opened->walked == opened->wip + git::index::kChunk ||
                  opened->walked == opened->wip)
          << opened->walked;
      EXPECT_FALSE(opened->complete);
      EXPECT_EQ(opened->branch, "b0");
      EXPECT_EQ(opened->head, head);
      EXPECT_EQ(opened->checkout, repo.string());
      EXPECT_TRUE(opened->forges.empty());
      core::Result<event::HistoryWip> counts = core::Error("none yet");
      while (!counts.ok() || counts->worktrees.empty()) {
        counts = co_await next_event_of<event::HistoryWip>(commands);
        if (!counts) co_return;
      }
      EXPECT_EQ(counts->worktrees.size(), 1u);
      if (counts->worktrees.size() != 1u) co_return;
      EXPECT_EQ(counts->worktrees[0].changes.files, 1u);

      {

        const ClientCommand sending = read_rows(1, 0, 200, {}, true);

        EXPECT_TRUE(co_await commands.send(sending));

      }
      auto last = co_await next_event_of<event::HistoryRows>(commands);
      EXPECT_TRUE(last.ok());
      if (!last) co_return;
      EXPECT_TRUE(last->complete);
      EXPECT_EQ(last->walked, 5001u); // with the work-in-progress row
      EXPECT_EQ(last->from, 4801u);
      EXPECT_EQ(last->rows.size(), 200u);

      git.git("commit -q --allow-empty -m newest", "r");
      std::optional<std::uint64_t> told;
      bool newest = false;
      while (!newest) {
        {
          const ClientCommand sending = read_rows(1, 0, 2);
          EXPECT_TRUE(co_await commands.send(sending));
        }
        for (;;) {
          auto e = co_await commands.next();
          EXPECT_TRUE(e.ok());
          if (!e) co_return;
          if (const auto* changed = std::get_if<event::HistoryChanged>(&e->value)) {
            if (changed->added > 0) told = changed->generation;
            continue;
          }
          if (const auto* rows = std::get_if<event::HistoryRows>(&e->value)) {
            // A page laid out before the change may come after it, under its older generation.
            if (told) EXPECT_LE(rows->generation, *told);
            if (told && rows->generation == *told) {
              EXPECT_EQ(rows->rows[1].summary, "newest");
              newest = true;
            }
            break;
          }
        }
      }

      {

        const ClientCommand sending = ClientCommand(command::FindHistory{1, 1, "b1"});

        EXPECT_TRUE(co_await commands.send(sending));

      }
      {
        const ClientCommand sending = ClientCommand(command::FindHistory{1, 2, head.substr(0, 7)});
        EXPECT_TRUE(co_await commands.send(sending));
      }
      // Over the network the first find may be taken up before the second arrives; once the
      // second is in, the first is never answered after it.
      for (;;) {
        auto found = co_await next_event_of<event::HistoryFound>(commands);
        EXPECT_TRUE(found.ok());
        if (!found) co_return;
        if (found->request == 1) continue;
        EXPECT_EQ(found->request, 2u);
        EXPECT_EQ(found->found.size(), 1u);
        break;
      }

      {

        const ClientCommand sending = ClientCommand(command::ReadCommit{9, repo.string(), tree});

        EXPECT_TRUE(co_await commands.send(sending));

      }
      auto commit = co_await next_event_of<event::Commit>(commands);
      EXPECT_TRUE(commit.ok() && commit->error &&
                  commit->error->rfind(std::string(git::kNotInRepository) + ": ", 0) == 0);

      for (std::uint32_t id = 2; id <= 4; ++id) {
        {
          const ClientCommand sending = open_history(id, repo);
          EXPECT_TRUE(co_await commands.send(sending));
        }
      }
      {
        const ClientCommand sending = open_history(5, repo);
        EXPECT_TRUE(co_await commands.send(sending));
      }
      for (;;) {
        auto refused = co_await next_event_of<event::HistoryOpened>(commands);
        EXPECT_TRUE(refused.ok());
        if (!refused) co_return;
        if (refused->history != 5) continue;
        EXPECT_EQ(refused->error, std::string(shared_server::kTooManyHistories));
        break;
      }
      // The histories close and the service stops as the daemon's does: their index is kept no
      // longer, without waiting out its minute, and nothing of it still uses the blocking pool.
      for (std::uint32_t id = 1; id <= 4; ++id) {
        const ClientCommand close(command::CloseHistory{id});
        EXPECT_TRUE(co_await commands.send(close));
      }
      const core::Status stopped = co_await rig->shutdown();
      EXPECT_TRUE(stopped.ok());
      EXPECT_EQ(git::index::registered(), registered);
    }
  });
}

// Through the daemon over QUIC, a history opened with work in progress on a worktree whose HEAD is
// also merged into main: the work-in-progress row hangs from HEAD by a dashed edge that the merge
// does not join, and a find numbers its hits as this view's rows, under its generation, walked
// count and width.
TEST(ServiceHistories, WorkInProgressHangsByADashedEdgeAndFindsCountItsRows) {
  host_test::GitFixture git;
  git.git("init -q -b main r");
  git.git("commit -q --allow-empty -m base", "r");
  git.git("checkout -q -b feature", "r");
  git.git("commit -q --allow-empty -m feature", "r");
  git.git("checkout -q main", "r");
  git.git("commit -q --allow-empty -m side", "r");
  git.git("merge -q --no-ff -m merge feature", "r");
  git.git("checkout -q feature", "r");
  git.write("r/wip.txt", "one\n");
  const fs::path repo = fs::canonical(git.folder() / "r");
  const std::string head = first_line(git.git("rev-parse HEAD", "r"));
  const std::string merge = first_line(git.git("rev-parse main", "r"));
  TempFolder home;
  run_service_test([&]() -> asio::awaitable<void> {
    struct StopKeeping {
      ~StopKeeping() { git::history::stop_keeping(); }
    } stop_keeping;
    ServiceOptions options{.host = manager_host(home)};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    Channel& commands = client->commands;
    {
      const ClientCommand sending = open_history(1, repo, true);
      EXPECT_TRUE(co_await commands.send(sending));
    }
    // Once the counts name the worktree, its row stands above the commits.
    core::Result<event::HistoryWip> counts = core::Error("none yet");
    while (!counts.ok() || counts->worktrees.empty()) {
      counts = co_await next_event_of<event::HistoryWip>(commands);
      if (!counts) co_return;
    }
    {
      const ClientCommand sending = read_rows(1, 0, 10);
      EXPECT_TRUE(co_await commands.send(sending));
    }
    auto page = co_await next_event_of<event::HistoryRows>(commands);
    EXPECT_TRUE(page.ok());
    if (!page) co_return;
    EXPECT_EQ(page->walked, 5u); // the work-in-progress row and four commits
    EXPECT_EQ(page->rows.size(), 5u);
    if (page->rows.size() != 5u || !page->rows[0].wip) {
      ADD_FAILURE() << "no work-in-progress row on top";
      co_return;
    }
    std::size_t at_merge = 0, at_head = 0;
    for (std::size_t i = 1; i < page->rows.size(); ++i) {
      if (page->rows[i].id == merge) at_merge = i;
      if (page->rows[i].id == head) at_head = i;
    }
    EXPECT_EQ(at_merge, 1u);
    EXPECT_GT(at_head, 1u);
    if (at_merge != 1u || at_head <= 1u) co_return;
    const auto& wip_row = page->rows[0];
    const auto& merge_row = page->rows[at_merge];
    const auto& head_row = page->rows[at_head];
    EXPECT_EQ(wip_row.outs, std::vector<std::uint16_t>{wip_row.lane});
    // The merge's second parent is HEAD, yet it takes a lane of its own beside the dashed one.
    EXPECT_EQ(merge_row.outs.size(), 2u);
    EXPECT_EQ(std::count(merge_row.outs.begin(), merge_row.outs.end(), wip_row.lane), 0);
    EXPECT_EQ(merge_row.dashed, std::vector<std::uint16_t>{wip_row.lane});
    // HEAD's row takes both edges in, the one from the work in progress drawn dashed.
    EXPECT_EQ(head_row.ins.size(), 2u);
    EXPECT_EQ(head_row.dashed, std::vector<std::uint16_t>{wip_row.lane});
    EXPECT_EQ(page->width, 3u);

    {
      const ClientCommand sending = ClientCommand(command::FindHistory{1, 1, head.substr(0, 8)});
      EXPECT_TRUE(co_await commands.send(sending));
    }
    auto found = co_await next_event_of<event::HistoryFound>(commands);
    EXPECT_TRUE(found.ok());
    if (!found) co_return;
    EXPECT_EQ(found->found.size(), 1u);
    if (found->found.size() == 1u) {
      EXPECT_EQ(found->found[0].row, at_head);
      EXPECT_EQ(found->found[0].id, head);
    }
    EXPECT_EQ(found->generation, page->generation);
    EXPECT_EQ(found->walked, page->walked);
    EXPECT_EQ(found->width, page->width);
    EXPECT_TRUE(found->complete);
    // An empty find answers the same view's standing.
    {
      const ClientCommand sending = ClientCommand(command::FindHistory{1, 2, " "});
      EXPECT_TRUE(co_await commands.send(sending));
    }
    auto blank = co_await next_event_of<event::HistoryFound>(commands);
    EXPECT_TRUE(blank.ok());
    if (!blank) co_return;
    EXPECT_TRUE(blank->found.empty());
    EXPECT_EQ(blank->generation, page->generation);
    EXPECT_EQ(blank->walked, page->walked);
    EXPECT_EQ(blank->width, page->width);

    const ClientCommand close(command::CloseHistory{1});
    EXPECT_TRUE(co_await commands.send(close));
    const core::Status stopped = co_await rig->shutdown();
    EXPECT_TRUE(stopped.ok());
  });
}

// A repository "r" of 300 imported commits (nothing checked out).
fs::path small_history(host_test::GitFixture& git) {
  git.git("init -q -b main r");
  git.write("stream", host_test::history_stream(1, 300));
  git.sh("cd r && git fast-import --quiet < ../stream");
  return fs::canonical(git.folder() / "r");
}

// The stop of a host's view tasks while a history readies: the job under way is waited for, and
// nothing more is posted after it (a history left walking on would post into a pool let go).
TEST(ViewTasks, EndingThemWaitsForAReadyingHistorysJobAndPostsNothingAfter) {
  host_test::GitFixture git;
  const fs::path repo = small_history(git);
  asio::thread_pool events{1};
  host_test::HeldJobs held;
  // The window lives on the loop, as a connection's would.
  std::optional<shared_server::ConnectionViews> views;
  const auto on_loop = [&events](std::function<void()> step) {
    std::promise<void> done;
    asio::post(events, [&] {
      step();
      done.set_value();
    });
    done.get_future().wait();
  };
  on_loop([&] {
    shared_server::ViewServices services;
    services.histories = shared_server::histories(events.get_executor(), held.executor());
    views.emplace(shared_server::host_without_terminals("/tmp"), std::move(services));
    EXPECT_FALSE(views->handle(open_history(1, repo)));
    EXPECT_FALSE(views->handle(read_rows(1, 0, 10)));
  });
  // The repository is found and its refs and first commits read by repository jobs awaited on
  // the loop (in this process here); the open's first walk posts the first chunk's layout, the
  // new index's keeping its refs watch; neither runs yet.
  ASSERT_TRUE(held.wait_posted(2));

  // As the host stops: the window goes, then its view tasks end, then the indexes' keeping.
  on_loop([&] { views.reset(); });
  const std::size_t under_way = held.posted();
  shared_server::end_view_tasks();
  git::history::stop_keeping();
  auto ended = asio::co_spawn(
      events,
      []() -> asio::awaitable<void> {
        co_await shared_server::view_tasks_ended();
        co_await git::history::keeping_ended();
      },
      asio::use_future);
  // The tasks wait for the work they posted: the pool must not be let go yet.
  EXPECT_NE(ended.wait_for(0s), std::future_status::ready);
  while (held.waiting() > 0) held.run_next();
  ASSERT_EQ(ended.wait_for(HeldJobs::kHang), std::future_status::ready) << held.posted();
  EXPECT_EQ(held.posted(), under_way) << "work was posted after the stop";
  EXPECT_EQ(shared_server::view_tasks_running(), 0u);
  events.join();
}

// A history still opening when the service stops, its first blocking job held up behind a busy
// pool: the stop waits for the history's task, which reads nothing more once that job returns,
// so no work reaches the pool after the stop (a task left running used to post its next job
// into the freed pool).
TEST(ServiceHistories, AStopWaitsForAHistoryStillOpeningAndItReadsNoMore) {
  host_test::GitFixture git;
  const fs::path repo = small_history(git);
  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    constexpr int kRigThreads = 2;
    PoolGate gate(rig->blocking(), kRigThreads);
    EXPECT_TRUE(co_await comes_true([&] { return gate.all_parked(kRigThreads); }));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    const std::size_t registered = git::index::registered();
    {
      const ClientCommand sending = open_history(1, repo);
      EXPECT_TRUE(co_await client->commands.send(sending));
    }
    EXPECT_TRUE(co_await comes_true([] { return shared_server::view_tasks_running() == 1; }));

    // The stop runs beside the test, which opens the pool once the stop has ended the views.
    auto probe = std::make_optional(shared_server::join_view_tasks());
    const auto executor = co_await asio::this_coro::executor;
    std::optional<bool> stopped;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto stopping = rig->shutdown();
          const core::Status status = co_await std::move(stopping);
          stopped = status.ok();
        },
        asio::detached);
    auto ended = probe->ended();
    EXPECT_TRUE(co_await std::move(ended));
    probe.reset();
    gate.open();
    EXPECT_TRUE(co_await comes_true([&] { return stopped.has_value(); }));
    EXPECT_TRUE(stopped.value_or(false));
    EXPECT_EQ(shared_server::view_tasks_running(), 0u);
    EXPECT_EQ(git::index::registered(), registered) << "the history read on after the stop";
  });
}

} // namespace
} // namespace terminal_host::test
