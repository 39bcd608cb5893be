// Repositories that crash, hang or stall the git library, read with the library's work in
// repository workers started from the built server program: each costs one answer, an error
// saying the repository could not be read, while the host, its terminal's shell and the other
// windows go on; one whose pack is damaged is answered with the library's error, never as every
// file added; the workers' answers equal the same work done in the host's own thread; a
// stopping host kills a busy worker at once. A repository that turns hostile while a window reads
// it costs each of its reads (a commit, a commit diff's listing and texts, a worktree's texts, a
// file's base texts) one answer too. The busy workers hold no more memory together than their
// budget, and a read at the slow pace of its file system keeps its place.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "apps/server/terminal_host/git/commit_detail.h"
#include "apps/server/terminal_host/repository/live/live.h"
#include "apps/server/terminal_host/repository/texts.h"
#include "apps/server/terminal_host/repository/watch/walk.h"
#include "apps/server/terminal_host/repository/worker/pool.h"
#include "apps/server/terminal_host/repository/worker/progress.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "apps/server/terminal_host/worktrees/diff.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/damaged_repository.h"
#include "apps/server/tests/support/failing_allocations.h"
#include "apps/server/tests/support/fake_tools.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/holding_worker.h"
#include "apps/server/tests/support/manager_host.h"
#include "apps/server/tests/support/native_service.h"
#include "apps/server/tests/support/server_process.h"
#include "apps/server/tests/support/stuck_repository.h"
#include "apps/server/tests/support/watch_helpers.h"
#include "core/commands/diff_commands.h"
#include "core/text/base64.h"
#include "core/commands/files_commands.h"
#include "core/commands/history_commands.h"
#include "core/commands/session_commands.h"
#include "core/commands/worktree_commands.h"
#include "core/events/files_events.h"
#include "core/events/history_events.h"
#include "core/events/worktree_events.h"

namespace terminal_host::test {
namespace repository_workers_test {

namespace command = core::shared::command;
namespace event = core::shared::event;
namespace fs = std::filesystem;
namespace worker = repository::worker;

// Short, so a stuck repository is given up quickly; never a bound on how fast a healthy
// repository must be read (its answer comes in milliseconds).
constexpr std::chrono::milliseconds kDeadline{2000};

// A repository of one commit with an uncommitted change, then `plant` run in its folder.
fs::path make_repository(host_test::GitFixture &git, const std::string &name,
                         const std::function<void(const fs::path &)> &plant = {}) {
  git.git("init -q -b main " + name);
  git.write(name + "/a.txt", "a\n");
  git.write(name + "/sub/b.txt", "b\n");
  git.git("add -A", name);
  git.git("commit -qm first", name);
  git.write(name + "/a.txt", "a\nmore\n");
  const fs::path folder = fs::canonical(git.folder() / name);
  if (plant) plant(folder);
  return folder;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i)
    out += piece;
  return out;
}

struct Hostile {
  const char *name;
  bool unreadable; // the library waits for ever on it: the answer must be the workers' error
  std::function<void(host_test::GitFixture &, const fs::path &)> plant;
  // Otherwise how the library's error starts when the worktree cannot be read (none: it can).
  const char *damaged = nullptr;
};

// How the error of each answer about `hostile` starts, if it must be one.
const char *error_start(const Hostile &hostile) {
  return hostile.unreadable ? worker::kUnreadable : hostile.damaged;
}

const std::vector<Hostile> &hostile_repositories() {
  static const std::vector<Hostile> cases{
      {"ignore-one-long-star-slash-line", false,
       [](host_test::GitFixture &, const fs::path &at) {
         append(at / ".gitignore", repeated("**/", 100000) + "\n");
       }},
      {"ignore-ten-megabyte-line", false,
       [](host_test::GitFixture &, const fs::path &at) {
         append(at / ".gitignore", repeated("*a", 5 * 1024 * 1024) + "*b\n");
       }},
      {"ignore-ten-thousand-lines", false,
       [](host_test::GitFixture &, const fs::path &at) {
         std::string lines;
         for (int i = 0; i < 10000; ++i)
           lines += "*a*a*a*a*a*a*a*a*a*a*b" + std::to_string(i) + "\n";
         append(at / ".gitignore", lines);
       }},
      {"fifo-gitignore", true,
       [](host_test::GitFixture &, const fs::path &at) { fifo_at(at / ".gitignore"); }},
      {"fifo-gitattributes", true,
       [](host_test::GitFixture &, const fs::path &at) { fifo_at(at / ".gitattributes"); }},
      {"fifo-pack-index", true,
       [](host_test::GitFixture &git, const fs::path &at) { fifo_pack_indexes(git, at); }},
      {"fifo-loose-object", true,
       [](host_test::GitFixture &git, const fs::path &at) {
         std::string head = git.git("rev-parse HEAD", at);
         head.resize(40);
         fifo_at(at / ".git/objects" / head.substr(0, 2) / head.substr(2));
       }},
      {"fifo-excludes-file", true,
       [](host_test::GitFixture &, const fs::path &at) {
         fifo_in_config(at, "core", "excludesFile");
       }},
      {"fifo-include-path", true,
       [](host_test::GitFixture &, const fs::path &at) { fifo_in_config(at, "include", "path"); }},
      // Read at once, and answered with what the library found: never every file added.
      {"damaged-pack-commit", false,
       [](host_test::GitFixture &git, const fs::path &at) { damage_packed(git, at, "HEAD"); },
       "read the worktree's status: read HEAD's commit "},
      {"damaged-pack-tree", false,
       [](host_test::GitFixture &git, const fs::path &at) {
         damage_packed(git, at, "HEAD^{tree}");
       },
       "read the worktree's status: read the tree of HEAD's commit "},
  };
  return cases;
}

asio::awaitable<std::optional<event::WorktreeFiles>> files_of(Channel &channel,
                                                              std::uint32_t diff) {
  return next_such<event::WorktreeFiles>(
      channel, [diff](const event::WorktreeFiles &f) { return f.diff == diff; });
}

// The shell's process id, as the shell itself prints it when asked (0 when it does not answer).
asio::awaitable<std::uint64_t> shell_pid(Channel &channel, std::uint64_t terminal,
                                         const std::string &tag) {
  const ClientCommand type(
      command::Input{terminal, core::terminal::TextInput{"echo " + tag + "$((6*7))-$$"}});
  core::terminal::KeyInput enter;
  enter.key = "Enter";
  EXPECT_TRUE(co_await channel.send(type));
  EXPECT_TRUE(co_await channel.send(ClientCommand(command::Input{terminal, enter})));
  const std::string said = tag + "42-";
  const std::string screen = co_await dump_until(channel, terminal, said);
  const auto at = screen.find(said);
  EXPECT_NE(at, std::string::npos) << screen;
  if (at == std::string::npos) co_return 0;
  co_return std::strtoull(screen.c_str() + at + said.size(), nullptr, 10);
}

bool unreadable(const std::optional<std::string> &error) {
  return error && error->starts_with(worker::kUnreadable);
}

bool starts(const std::optional<std::string> &error, const char *start) {
  return error && error->starts_with(start);
}

// A ListWorktrees answered whole: the Worktrees event, then a summary for each checkout it
// named. With `error_start`, the listing is an error that starts so, or each summary is one
// without changes. False when an answer is missing.
asio::awaitable<bool> listing_answered(Channel &channel, std::uint32_t request,
                                       const fs::path &folder, const char *error_start) {
  command::ListWorktrees list;
  list.request = request;
  list.folder = folder.string();
  EXPECT_TRUE(co_await channel.send(ClientCommand(list)));
  auto first = co_await next_such<event::Worktrees>(
      channel, [request](const event::Worktrees &w) { return w.request == request; });
  if (!first) co_return false;
  if (!first->repository) {
    EXPECT_TRUE(first->error) << folder;
    if (error_start) EXPECT_TRUE(starts(first->error, error_start)) << first->error.value_or("");
    co_return true;
  }
  for (std::size_t i = 0; i < first->repository->worktrees.size(); ++i) {
    auto summary = co_await next_such<event::WorktreeSummary>(
        channel, [request](const event::WorktreeSummary &s) { return s.request == request; });
    if (!summary) co_return false;
    EXPECT_TRUE(summary->changes || summary->error) << summary->path;
    if (error_start) {
      EXPECT_TRUE(starts(summary->error, error_start)) << summary->error.value_or("");
      EXPECT_FALSE(summary->changes) << summary->path;
    }
  }
  co_return true;
}

TEST(RepositoryWorkers, EachHostileRepositoryCostsOneAnswerWhileTheShellLivesOn) {
  host_test::GitFixture git;
  std::vector<std::pair<const Hostile *, fs::path>> repositories;
  for (const Hostile &hostile : hostile_repositories()) {
    repositories.emplace_back(&hostile, make_repository(git, hostile.name, [&](const fs::path &at) {
      hostile.plant(git, at);
    }));
  }
  const fs::path healthy = make_repository(git, "healthy");
  Workers workers(kDeadline);
  TempFolder home;
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options{.host = manager_host(home)};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    Channel &commands = client->commands;
    const std::uint64_t terminal = co_await create_session(*client);
    const std::uint64_t shell = co_await shell_pid(commands, terminal, "before");
    EXPECT_NE(shell, 0u);

    std::uint32_t request = 0;
    for (const auto &[hostile, folder] : repositories) {
      // Named in each check: a trace scope cannot span the waits of a coroutine.
      const std::string name = hostile->name;
      ++request;
      EXPECT_TRUE(co_await commands.send(
          ClientCommand(command::OpenWorktreeDiff{request, folder.string(), {}})));
      auto files = co_await files_of(commands, request);
      EXPECT_TRUE(files) << name;
      if (files && error_start(*hostile)) {
        EXPECT_TRUE(starts(files->error, error_start(*hostile)))
            << name << ": " << files->error.value_or("");
        EXPECT_TRUE(files->files.empty()) << name << ": " << files->files.size() << " rows";
      }
      EXPECT_TRUE(co_await commands.send(ClientCommand(command::CloseWorktreeDiff{request})));
      EXPECT_TRUE(co_await listing_answered(commands, request, folder, error_start(*hostile)))
          << name;
    }

    // The host still reads a healthy repository, and the shell is the one it started with.
    EXPECT_TRUE(co_await commands.send(
        ClientCommand(command::OpenWorktreeDiff{100, healthy.string(), {}})));
    auto files = co_await files_of(commands, 100);
    EXPECT_TRUE(files && !files->error && files->files.size() == 1 &&
                files->files[0].path == "a.txt");
    EXPECT_EQ(co_await shell_pid(commands, terminal, "after"), shell);
  });
}

TEST(RepositoryWorkers, FourStuckRepositoriesLeaveAnotherWindowItsChangeListAndListing) {
  host_test::GitFixture git;
  std::vector<fs::path> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(make_repository(git, "stuck" + std::to_string(i),
                                    [](const fs::path &at) { fifo_at(at / ".gitignore"); }));
  }
  const fs::path healthy = make_repository(git, "healthy");
  Workers workers(kDeadline);
  TempFolder home;
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options{.host = manager_host(home)};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto hostile_window = co_await connect_client(*rig);
    auto other_window = co_await connect_client(*rig);
    EXPECT_TRUE(hostile_window.ok() && other_window.ok());
    if (!hostile_window || !other_window) co_return;
    for (std::uint32_t diff = 1; diff <= 4; ++diff) {
      const ClientCommand open(command::OpenWorktreeDiff{diff, stuck[diff - 1].string(), {}});
      EXPECT_TRUE(co_await hostile_window->commands.send(open));
    }
    Channel &other = other_window->commands;
    EXPECT_TRUE(
        co_await other.send(ClientCommand(command::OpenWorktreeDiff{1, healthy.string(), {}})));
    auto files = co_await files_of(other, 1);
    EXPECT_TRUE(files && !files->error && files->files.size() == 1 &&
                files->files[0].path == "a.txt");
    EXPECT_TRUE(co_await listing_answered(other, 7, healthy, nullptr));

    // Each stuck list was answered too, with the workers' error.
    for (std::uint32_t answered = 0; answered < 4; ++answered) {
      auto stuck_files = co_await next_such<event::WorktreeFiles>(
          hostile_window->commands,
          [](const event::WorktreeFiles &f) { return f.error.has_value(); });
      EXPECT_TRUE(stuck_files && unreadable(stuck_files->error));
    }
  });
}

// Names that are not UTF-8 travel as bytes.
fs::path repository_with_odd_names(host_test::GitFixture &git) {
  return make_repository(git, "odd", [&](const fs::path &at) {
    git.write("odd/caf\xe9/c.txt", "c\n");
    git.write("odd/built/d.txt", "d\n");
    git.write("odd/.gitignore", "built/\n");
    git.git("add caf\xe9/c.txt .gitignore", at);
    git.git("commit -qm second", at);
    git.write("odd/caf\xe9/c.txt", "c\nmore\n");
    git.git("checkout -q -b 'br\xe9' ", at);
  });
}

TEST(RepositoryWorkers, AWorkersAnswerIsTheHostsOwnAndAWorkerServesJobAfterJob) {
  host_test::GitFixture git;
  const fs::path odd = repository_with_odd_names(git);
  auto here = test::await(repository::live::listed(odd, {}));
  const auto walked_here = repository::watch::walk(odd, std::nullopt, 100);
  ASSERT_TRUE(here.ok()) << here.error().report();
  ASSERT_TRUE(walked_here);
  EXPECT_EQ(here->branch, "br\xe9");
  EXPECT_EQ(here->files.size(), 2u);

  Workers workers(kDeadline);
  for (int round = 0; round < 2; ++round) {
    auto apart = test::await(repository::live::listed(odd, {}));
    ASSERT_TRUE(apart.ok()) << apart.error().report();
    EXPECT_EQ(*apart, *here);
    EXPECT_EQ(test::await(repository::watch::walk_apart(odd, std::nullopt, 100, {})), walked_here);
    EXPECT_EQ(test::await(repository::watch::walk_apart(odd, std::nullopt, 1, {})),
              std::nullopt); // past the limit
  }
  EXPECT_EQ(worker::workers(), 1u); // one worker, kept for the next job
}

// A commit, a commit diff's listing and both kinds of texts read in a worker are what the host's
// own thread reads, failures included.
TEST(RepositoryWorkers, CommitsAndTextsReadInAWorkerAreTheHostsOwn) {
  host_test::GitFixture git;
  const fs::path odd = repository_with_odd_names(git);
  std::string head = git.git("rev-parse HEAD", odd);
  head.resize(40);
  std::string root = git.git("rev-list --max-parents=0 HEAD", odd);
  root.resize(40);
  const std::vector<std::string> paths{"a.txt", "sub/b.txt", ".gitignore", "nowhere"};
  struct Read {
    std::vector<core::Result<core::history::CommitDetail>> commits;
    std::vector<core::Result<worktrees::diff::ComparedFiles>> listings;
    std::vector<std::vector<event::WorktreeTexts>> texts;
  };
  const auto read = [&] {
    Read out;
    for (const std::string &commit : {head, root, std::string(40, '0'), std::string("abc")})
      out.commits.push_back(test::await(git::read_commit(odd, commit, {})));
    for (const worktrees::diff::Compared &compared :
         {worktrees::diff::Compared(worktrees::diff::CommitOf{head}),
          worktrees::diff::Compared(worktrees::diff::CommitOf{root}),
          worktrees::diff::Compared(worktrees::diff::CommitOf{std::string(40, '0')})})
      out.listings.push_back(test::await(worktrees::diff::list_compared(odd, compared, {})));
    out.texts.push_back(test::await(repository::diff::texts(1, odd, paths, {})));
    out.texts.push_back(
        test::await(repository::diff::texts(1, git.folder() / "nothing", paths, {})));
    for (const auto &listing : out.listings)
      if (listing)
        out.texts.push_back(test::await(
            repository::diff::commit_texts(2, odd, listing->compared.trees, paths, {})));
    return out;
  };
  const Read here = read();
  ASSERT_TRUE(here.commits[0].ok() && here.listings[0].ok() && here.listings[1].ok());
  EXPECT_EQ(here.commits[0]->message, "second");
  EXPECT_FALSE(here.listings[0]->files.rows.empty());

  Workers workers(kDeadline);
  const Read apart = read();
  const auto same = [](const auto &a, const auto &b, const auto &equal) {
    if (a.ok() != b.ok()) return false;
    return a.ok() ? equal(*a, *b) : a.error().joined() == b.error().joined();
  };
  ASSERT_EQ(apart.commits.size(), here.commits.size());
  for (std::size_t i = 0; i < here.commits.size(); ++i)
    EXPECT_TRUE(same(apart.commits[i], here.commits[i], std::equal_to<>())) << i;
  ASSERT_EQ(apart.listings.size(), here.listings.size());
  for (std::size_t i = 0; i < here.listings.size(); ++i) {
    EXPECT_TRUE(same(apart.listings[i], here.listings[i], [](const auto &a, const auto &b) {
      const auto &x = a.compared, &y = b.compared;
      return git_oid_equal(&x.trees.tree, &y.trees.tree) &&
             x.trees.parent_tree.has_value() == y.trees.parent_tree.has_value() &&
             (!x.trees.parent_tree ||
              git_oid_equal(&*x.trees.parent_tree, &*y.trees.parent_tree)) &&
             x.branch == y.branch && x.commit == y.commit && a.files.rows == b.files.rows &&
             a.files.partial == b.files.partial;
    })) << i;
  }
  EXPECT_EQ(apart.texts, here.texts);
}

TEST(RepositoryWorkers, ACrashedOrKilledWorkerIsReplacedForTheNextJob) {
  host_test::GitFixture git;
  const fs::path crashing = make_repository(git, "crashing", [](const fs::path &at) {
    append(at / ".gitignore", repeated("**/", 100000) + "\n");
  });
  const fs::path waiting =
      make_repository(git, "waiting", [](const fs::path &at) { fifo_at(at / ".gitattributes"); });
  const fs::path healthy = make_repository(git, "healthy");
  Workers workers(kDeadline);
  for (const fs::path &hostile : {crashing, waiting}) {
    auto failed = test::await(repository::live::listed(hostile, {}));
    EXPECT_FALSE(failed.ok()) << hostile;
    if (!failed) EXPECT_TRUE(unreadable(failed.error().joined())) << failed.error().joined();
    auto after = test::await(repository::live::listed(healthy, {}));
    ASSERT_TRUE(after.ok()) << after.error().report();
    EXPECT_EQ(after->files.size(), 1u);
  }
}

TEST(RepositoryWorkers, StoppingTheWorkersEndsABusyOneWithoutWaitingForIt) {
  host_test::GitFixture git;
  const fs::path waiting =
      make_repository(git, "waiting", [](const fs::path &at) { fifo_at(at / ".gitignore"); });
  // A deadline far past the test's own wait: only the stop can end the job in time.
  Workers workers(std::chrono::minutes(10));
  ReadApart job([&] { return test::await(repository::live::listed(waiting, {})); });
  ASSERT_TRUE(host_test::eventually([] { return worker::busy_workers().size() == 1; }));
  worker::stop_all();
  ASSERT_TRUE(job.answered_within(std::chrono::seconds(60)));
  auto answer = job.answer();
  EXPECT_FALSE(answer.ok());
  if (!answer) EXPECT_TRUE(unreadable(answer.error().joined())) << answer.error().joined();
  EXPECT_EQ(worker::workers(), 0u);
  // Until the host serves again, nothing more is started.
  EXPECT_FALSE(test::await(repository::live::listed(waiting, {})).ok());
  EXPECT_EQ(worker::workers(), 0u);
}

// What a repository turned into, and which reads the library then waits on for ever: those must
// be answered with the workers' error, the others as usual.
struct Turned {
  const char *name;
  std::function<void(host_test::GitFixture &, const fs::path &)> plant;
  bool commit;         // ReadCommit of HEAD
  bool listing;        // a commit diff of HEAD opened afterwards
  bool commit_texts;   // a.txt in a commit diff opened before
  bool worktree_texts; // a.txt in a worktree diff opened before
  // A file's base texts are read through HEAD and the attributes, so every case costs them.
};

std::string object_path(host_test::GitFixture &git, const fs::path &at, const std::string &name) {
  std::string id = git.git("rev-parse " + name, at);
  id.resize(40);
  return ".git/objects/" + id.substr(0, 2) + "/" + id.substr(2);
}

const std::vector<Turned> &turned_repositories() {
  static const std::vector<Turned> cases{
      {"fifo-gitattributes",
       [](host_test::GitFixture &, const fs::path &at) { fifo_at(at / ".gitattributes"); }, false,
       true, false, true},
      {"fifo-loose-objects",
       [](host_test::GitFixture &git, const fs::path &at) {
         const std::string commit = object_path(git, at, "HEAD");
         const std::string blob = object_path(git, at, "HEAD:a.txt");
         fifo_at(at / commit);
         fifo_at(at / blob);
       },
       true, true, true, true},
      {"fifo-pack-index",
       [](host_test::GitFixture &git, const fs::path &at) {
         git.git("repack -adq", at);
         for (const auto &entry : fs::directory_iterator(at / ".git/objects/pack"))
           if (entry.path().extension() == ".idx") fifo_at(entry.path());
       },
       true, true, true, true},
      {"fifo-include-path",
       [](host_test::GitFixture &, const fs::path &at) {
         const fs::path included = at.parent_path() / (at.filename().string() + ".include");
         fifo_at(included);
         append(at / ".git/config", "[include]\n\tpath = " + included.string() + "\n");
       },
       true, true, true, true},
  };
  return cases;
}

// Two commits, the second changing a.txt, and a.txt changed again on disk.
fs::path repository_of_two_commits(host_test::GitFixture &git, const std::string &name) {
  return make_repository(git, name, [&](const fs::path &at) {
    git.git("commit -qam second", at);
    append(at / "a.txt", "again\n");
  });
}

// The answers to one round of reads; each is taken as it comes, whatever the order.
struct Reads {
  std::optional<event::Commit> commit;
  std::optional<event::WorktreeFiles> listing;
  std::optional<event::WorktreeTexts> commit_texts;
  std::optional<event::WorktreeTexts> worktree_texts;
  std::optional<event::FileBase> base;
};

struct Ids {
  std::uint32_t request, commit_diff, worktree_diff, files, listing;
};

// Reads events until each read of the round was answered; false when the stream ends or stays
// silent past its bound.
asio::awaitable<bool> answers_of(Channel &channel, const Ids &ids, Reads &reads) {
  while (!(reads.commit && reads.listing && reads.commit_texts && reads.worktree_texts &&
           reads.base)) {
    auto e = co_await channel.next();
    EXPECT_TRUE(e.ok()) << (e ? "" : e.error().report());
    if (!e) co_return false;
    if (auto *commit = std::get_if<event::Commit>(&e->value);
        commit && commit->request == ids.request)
      reads.commit = std::move(*commit);
    if (auto *files = std::get_if<event::WorktreeFiles>(&e->value);
        files && files->diff == ids.listing)
      reads.listing = std::move(*files);
    if (auto *texts = std::get_if<event::WorktreeTexts>(&e->value)) {
      if (texts->diff == ids.commit_diff) reads.commit_texts = *texts;
      if (texts->diff == ids.worktree_diff) reads.worktree_texts = *texts;
    }
    // The block's own repository watch may send the failed base before the read asks again.
    if (auto *base = std::get_if<event::FileBase>(&e->value);
        base && base->files == ids.files && base->path == "a.txt" && !base->base)
      reads.base = std::move(*base);
  }
  co_return true;
}

TEST(RepositoryWorkers, EachReadOfARepositoryTurnedHostileIsAnsweredWhileTheShellLivesOn) {
  host_test::GitFixture git;
  std::vector<std::pair<const Turned *, fs::path>> repositories;
  for (const Turned &turned : turned_repositories())
    repositories.emplace_back(&turned, repository_of_two_commits(git, turned.name));
  Workers workers(kDeadline);
  TempFolder home;
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options{.host = manager_host(home)};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    Channel &commands = client->commands;
    const std::uint64_t terminal = co_await create_session(*client);
    const std::uint64_t shell = co_await shell_pid(commands, terminal, "before");
    EXPECT_NE(shell, 0u);

    std::uint32_t round = 0;
    for (const auto &[turned, folder] : repositories) {
      const std::string name = turned->name;
      const std::uint32_t base_id = 10 * ++round;
      const Ids ids{base_id + 1, base_id + 2, base_id + 3, base_id + 4, base_id + 5};
      std::string head = git.git("rev-parse HEAD", folder);
      head.resize(40);

      // Opened while the repository is still healthy.
      const ClientCommand open_commit(
          command::OpenCommitDiff{ids.commit_diff, folder.string(), head});
      EXPECT_TRUE(co_await commands.send(open_commit));
      auto listed = co_await files_of(commands, ids.commit_diff);
      EXPECT_TRUE(listed && !listed->error && listed->files.size() == 1) << name;
      const ClientCommand open_worktree(
          command::OpenWorktreeDiff{ids.worktree_diff, folder.string(), {}});
      EXPECT_TRUE(co_await commands.send(open_worktree));
      EXPECT_TRUE(co_await files_of(commands, ids.worktree_diff)) << name;
      const ClientCommand open_files(command::OpenFiles{ids.files, folder.string(), std::nullopt});
      EXPECT_TRUE(co_await commands.send(open_files));
      command::ReadFile read;
      read.files = ids.files;
      read.path = "a.txt";
      read.base = true;
      const ClientCommand reading(read);
      EXPECT_TRUE(co_await commands.send(reading));
      auto healthy_base = co_await next_such<event::FileBase>(
          commands, [&](const event::FileBase &b) { return b.files == ids.files; });
      EXPECT_TRUE(healthy_base && healthy_base->base && healthy_base->base->head == "a\nmore\n")
          << name;

      turned->plant(git, folder);
      const ClientCommand read_commit(command::ReadCommit{ids.request, folder.string(), head});
      const ClientCommand commit_texts(command::ReadWorktreeTexts{ids.commit_diff, {"a.txt"}});
      const ClientCommand worktree_texts(command::ReadWorktreeTexts{ids.worktree_diff, {"a.txt"}});
      const ClientCommand open_listing(command::OpenCommitDiff{ids.listing, folder.string(), head});
      for (const ClientCommand *c :
           {&read_commit, &commit_texts, &worktree_texts, &reading, &open_listing})
        EXPECT_TRUE(co_await commands.send(*c)) << name;
      Reads reads;
      EXPECT_TRUE(co_await answers_of(commands, ids, reads)) << name;

      if (reads.commit) {
        if (turned->commit)
          EXPECT_TRUE(unreadable(reads.commit->error))
              << name << ": " << reads.commit->error.value_or("");
        else
          EXPECT_TRUE(reads.commit->detail && reads.commit->detail->message == "second") << name;
      }
      if (reads.listing) {
        if (turned->listing)
          EXPECT_TRUE(unreadable(reads.listing->error))
              << name << ": " << reads.listing->error.value_or("");
        else
          EXPECT_TRUE(!reads.listing->error && reads.listing->files.size() == 1) << name;
      }
      for (const auto &[texts, expected] :
           {std::pair(&reads.commit_texts, turned->commit_texts),
            std::pair(&reads.worktree_texts, turned->worktree_texts)}) {
        if (!*texts) continue;
        const auto &answer = **texts;
        EXPECT_EQ(answer.path, "a.txt") << name;
        if (expected)
          EXPECT_TRUE(unreadable(answer.error)) << name << ": " << answer.error.value_or("");
        else
          EXPECT_TRUE(!answer.error && answer.texts.folder &&
                      answer.texts.folder->starts_with("a\nmore\n"))
              << name << ": " << answer.error.value_or("");
      }

      for (const std::uint32_t diff : {ids.commit_diff, ids.worktree_diff, ids.listing}) {
        const ClientCommand close(command::CloseWorktreeDiff{diff});
        EXPECT_TRUE(co_await commands.send(close));
      }
      const ClientCommand close_files(command::CloseFiles{ids.files});
      EXPECT_TRUE(co_await commands.send(close_files));
    }
    EXPECT_EQ(co_await shell_pid(commands, terminal, "after"), shell);
  });
}

// The pool's one worker, as its list of workers not yet reaped says (the test started with none),
// if it has one and no other.
std::optional<pid_t> the_worker() {
  worker::pool::Pool &pool = worker::pool::POOL();
  std::lock_guard lock(pool.mutex);
  if (pool.started.size() != 1) return std::nullopt;
  return *pool.started.begin();
}

// Whether the process `pid` has ended: a zombie not yet reaped, or gone.
bool has_ended(pid_t pid) {
  const char state = state_of(pid);
  return state == 'Z' || state == 'X' || state == 0;
}

// The one worker busy with a read, as the pool knows it, if there is one and no other.
std::optional<pid_t> the_busy_worker() {
  const std::vector<pid_t> busy = worker::busy_workers();
  if (busy.size() != 1) return std::nullopt;
  return busy.front();
}

// A worker killed in the middle of a read (as a crash ends it) answers the read with the
// workers' error, and the next read is served by a fresh one.
TEST(RepositoryWorkers, AReadWhoseWorkerIsKilledIsAnsweredWithItsError) {
  host_test::GitFixture git;
  const fs::path waiting = repository_of_two_commits(git, "waiting");
  std::string head = git.git("rev-parse HEAD", waiting);
  head.resize(40);
  fifo_at(waiting / object_path(git, waiting, "HEAD"));
  const fs::path healthy = repository_of_two_commits(git, "healthy");
  std::string healthy_head = git.git("rev-parse HEAD", healthy);
  healthy_head.resize(40);
  // A deadline far past the test's own wait: only the crash ends the read in time.
  Workers workers(std::chrono::minutes(10));
  ReadApart read([&] { return test::await(git::read_commit(waiting, head, {})); });
  std::optional<pid_t> busy;
  ASSERT_TRUE(host_test::eventually([&] { return (busy = the_busy_worker()).has_value(); }));
  ASSERT_EQ(::kill(*busy, SIGKILL), 0);
  ASSERT_TRUE(read.answered_within(std::chrono::seconds(60)));
  auto answer = read.answer();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().joined(),
            std::string(worker::kUnreadable) + ": its reader ended with signal 9");
  auto after = test::await(git::read_commit(healthy, healthy_head, {}));
  ASSERT_TRUE(after.ok()) << after.error().report();
  EXPECT_EQ(after->message, "second");
}

// A worker that dies while idle is reaped at once, never left a zombie until the next job.
TEST(RepositoryWorkers, AWorkerThatDiesIdleIsReapedAtOnce) {
  host_test::GitFixture git;
  const fs::path healthy = repository_of_two_commits(git, "healthy");
  Workers workers(kDeadline);
  ASSERT_TRUE(test::await(repository::live::listed(healthy, {})).ok());
  const std::optional<pid_t> idle = the_worker();
  ASSERT_TRUE(idle);
  ASSERT_EQ(::kill(*idle, SIGKILL), 0);
  const fs::path entry = "/proc/" + std::to_string(*idle);
  const bool reaped =
      host_test::eventually([&] { return !fs::exists(entry) && worker::workers() == 0; });
  EXPECT_TRUE(reaped) << (host_test::is_zombie(*idle) ? "a zombie" : "still there");
  auto after = test::await(repository::live::listed(healthy, {}));
  EXPECT_TRUE(after.ok()) << after.error().report();
}

// A worker lives as long as its host, not as long as the host's thread that started it: one
// started by a thread that has since ended is the one the next job finds, and it serves it.
TEST(RepositoryWorkers, AWorkerStartedByAThreadThatHasEndedServesTheNextJob) {
  host_test::GitFixture git;
  const fs::path healthy = repository_of_two_commits(git, "healthy");
  Workers workers(kDeadline);
  std::thread([&] {
    auto first = test::await(repository::live::listed(healthy, {}));
    EXPECT_TRUE(first.ok()) << first.error().report();
  }).join();
  const std::optional<pid_t> started = the_worker();
  ASSERT_TRUE(started);
  // Time for a kill that followed the thread's end to arrive and be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto next = test::await(repository::live::listed(healthy, {}));
  ASSERT_TRUE(next.ok()) << next.error().report();
  EXPECT_EQ(the_worker(), started);
}

// A worker ends with its host even in the middle of a job its repository holds up. Its host here
// is a shell that starts it, hands it a read that waits on a pipe with no writer (its requests
// stay open, so only its host's end can end it) and is then killed.
TEST(RepositoryWorkers, AWorkerEndsWithItsHostEvenInTheMiddleOfAJob) {
  host_test::GitFixture git;
  const fs::path waiting =
      make_repository(git, "waiting", [](const fs::path &at) { fifo_at(at / ".gitignore"); });
  const std::string folder = waiting.string();
  const std::string body = core::text::base64_encode(
      std::span(reinterpret_cast<const unsigned char *>(folder.data()), folder.size()),
      core::text::Base64Alphabet::Url);
  const std::string script = "( printf '%s\\n' '{\"job\":\"live-listed\"}' '\"" + body +
                             "\"'; sleep 20 ) | '" + server_program().string() + "' " +
                             std::string(worker::kMode) + " >/dev/null 2>&1 & echo $$ $!; exec sleep 60";
  FILE *host = ::popen(script.c_str(), "r");
  ASSERT_NE(host, nullptr);
  pid_t shell = 0, reader = 0;
  const bool read = std::fscanf(host, "%d %d", &shell, &reader) == 2;
  if (!read) ::pclose(host);
  ASSERT_TRUE(read);
  // Held up: its main thread waits to open the pipe (system call 257, openat).
  const fs::path syscall = "/proc/" + std::to_string(reader) + "/syscall";
  EXPECT_TRUE(host_test::eventually([&] {
    std::ifstream in(syscall);
    std::string number;
    in >> number;
    return number == "257";
  }));
  ASSERT_EQ(::kill(shell, SIGKILL), 0);
  ::pclose(host);
  const fs::path entry = "/proc/" + std::to_string(reader);
  const bool ended =
      host_test::eventually([&] { return !fs::exists(entry) || host_test::is_zombie(reader); });
  EXPECT_TRUE(ended) << "the worker outlived its host";
  if (!ended) ::kill(reader, SIGKILL);
}

// An event loop run by a thread of its own for as long as it lives, as the host runs its loop.
class RunningLoop {
public:
  RunningLoop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~RunningLoop() {
    work_.reset();
    thread_.join();
  }
  RunningLoop(const RunningLoop &) = delete;
  RunningLoop &operator=(const RunningLoop &) = delete;

  template <class T> std::future<T> start(asio::awaitable<T> operation) {
    auto answer = std::make_shared<std::promise<T>>();
    auto future = answer->get_future();
    asio::co_spawn(
        io_,
        [answer, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
          answer->set_value(co_await std::move(operation));
        },
        asio::detached);
    return future;
  }
  template <class T> T await(asio::awaitable<T> operation) {
    return start(std::move(operation)).get();
  }

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The pipes and sockets this process holds open: a worker's ends are both, the loops' own
// descriptors and the pool's watch of each worker's end neither.
std::size_t open_pipes() {
  std::size_t count = 0;
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.starts_with("pipe:") || target.starts_with("socket:")) ++count;
  }
  return count;
}

// A worker's pipes stay registered with the loop that serves it from job to job: the same worker
// is served in turn by a loop that lives on, by loops that end while it is idle, and by two
// loops at once; one that dies idle is replaced by one that may get the same descriptor numbers
// and is served by the same loop; and once the workers are gone, the host holds none of their
// pipes.
TEST(RepositoryWorkers, WorkersServeLoopsThatLiveOnOrEndAndLeaveNoPipeOpen) {
  host_test::GitFixture git;
  const fs::path healthy = repository_of_two_commits(git, "healthy");
  const auto read = [&healthy] { return repository::live::listed(healthy, {}); };
  const auto answered = [](const core::Result<repository::live::Listed> &answer) {
    return answer.ok() ? std::string("answered") : answer.error().report();
  };
  Workers workers(kDeadline); // no worker now: any idle one was ended
  const std::size_t pipes = open_pipes();
  RunningLoop kept;

  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(answered(kept.await(read())), "answered") << round; // starts a worker
    {
      RunningLoop passing;
      EXPECT_EQ(answered(passing.await(read())), "answered") << round;
      EXPECT_EQ(answered(kept.await(read())), "answered") << round;
      EXPECT_EQ(answered(passing.await(read())), "answered") << round;
    } // the loop ends with the worker idle
    EXPECT_EQ(answered(test::await(read())), "answered") << round;
    EXPECT_EQ(answered(kept.await(read())), "answered") << round;
    EXPECT_EQ(worker::workers(), 1u);

    const std::optional<pid_t> idle = the_worker();
    ASSERT_TRUE(idle);
    ASSERT_EQ(::kill(*idle, SIGKILL), 0);
    host_test::eventually([] { return worker::workers() == 0; });
    ASSERT_EQ(worker::workers(), 0u);
  }

  for (int i = 0; i < 10; ++i) {
    auto there = kept.start(read());
    EXPECT_EQ(answered(test::await(read())), "answered") << i;
    EXPECT_EQ(answered(there.get()), "answered") << i;
  }
  EXPECT_LE(worker::workers(), 2u);

  // Idle workers are ended at once, reaped once they have ended, and each closes its own ends.
  worker::stop_all();
  worker::resume_all();
  EXPECT_TRUE(host_test::eventually([&] { return worker::workers() == 0 && open_pipes() == pipes; }))
      << worker::workers() << " workers, " << open_pipes() << " pipes";
}

// A commit on top of HEAD whose message is `bytes` long, written by git as it stands.
std::string commit_with_long_message(host_test::GitFixture &git, const fs::path &at,
                                     std::size_t bytes) {
  std::string head = git.git("rev-parse HEAD", at);
  head.resize(40);
  std::string tree = git.git("rev-parse HEAD^{tree}", at);
  tree.resize(40);
  std::string text = "tree " + tree + "\nparent " + head +
                     "\nauthor Ann <ann@example.com> 1700000000 +0000\n"
                     "committer Ann <ann@example.com> 1700000000 +0000\n\nlong\n\n";
  const std::string line = repeated("x", 99) + "\n";
  text.reserve(text.size() + bytes + line.size());
  while (text.size() < bytes)
    text += line;
  git.write("long-commit", text);
  text = std::string();
  std::string id = git.sh("git -C '" + at.string() + "' hash-object -t commit -w '" +
                          (git.folder() / "long-commit").string() + "'");
  fs::remove(git.folder() / "long-commit");
  id.resize(40);
  return id;
}

// The environment variable `name` set to `value` while one lives, then put back.
class Setting {
public:
  Setting(const char *name, const std::string &value) : name_(name) {
    if (const char *was = std::getenv(name)) was_ = was;
    ::setenv(name, value.c_str(), 1);
  }
  ~Setting() {
    if (was_)
      ::setenv(name_, was_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  Setting(const Setting &) = delete;
  Setting &operator=(const Setting &) = delete;

private:
  const char *name_;
  std::optional<std::string> was_;
};

// In the checked builds a worker's memory is looked at from the host only (their address-space
// checkers map far more than they use); their allocator is told here to fail a large allocation
// as the release build's data limit makes it fail, so the worker meets its bound as there.
std::string failing_large_allocations() {
  std::string options;
  if (const char *was = std::getenv("ASAN_OPTIONS")) options = std::string(was) + ":";
  return options + "allocator_may_return_null=1:max_allocation_size_mb=64";
}

// A read that needs more memory than a worker may hold fails saying the repository is too large
// to read; the worker that failed ends, and is never handed the next read, which a fresh worker
// serves at once (round after round).
TEST(RepositoryWorkers, AWorkerPastItsMemoryBoundAnswersThatTheRepositoryIsTooLarge) {
  host_test::GitFixture git;
  const fs::path large = repository_of_two_commits(git, "large");
  const std::string commit = commit_with_long_message(git, large, std::size_t{192} << 20);
  const fs::path healthy = repository_of_two_commits(git, "healthy");
  std::string healthy_head = git.git("rev-parse HEAD", healthy);
  healthy_head.resize(40);
  const Setting allocations("ASAN_OPTIONS", failing_large_allocations());
  Workers workers(kDeadline, std::uint64_t{128} << 20);
  for (int round = 0; round < 3; ++round) {
    auto read = test::await(git::read_commit(large, commit, {}));
    ASSERT_FALSE(read.ok()) << round;
    EXPECT_TRUE(read.error().joined().starts_with(worker::kTooLarge))
        << round << ": " << read.error().joined();
    auto after = test::await(git::read_commit(healthy, healthy_head, {}));
    ASSERT_TRUE(after.ok()) << round << ": " << after.error().report();
    EXPECT_EQ(after->message, "second");
  }
}

// Workers that end right after an answer, as a worker past its memory bound does: one that says
// so before its last line is never handed another job, and a job handed to one that ended
// without saying so (it never read the job) goes to a fresh worker, once.
TEST(RepositoryWorkers, AWorkerThatEndsAfterItsAnswerIsHandedNoOtherJob) {
  TempFolder home;
  const fs::path program = home.path() / "worker.sh";
  {
    std::ofstream out(program);
    out << R"(#!/bin/sh
while IFS= read -r header && IFS= read -r body; do
  case "$body" in
    *says-so*) printf '%s\n' ')"
        << worker::kEndingLine << R"(' '{"failed":"too large"}'; sleep 1; exit 1 ;;
    *silently*) printf '%s\n' '{"done":{}}'; sleep 1; exit )"
        << worker::kEndedBetweenJobs << R"( ;;
    *) printf '%s\n' '{"done":{}}' ;;
  esac
done
)";
  }
  fs::permissions(program, fs::perms::owner_all);
  Workers workers(worker::Settings{.program = program});
  const worker::Job job{"any", nullptr};
  const auto ask = [&job](std::string body) {
    return test::await(worker::call<worker::Ended>(job, std::move(body), {}));
  };
  for (int round = 0; round < 3; ++round) {
    auto said = ask("says-so");
    ASSERT_FALSE(said.ok()) << round;
    EXPECT_EQ(said.error().joined(), "too large") << round;
    auto next = ask("plain");
    EXPECT_TRUE(next.ok()) << round << ": " << next.error().joined();

    auto silent = ask("silently");
    EXPECT_TRUE(silent.ok()) << round << ": " << silent.error().joined();
    auto handed = ask("plain");
    EXPECT_TRUE(handed.ok()) << round << ": " << handed.error().joined();
  }
}

// The size of the long message of the commit the memory tests read.
constexpr std::size_t kMessage = std::size_t{32} << 20;

// The most memory the workers of this process held together while it lived (looked at every
// few milliseconds, far more often than the host looks), and the out-of-memory score of one that
// was reading.
class WorkersMemory {
public:
  WorkersMemory()
      : watching_([this] {
          while (!done_) {
            std::uint64_t in_all = 0;
            for (const pid_t pid : worker_children()) {
              const auto seen = worker::sample(pid);
              if (!seen) continue;
              in_all += seen->memory;
              // Read once the worker holds more than it starts with: it set its score first.
              if (seen->memory < kMessage) continue;
              std::lock_guard lock(mutex_);
              adj_ = oom_score_adj(pid);
            }
            most_ = std::max<std::uint64_t>(most_, in_all);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~WorkersMemory() {
    done_ = true;
    watching_.join();
  }
  std::uint64_t most() const { return most_; }
  std::string adj() {
    std::lock_guard lock(mutex_);
    return adj_;
  }

  static std::string oom_score_adj(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/oom_score_adj");
    std::string value;
    std::getline(file, value);
    return value;
  }

private:
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> most_{0};
  std::mutex mutex_;
  std::string adj_;
  std::thread watching_;
};

// Two windows each reading large commits as fast as they may, with a budget that holds two or
// three such reads: the busy workers together never hold much more than it (no more than they
// grow between two looks of the host's), every read is answered whole, those that met the
// budget once they could run beside fewer, and a worker, never the host, is the first the kernel
// ends when memory runs out. A read that holds more than the budget alone is refused as too
// large to read.
TEST(RepositoryWorkers, TheWorkersMemoryBudgetHoldsWithLargeReadsFromSeveralWindows) {
  host_test::GitFixture git;
  const fs::path large = repository_of_two_commits(git, "large");
  const std::string commit = commit_with_long_message(git, large, kMessage);
  // What one read takes alone, in this build (a checked build's workers hold far more).
  std::uint64_t alone = 0;
  {
    Workers workers(std::chrono::minutes(10));
    WorkersMemory memory;
    auto read = test::await(git::read_commit(large, commit, {}));
    ASSERT_TRUE(read.ok()) << read.error().joined();
    alone = memory.most();
    EXPECT_EQ(memory.adj(), "1000");
    // A worker that still holds much of what it grew to is not kept idle, outside the budget.
    for (const pid_t pid : worker_children())
      if (const auto seen = worker::sample(pid)) EXPECT_LE(seen->memory, std::uint64_t{64} << 20);
  }
  ASSERT_GT(alone, kMessage);
  {
    const std::uint64_t budget = alone / 2;
    Workers workers(std::chrono::minutes(10), worker::kWorkerMemory, budget);
    auto read = test::await(git::read_commit(large, commit, {}));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().joined(),
              fmt::format("{}: the repository readers held more than {} MiB together",
                          worker::kTooLarge, budget >> 20));
  }
  const std::uint64_t budget = alone * 5 / 2;
  Workers workers(std::chrono::minutes(10), worker::kWorkerMemory, budget);
  WorkersMemory memory;
  const std::uint64_t gave_way = worker::gave_way();
  constexpr int kWindows = 2;
  constexpr std::uint32_t kReads = 8; // each window's, all sent at once
  std::size_t answered = 0;
  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    std::vector<NativeClient> windows;
    for (int w = 0; w < kWindows; ++w) {
      auto client = co_await connect_client(*rig);
      EXPECT_TRUE(client.ok());
      if (!client) co_return;
      windows.push_back(std::move(*client));
    }
    for (auto &window : windows) {
      for (std::uint32_t request = 1; request <= kReads; ++request) {
        const ClientCommand read(command::ReadCommit{request, large.string(), commit});
        EXPECT_TRUE(co_await window.commands.send(read));
      }
    }
    for (auto &window : windows) {
      for (std::size_t k = 0; k < kReads; ++k) {
        auto answer = co_await next_such<event::Commit>(
            window.commands, [](const event::Commit &) { return true; });
        EXPECT_TRUE(answer);
        if (!answer) co_return;
        EXPECT_TRUE(answer->detail) << answer->error.value_or("");
        if (!answer->detail) continue;
        EXPECT_EQ(answer->detail->message.size(), git::kDetailMessageBytes);
        ++answered;
      }
    }
  }, std::chrono::seconds(600));
  EXPECT_EQ(answered, kWindows * kReads);
  EXPECT_GT(worker::gave_way(), gave_way) << "no read met the budget";
  // The host looks every hundredth of a second: what the readers grow by between two looks (and
  // hold while a killed one exits) passes the budget for a moment. Without the budget they would
  // hold about eight times what one read holds.
  EXPECT_LE(memory.most(), 2 * budget)
      << (memory.most() >> 20) << " MiB of a budget of " << (budget >> 20) << " MiB";
  std::cout << "one read alone " << (alone >> 20) << " MiB; with a budget of " << (budget >> 20)
            << " MiB the workers held at most " << (memory.most() >> 20) << " MiB together, "
            << answered << " reads answered, " << worker::gave_way() - gave_way
            << " gave way for memory first\n";
  EXPECT_NE(WorkersMemory::oom_score_adj(::getpid()), "1000");
}

// The pool for one test with a worker that serves jobs as the host's do, for the jobs named
// "slow" reading every line fed to the fifo `feed()` before it answers, one read at a time, as a
// reader of a slow file system does; one read per window and `extra` beyond each window's first,
// host-wide.
class FeedingPool {
public:
  FeedingPool(host_test::GitFixture &git, std::size_t extra, std::size_t queued = worker::kQueued)
      : feed_(git.folder() / "feed"), workers_(settings(git.folder(), feed_, extra, queued)) {}
  const fs::path &feed() const { return feed_; }

private:
  static worker::Settings settings(const fs::path &folder, const fs::path &feed, std::size_t extra,
                                   std::size_t queued) {
    fifo_at(feed);
    const fs::path script = folder / "feeding-worker";
    std::ofstream(script) << "#!/bin/bash\n"
                             "while IFS= read -r header && IFS= read -r body; do\n"
                             "  if [[ $header == *'\"slow\"'* ]]; then\n"
                             "    while IFS= read -r line; do :; done < '" + feed.string() + "'\n"
                             "  fi\n"
                             "  printf '%s\\n' '{\"done\":{}}'\n"
                             "done\n";
    fs::permissions(script, fs::perms::owner_all);
    return worker::Settings{.program = script,
                            .stall = std::chrono::minutes(10),
                            .per_window = 1,
                            .extra = extra,
                            .queued = queued};
  }

  fs::path feed_;
  Workers workers_;
};

// The jobs of the feeding pool's worker.
const worker::Job kSlow{"slow", nullptr};
const worker::Job kQuick{"quick", nullptr};

// `asker`'s slow read, from a thread of its own, once its worker is busy with it.
ReadApart<core::Result<worker::Ended>> slow_read(worker::Asker asker) {
  ReadApart held([asker] {
    return test::await(worker::call<worker::Ended>(kSlow, worker::Ended{}, asker));
  });
  EXPECT_TRUE(host_test::eventually(
      [] { return worker::running() == 1 && worker::busy_workers().size() == 1; }));
  return held;
}

// The writing end of the feeding pool's fifo, opened once the slow read's worker reads it; none
// when the read ends first, so a test whose slow read failed goes on at once rather than waits for
// a reader that never comes.
class Feeding {
public:
  explicit Feeding(const fs::path &feed) {
    host_test::eventually([&] {
      fd_ = ::open(feed.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd_ >= 0 || errno != ENXIO || worker::busy_workers().empty();
    });
  }
  ~Feeding() {
    if (fd_ >= 0) ::close(fd_);
  }
  Feeding(const Feeding &) = delete;
  Feeding &operator=(const Feeding &) = delete;

  bool line(std::string_view text) {
    const std::string line = std::string(text) + "\n";
    return fd_ >= 0 && ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

private:
  int fd_ = -1;
};

// `asker`'s quick read, in this thread.
core::Result<worker::Ended> quick_read(worker::Asker asker) {
  return test::await(worker::call<worker::Ended>(kQuick, worker::Ended{}, asker));
}

// A window whose read moves at the pace of a slow file system (pauses far longer than a look)
// holds its worker, with the host's count allowing no read beyond each window's first: another
// window's read is answered at once beside it, and the same window's next read once the slow one
// is long, beside it. The slow read is ended for neither: it is answered whole, after them.
TEST(RepositoryWorkers, ASlowReadHoldsBackNoOtherReadAndIsAnsweredWhole) {
  using namespace std::chrono_literals;
  host_test::GitFixture git;
  const FeedingPool pool(git, 1);
  const std::uint64_t cut_before = worker::cut_short();
  const worker::Asker window{worker::new_owner()};
  auto held = slow_read(window);
  for (const worker::Asker &asker : {worker::Asker{worker::new_owner()}, window}) {
    auto answer = quick_read(asker);
    EXPECT_TRUE(answer.ok()) << answer.error().joined();
    EXPECT_FALSE(held.answered_within(0s));
  }
  {
    Feeding feeding(pool.feed());
    for (const auto pause : {0ms, 400ms, 800ms, 1500ms}) {
      std::this_thread::sleep_for(pause); // the file system's pace, not a wait for an event
      EXPECT_TRUE(feeding.line("4096 bytes")) << pause.count();
    }
  }
  ASSERT_TRUE(held.answered_within(60s));
  auto slow_answer = held.answer();
  EXPECT_TRUE(slow_answer.ok()) << slow_answer.error().joined();
  EXPECT_EQ(worker::cut_short(), cut_before);
}

// A read waiting behind its window's running one leaves the line once its window stops, though
// a stop wakes nobody by itself: the watch looks at the waiting reads' stop flags. The running
// read goes on untouched.
TEST(RepositoryWorkers, AWaitingReadWhoseWindowStopsLeavesTheLine) {
  using namespace std::chrono_literals;
  host_test::GitFixture git;
  const FeedingPool pool(git, 0);
  const worker::Owner owner = worker::new_owner();
  std::atomic<bool> stop{false};
  auto held = slow_read(worker::Asker{owner});
  ReadApart waiting([&] { return quick_read(worker::Asker{owner, &stop}); });
  ASSERT_TRUE(host_test::eventually([] { return worker::waiting() == 1; }));
  stop = true;
  ASSERT_TRUE(waiting.answered_within(10s));
  auto stopped = waiting.answer();
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.error().joined().find("the reading was stopped"), std::string::npos)
      << stopped.error().joined();
  EXPECT_EQ(worker::waiting(), 0u);
  EXPECT_FALSE(held.answered_within(0s));
  EXPECT_TRUE(Feeding(pool.feed()).line("done"));
  ASSERT_TRUE(held.answered_within(60s));
  auto answer = held.answer();
  EXPECT_TRUE(answer.ok()) << answer.error().joined();
}

// A worker the pool will not keep, as it holds far more than an idle worker may, is let go once
// its job is answered: the answer is handed on at once, while the kernel still tears the worker
// down (a blocking wait for its end would have held the loop until it was reaped), and the
// worker is reaped once it has ended. The loop's longest pause meanwhile is printed.
TEST(RepositoryWorkers, AWorkerThePoolWillNotKeepIsReapedWithoutHoldingTheLoop) {
  using namespace std::chrono_literals;
  host_test::GitFixture git;
  Workers workers(worker::Settings{.program = host_test::holding_worker(git.folder(), 512),
                                   .stall = std::chrono::minutes(10),
                                   .memory = std::uint64_t{4} << 30,
                                   .budget = std::uint64_t{8} << 30});
  const worker::Job large{"large", nullptr};
  asio::io_context loop;
  bool done = false;
  std::size_t at_answer = 0;
  auto longest = std::chrono::steady_clock::duration::zero();
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        auto answer = co_await worker::call<worker::Ended>(large, worker::Ended{},
                                                           worker::Asker{worker::new_owner()});
        at_answer = worker::workers();
        EXPECT_TRUE(answer.ok()) << answer.error().joined();
        // The loop goes on while the worker is torn down, until it is reaped.
        asio::steady_timer tick(loop);
        auto last = std::chrono::steady_clock::now();
        for (int i = 0; i < 5000 && worker::workers() != 0; ++i) {
          tick.expires_after(1ms);
          co_await tick.async_wait(asio::use_awaitable);
          const auto now = std::chrono::steady_clock::now();
          longest = std::max(longest, now - last);
          last = now;
        }
        done = true;
      },
      asio::detached);
  loop.run();
  ASSERT_TRUE(done);
  EXPECT_EQ(at_answer, 1u) << "the worker was reaped before its answer was handed on";
  EXPECT_EQ(worker::workers(), 0u);
  std::cout << "the loop's longest pause while a worker of 512 MiB was let go: "
            << std::chrono::duration_cast<std::chrono::microseconds>(longest).count() << " us\n";
}

// A read waiting for its turn whose wait is cancelled through the async kit (raced against a
// timer that wins) leaves the line at once: it is never picked next in place of the reads that
// come after it, and its window's next read is answered once the slow one is.
TEST(RepositoryWorkers, AWaitingReadWhoseWaitIsCancelledLeavesTheLine) {
  using namespace std::chrono_literals;
  using namespace asio::experimental::awaitable_operators;
  host_test::GitFixture git;
  const FeedingPool pool(git, 0);
  const worker::Asker window{worker::new_owner()};
  auto held = slow_read(window);
  const std::size_t won = test::await([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer late(co_await asio::this_coro::executor, 300ms);
    auto raced = co_await (worker::call<worker::Ended>(kQuick, worker::Ended{}, window) ||
                           late.async_wait(asio::use_awaitable));
    co_return raced.index();
  }());
  EXPECT_EQ(won, 1u) << "the waiting read was answered before its slow one";
  EXPECT_EQ(worker::waiting(), 0u);

  EXPECT_TRUE(Feeding(pool.feed()).line("done"));
  ASSERT_TRUE(held.answered_within(60s));
  EXPECT_TRUE(held.answer().ok());
  ReadApart next([&] { return quick_read(window); });
  ASSERT_TRUE(next.answered_within(60s)) << "no read of the window starts";
  EXPECT_TRUE(next.answer().ok());
}

// A read that fails on its way into the line (an allocation fails, in a build where that throws
// rather than ends the program) leaves nothing of itself in the line, where its notifier would be
// woken after it is gone and it would hold back every read after it. Allocation after allocation
// of the way in is made to fail in turn, until the read waits in the line whole.
TEST(RepositoryWorkers, AReadThatFailsOnItsWayIntoTheLineLeavesNothingThere) {
  using namespace std::chrono_literals;
  if (!host_test::allocations_can_fail()) GTEST_SKIP() << "a failed allocation ends this build";
  host_test::GitFixture git;
  const FeedingPool pool(git, 0);
  const worker::Asker window{worker::new_owner()};
  auto held = slow_read(window);
  std::atomic<bool> stop{false};
  asio::io_context loop;
  std::size_t ended = 0;
  bool waits = false;
  for (std::size_t n = 0; n < 100000 && !waits; ++n) {
    const std::size_t ended_before = ended;
    {
      host_test::FailingAllocation failing(n);
      try {
        const worker::Asker asker{window.owner, &stop};
        asio::co_spawn(
            loop,
            [asker]() -> asio::awaitable<void> {
              (void)co_await worker::call<worker::Ended>(kQuick, worker::Ended{}, asker);
            },
            [&ended](std::exception_ptr) { ++ended; });
        loop.restart();
        loop.poll();
      } catch (const std::bad_alloc &) {
        ++ended; // it never began, or what ran it failed
      }
    }
    if (ended != ended_before) {
      ASSERT_EQ(worker::waiting(), 0u) << "a read that failed at allocation " << n
                                       << " stayed in the line";
      continue;
    }
    waits = worker::waiting() == 1;
  }
  EXPECT_TRUE(waits);
  stop = true; // the watch sees it, and the waiting read leaves
  for (int i = 0; i < 6000 && worker::waiting() != 0; ++i)
    loop.run_for(10ms);
  EXPECT_EQ(worker::waiting(), 0u);
  EXPECT_TRUE(Feeding(pool.feed()).line("done"));
  ASSERT_TRUE(held.answered_within(60s));
  EXPECT_TRUE(held.answer().ok());
}

// A thousand reads of one window wait behind its slow one. While they wait, the loop that awaits
// them runs next to nothing (no waiting read looks again by itself); when the slow one is
// answered, each hand-off wakes only the read that goes next, never the whole line. Counted in
// the loop's handlers, not in time.
TEST(RepositoryWorkers, WaitingReadsCostTheLoopNothingAndEachHandOffWakesOnlyTheNext) {
  using namespace std::chrono_literals;
  constexpr std::size_t kWaiting = 1000;
  constexpr std::size_t kHandOffs = 20;
  host_test::GitFixture git;
  const FeedingPool pool(git, 0, kWaiting + 1);
  const worker::Asker window{worker::new_owner()};
  asio::io_context loop;
  std::size_t answered = 0, ended = 0;
  const auto read = [&](const worker::Job &job) {
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          auto answer = co_await worker::call<worker::Ended>(job, worker::Ended{}, window);
          ++(answer.ok() ? answered : ended);
        },
        asio::detached);
  };
  read(kSlow);
  for (std::size_t i = 0; i < kWaiting; ++i)
    read(kQuick);
  const auto until = [&loop](const std::function<bool()> &holds) {
    for (int i = 0; i < 6000 && !holds(); ++i)
      loop.run_for(10ms);
    return holds();
  };
  ASSERT_TRUE(until([] { return worker::running() == 1 && worker::waiting() == kWaiting; }))
      << worker::running() << " running, " << worker::waiting() << " waiting";

  const std::size_t while_waiting = loop.run_for(500ms);
  EXPECT_LT(while_waiting, 100u) << "handlers run while the reads only waited";

  EXPECT_TRUE(Feeding(pool.feed()).line("done"));
  std::size_t handlers = 0;
  for (int i = 0; i < 60000 && answered < kHandOffs + 1; ++i)
    handlers += loop.run_one_for(10ms);
  EXPECT_GE(answered, kHandOffs + 1);
  EXPECT_LT(handlers / kHandOffs, 200u) << handlers << " handlers for " << answered << " answers";

  worker::stop_all(); // the rest fail at once
  ASSERT_TRUE(until([&] { return answered + ended == kWaiting + 1; }));
}

// A worker program in Perl for the pool's own bounds, apart from any repository: each job runs
// the code given for its name in `jobs`, then answers that it is done.
fs::path scripted_worker(const fs::path &folder,
                         const std::vector<std::pair<std::string, std::string>> &jobs) {
  const fs::path script = folder / "scripted-worker";
  std::ofstream out(script);
  out << "#!/usr/bin/perl\n"
         "use Time::HiRes qw(sleep);\n"
         "$| = 1;\n"
         "sub burn { my $until = (times)[0] + $_[0]; 1 while (times)[0] < $until; }\n"
         "while (defined(my $header = <STDIN>)) {\n"
         "  my $body = <STDIN>;\n";
  for (const auto &[name, code] : jobs)
    out << "  if ($header =~ /\"" << name << "\"/) { " << code << " }\n";
  out << "  print \"{\\\"done\\\":{}}\\n\";\n"
         "}\n";
  out.close();
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// A job's whole bound counts its own processor time, never the time it waited: one that mostly
// waits (as for processors that other windows' reads hold) is answered however long it takes,
// and one that keeps working for ever is ended once it used its bound.
TEST(RepositoryWorkers, AJobIsBoundByItsOwnProcessorTimeNotByTheTimeItWaited) {
  TempFolder home;
  const fs::path program = scripted_worker(
      home.path(), {{"waiting", "for (1..15) { burn(0.02); sleep(0.2); }"}, {"endless", "1 while 1;"}});
  Workers workers(worker::Settings{.program = program,
                                   .stall = std::chrono::minutes(10),
                                   .whole = std::chrono::milliseconds(1000)});
  struct Case {
    const char *job;
    std::optional<std::string> error; // how its error ends, if it must fail
  };
  const std::vector<Case> cases{
      {"waiting", std::nullopt},
      {"endless", "its reader worked for more than 1000 ms of processor time"},
  };
  for (const Case &c : cases) {
    const worker::Job job{c.job, nullptr};
    const auto started = std::chrono::steady_clock::now();
    auto answer = test::await(worker::call<worker::Ended>(job, worker::Ended{}, {}));
    const auto took = std::chrono::steady_clock::now() - started;
    if (!c.error) {
      EXPECT_TRUE(answer.ok()) << c.job << ": " << answer.error().joined();
      EXPECT_GT(took, std::chrono::seconds(1)) << c.job << " waited less than its bound";
    } else {
      ASSERT_FALSE(answer.ok()) << c.job;
      EXPECT_EQ(answer.error().joined(), std::string(worker::kUnreadable) + ": " + *c.error);
    }
  }
}

// A worker blocked writing its answer while the host does not read it (its loop held up by
// other work far past the stall bound) waits for the host: it is not stalled, and its answer is
// taken whole once the host reads again.
TEST(RepositoryWorkers, AWorkerWaitingForTheHostToTakeItsAnswerIsNotStalled) {
  using namespace std::chrono_literals;
  TempFolder home;
  const fs::path program = scripted_worker(
      home.path(), {{"large", "print \"{\\\"more\\\":{}}\\n\", '{\"more\":\"', 'y' x (1 << 20), "
                              "\"\\\"}\\n\";"}});
  Workers workers(worker::Settings{.program = program, .stall = 500ms});
  const worker::Job large{"large", nullptr};
  asio::io_context loop;
  std::size_t lines = 0;
  std::optional<core::Status> status;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        status = co_await worker::run(large, "{}", {}, [&](std::string_view line) {
          // After the first line the loop is held up by other work, for four stall bounds.
          if (lines++ == 0) asio::post(loop, [] { std::this_thread::sleep_for(2s); });
          return line.starts_with("{\"done\"") ? worker::Taken::last : worker::Taken::more;
        });
      },
      asio::detached);
  loop.run();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ok()) << status->error().joined();
  EXPECT_EQ(lines, 3u);
}

// A worker that was stopped while idle would hold the next job without a word: it is let go, and
// the job goes to a fresh worker.
TEST(RepositoryWorkers, AnIdleWorkerThatWasStoppedIsReplacedNotHandedAJob) {
  host_test::GitFixture git;
  const fs::path healthy = repository_of_two_commits(git, "healthy");
  Workers workers(kDeadline);
  ASSERT_TRUE(test::await(repository::live::listed(healthy, {})).ok());
  const std::optional<pid_t> idle = the_worker();
  ASSERT_TRUE(idle);
  ASSERT_EQ(::kill(*idle, SIGSTOP), 0);
  ASSERT_TRUE(host_test::eventually([&] { return state_of(*idle) == 'T'; }));
  auto next = test::await(repository::live::listed(healthy, {}));
  EXPECT_TRUE(next.ok()) << next.error().joined();
  const fs::path entry = "/proc/" + std::to_string(*idle);
  EXPECT_TRUE(host_test::eventually([&] { return !fs::exists(entry); }))
      << "the stopped worker was kept";
}

// A worker's number leaves the pool's list of workers before the worker is reaped, never after:
// once reaped, the number may go to another process, which a stop of every worker (at a live
// upgrade) would then kill. Held here between the two by keeping the pool's lock: once the
// worker has ended, it stays unreaped for as long as the lock is held.
TEST(RepositoryWorkers, AWorkerLeavesThePoolsListBeforeItIsReaped) {
  using namespace std::chrono_literals;
  host_test::GitFixture git;
  const FeedingPool pool(git, 0);
  auto held = slow_read({});
  const std::optional<pid_t> busy = the_busy_worker();
  ASSERT_TRUE(busy);
  const fs::path entry = "/proc/" + std::to_string(*busy);
  bool ended = false, reaped_while_listed = false;
  {
    std::lock_guard lock(worker::pool::POOL().mutex);
    ASSERT_TRUE(worker::pool::POOL().started.contains(*busy));
    ASSERT_EQ(::kill(*busy, SIGKILL), 0);
    ended = host_test::eventually([&] { return has_ended(*busy); });
    for (int i = 0; i < 50 && !reaped_while_listed; ++i) {
      std::this_thread::sleep_for(10ms);
      reaped_while_listed = !fs::exists(entry);
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(reaped_while_listed);
  ASSERT_TRUE(held.answered_within(60s));
  EXPECT_FALSE(held.answer().ok());
  EXPECT_TRUE(host_test::eventually([&] { return !fs::exists(entry) && worker::workers() == 0; }));
}

// A worker that the watch ends after its whole answer was taken (it grew past the workers'
// budget just after its last line, while the loop was still taking that line): the answer stays
// whole, and the worker is let go rather than kept.
TEST(RepositoryWorkers, AWholeAnswerStaysWholeWhenItsWorkerIsEndedAfterIt) {
  using namespace std::chrono_literals;
  TempFolder home;
  const fs::path program = scripted_worker(
      home.path(),
      // A size Perl cannot fold into the program: the memory is taken only once the job runs.
      {{"late", "print \"{\\\"done\\\":{}}\\n\"; my $size = 256 << 20; my $held = 'x' x $size; "
                "sleep(60);"}});
  Workers workers(
      worker::Settings{.program = program, .stall = std::chrono::minutes(10), .budget = 64 << 20});
  const worker::Job late{"late", nullptr};
  auto status = test::await(worker::run(late, "{}", {}, [](std::string_view) {
    // The loop is slow to take the line: meanwhile the worker passes the budget, and the watch
    // (looking every few milliseconds) ends it.
    const std::optional<pid_t> busy = the_busy_worker();
    EXPECT_TRUE(busy);
    if (busy)
      EXPECT_TRUE(host_test::eventually([&] { return has_ended(*busy); }))
          << "the watch left the worker past the budget";
    return worker::Taken::last;
  }));
  EXPECT_TRUE(status.ok()) << status.error().joined();
  EXPECT_TRUE(host_test::eventually([] { return worker::workers() == 0; }));
}

// What the host reads of a busy worker from /proc: the fields after the command name's last
// parenthesis, whatever the name holds, and whether it waits for storage or is runnable (running,
// or waiting for a processor); none from a text that is cut short.
TEST(RepositoryWorkers, AWorkersProgressIsReadFromItsProcessEntries) {
  const std::string fields = " 1 2 3 0 -1 4194560 100 0 7 0 250 40 0 0 20 0 1 0 99";
  const std::string statm = "1000 600 100 10 0 500 0";
  struct Case {
    std::string stat, io;
    std::optional<worker::Sample> expected;
  };
  const worker::Sample running{.cpu = 290, .faults = 7, .memory = 500 * 4096, .runnable = true};
  const std::vector<Case> cases{
      {"42 (calloverdine-se) R" + fields, "rchar: 12345\nwchar: 1\n",
       worker::Sample{290, 7, 12345, 500 * 4096, 0, false, true}},
      {"42 (a) (b) R" + fields, "", running},
      {"42 (name R" + fields, "", std::nullopt},
      {"42 (x) R 1 2", "", std::nullopt},
      // Waiting for its file system to bring data in: a read under way.
      {"42 (x) D" + fields, "", worker::Sample{290, 7, 0, 500 * 4096, 0, true, false}},
      // Asleep, as on a pipe, a FIFO or a lock: neither.
      {"42 (x) S" + fields, "", worker::Sample{290, 7, 0, 500 * 4096, 0, false, false}},
  };
  for (const Case &c : cases) {
    const auto got = worker::sample_of(c.stat, statm, c.io, 4096);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.stat;
    if (!got) continue;
    EXPECT_EQ(got->cpu, c.expected->cpu) << c.stat;
    EXPECT_EQ(got->faults, c.expected->faults) << c.stat;
    EXPECT_EQ(got->read, c.expected->read) << c.stat;
    EXPECT_EQ(got->memory, c.expected->memory) << c.stat;
    EXPECT_EQ(got->storage, c.expected->storage) << c.stat;
    EXPECT_EQ(got->runnable, c.expected->runnable) << c.stat;
  }
}

} // namespace repository_workers_test
} // namespace terminal_host::test
