// A window's writes and the checks before worktree, branch and tag changes, with the git
// library's reads in repository workers started from the built server program: on a repository
// whose attributes, ignore file, included configuration or loose objects make the library wait
// for ever, each is answered with the workers' error within their deadline, writes nothing and
// leaves no lock behind; once the repository is mended the same write does its work.

#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/texts.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/terminal_host/workflow_sources/git_bases.h"
#include "apps/server/terminal_host/worktrees/index_edits.h"
#include "apps/server/terminal_host/worktrees/tasks.h"
#include "core/commands/diff_commands.h"
#include "core/events/worktree_events.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/native_service.h"
#include "apps/server/tests/support/server_process.h"
#include "apps/server/tests/support/stuck_repository.h"

namespace terminal_host::test {
namespace repository_write_workers_test {

namespace command = core::shared::command;
namespace event = core::shared::event;
namespace diff = worktrees::diff;
namespace fs = std::filesystem;
namespace worker = repository::worker;
using core::worktrees::LineSplice;
using host_test::GitFixture;

// Short, so a stuck repository is given up quickly; never a bound on how fast a healthy
// repository must be read (its answer comes in milliseconds).
constexpr std::chrono::milliseconds kDeadline{2000};

// Only the start is compared, so whatever a worker's error says after the shared prefix does not
// matter to the tests.
bool unreadable(std::string_view error) { return error.starts_with(worker::kUnreadable); }

// A success becomes the empty string, so the result can be streamed into any failure message
// without asking first whether there is an error; a failure is compared in the wording made for a
// person.
std::string error_of(const core::Status &status) {
  return status.ok() ? std::string() : repository::for_a_person(status.error());
}

// Read as binary so that the index compares byte for byte. A file that cannot be opened gives an
// empty string and no failure of its own.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A repository with a ten-line file committed, its line 3 changed on disk.
fs::path make_repository(GitFixture &git, const std::string &name) {
  // The name is relative to the fixture's folder, and init makes the repository's folder there.
  git.git("init -q -b main " + name);
  std::string text;
  for (int i = 0; i < 10; ++i) text += "line " + std::to_string(i) + "\n";
  git.write(name + "/f.txt", text);
  git.git("add f.txt", name);
  git.git("commit -qm first", name);
  git.sh("cd " + name + " && sed -i 's/line 3$/three/' f.txt");
  return fs::canonical(git.folder() / name);
}

// A FIFO where the library will open a file, and the file as it was once the FIFO goes.
struct Planted {
  // Where the FIFO stands, which is also where the kept file goes back to.
  fs::path at;
  fs::path kept; // the file moved aside, none when there was none
};

// Opening a FIFO for reading blocks until something opens it for writing, and nothing here does,
// so a plain open of this path does not return. The file already there has to be moved first,
// since mkfifo fails on a path that exists.
Planted plant_fifo(const fs::path &at) {
  Planted out{at, {}};
  if (fs::exists(at)) {
    out.kept = at.string() + ".kept";
    // A rename keeps the file's bytes and mode as they were, so a loose object comes back exactly
    // as git wrote it.
    fs::rename(at, out.kept);
  }
  EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
  return out;
}

// With nothing kept, removing the FIFO is the whole mend: the path is absent again, as before. For
// the included configuration the include line stays in .git/config, which does no harm, since git
// passes over an include whose file is missing.
void mend(const Planted &planted) {
  fs::remove(planted.at);
  if (!planted.kept.empty()) fs::rename(planted.kept, planted.at);
}

// The id is taken by value because it is cut to its 40 hex digits, which drops the newline git
// prints after it. The first two digits name the folder: "ab12..." lies at .git/objects/ab/12...
fs::path loose_object(const fs::path &repository, std::string id) {
  id.resize(40);
  return repository / ".git/objects" / id.substr(0, 2) / id.substr(2);
}

// One way to make a read wait. Finding the place may itself run git or edit the configuration, so
// it has to happen while the repository is still healthy; passing its result to plant_fifo gives
// that order.
struct Hostile {
  const char *name;
  // Where the FIFO goes in the repository `r`.
  std::function<fs::path(GitFixture &, const fs::path &r)> place;
};

// make_repository writes no such file, so nothing is moved aside and the mend leaves none.
const Hostile kAttributes{"attributes", [](GitFixture &, const fs::path &r) {
                            return r / ".gitattributes";
                          }};
const Hostile kIgnore{"ignore", [](GitFixture &, const fs::path &r) { return r / ".gitignore"; }};
const Hostile kInclude{"include", [](GitFixture &, const fs::path &r) {
                         // For repository r1 this is r1.inc beside it, outside the working tree,
                         // so it does not show up there as an untracked file.
                         const fs::path included =
                             r.parent_path() / (r.filename().string() + ".inc");
                         // The stream is a temporary, closed at the end of this statement, so the
                         // include is on disk before the FIFO is planted. Appending keeps the
                         // settings init wrote.
                         std::ofstream(r / ".git/config", std::ios::app)
                             << "[include]\n\tpath = " << included.string() << "\n";
                         return included;
                       }};
// ":f.txt" names the blob the index holds for the file. Git looks it up before the FIFO takes the
// object's place.
const Hostile kIndexBlob{"index-blob", [](GitFixture &git, const fs::path &r) {
                           return loose_object(r, git.git("rev-parse :f.txt", r));
                         }};
// The branch can still be resolved to an id; it is reading the commit object behind that id that
// waits.
const Hostile kHeadCommit{"head-commit", [](GitFixture &git, const fs::path &r) {
                            return loose_object(r, git.git("rev-parse HEAD", r));
                          }};

// A write as the window would send it, read from the healthy repository, and what shows it done.
struct Edit {
  const char *name;
  // Runs before the FIFO is planted and may prepare the repository as well as read it; the check
  // in done runs after the mend and the second write.
  std::function<diff::Write(GitFixture &, const fs::path &r)> make;
  std::function<void(GitFixture &, const fs::path &r)> done;
};

// Supplies the ids that tie a write to the content it was made from, so it must run on a healthy
// repository. A failed read is recorded as a test failure and gives empty texts.
core::worktrees::FileTexts texts_of(const fs::path &r) {
  auto repo = repository::open(r);
  EXPECT_TRUE(repo.ok());
  auto reader = repository::Reader::of(std::move(*repo));
  EXPECT_TRUE(reader.ok());
  auto read = reader->texts("f.txt");
  EXPECT_TRUE(read.ok());
  return read.ok() ? *read : core::worktrees::FileTexts{};
}

const Edit kIndexText{
    "index-text",
    [](GitFixture &, const fs::path &r) -> diff::Write {
      return diff::IndexText{"f.txt", texts_of(r).index_id, LineSplice{3, 4, "three\n"}};
    },
    [](GitFixture &git, const fs::path &r) {
      EXPECT_NE(git.git("diff --cached -U0", r).find("+three"), std::string::npos);
    }};
// The flag chooses the direction: false stages the named files, true, as in the next edit, takes
// them out of the index again.
const Edit kStage{"stage",
                  [](GitFixture &, const fs::path &) -> diff::Write {
                    return diff::Stage{{"f.txt"}, false};
                  },
                  [](GitFixture &git, const fs::path &r) {
                    EXPECT_EQ(git.git("diff --cached --name-only", r), "f.txt\n");
                  }};
// The file is staged by git first, otherwise there would be nothing to take back and an empty
// staged list would prove nothing.
const Edit kUnstage{"unstage",
                    [](GitFixture &git, const fs::path &r) -> diff::Write {
                      git.git("add f.txt", r);
                      return diff::Stage{{"f.txt"}, true};
                    },
                    [](GitFixture &git, const fs::path &r) {
                      EXPECT_EQ(git.git("diff --cached --name-only", r), "");
                    }};
const Edit kRestore{"restore",
                    [](GitFixture &, const fs::path &r) -> diff::Write {
                      return diff::Restore{"f.txt", texts_of(r).folder_id.value_or(""),
                                           LineSplice{3, 4, "line 3\n"}};
                    },
                    [](GitFixture &git, const fs::path &r) {
                      EXPECT_EQ(read_file(r / "f.txt"), git.git("show HEAD:f.txt", r));
                    }};

// Every case has a repository of its own, and the same write is sent to it twice, first with the
// FIFO in place and then after the mend. The table pairs each obstacle with chosen edits, not with
// all of them.
TEST(RepositoryWriteWorkers, AWriteOnAStuckRepositoryCostsItsAnswerAndWorksOnceMended) {
  const struct Case {
    const Hostile &hostile;
    const Edit &edit;
  } cases[] = {
      {kInclude, kIndexText},     {kInclude, kStage},       {kInclude, kUnstage},
      {kInclude, kRestore},       {kAttributes, kIndexText}, {kAttributes, kStage},
      {kAttributes, kUnstage},    {kAttributes, kRestore},  {kIgnore, kStage},
      {kIndexBlob, kIndexText},   {kIndexBlob, kRestore},   {kHeadCommit, kStage},
      {kHeadCommit, kUnstage},    {kHeadCommit, kRestore},
  };
  GitFixture git;
  boost::asio::thread_pool blocking{2};
  auto writes = file_writes::FileWrites::make();
  Workers workers(kDeadline);
  int number = 0;
  for (const Case &c : cases) {
    const std::string name = std::string(c.hostile.name) + "/" + c.edit.name;
    const fs::path r = make_repository(git, "r" + std::to_string(++number));
    // The order of these steps matters: the write is made while the repository can be read, the
    // copies of index and file come next because making an unstage changes the index, and the FIFO
    // comes last.
    const diff::Write write = c.edit.make(git, r);
    const std::string index_before = read_file(r / ".git/index");
    const std::string file_before = read_file(r / "f.txt");
    const Planted planted = plant_fifo(c.hostile.place(git, r));

    const auto stuck = test::await(diff::write_one(r, writes, write, blocking.get_executor(), {}));
    EXPECT_TRUE(unreadable(error_of(stuck))) << name << ": " << error_of(stuck);
    // Nothing written, no lock left.
    EXPECT_EQ(read_file(r / ".git/index"), index_before) << name;
    EXPECT_FALSE(fs::exists(r / ".git/index.lock")) << name;
    EXPECT_EQ(read_file(r / "f.txt"), file_before) << name;
    // ls -A lists dot files too, so a hidden leftover at the top of the repository is counted.
    // grep exits with 1 when it counts nothing, and "|| true" keeps that from making the command
    // fail.
    EXPECT_EQ(git.sh("cd " + r.string() + " && ls -A | grep -c calloverdine || true"), "0\n")
        << name;

    mend(planted);
    // Sent again unchanged: the ids it carries still describe the index and the file, since the
    // refused attempt left both as they were.
    const auto mended = test::await(diff::write_one(r, writes, write, blocking.get_executor(), {}));
    EXPECT_TRUE(mended.ok()) << name << ": " << error_of(mended);
    c.edit.done(git, r);
  }
  // Waits for the pool's outstanding work, so a step still blocked there would hold the test up at
  // this point.
  blocking.join();
}

TEST(RepositoryWriteWorkers, AWindowsStagingOfAStuckRepositoryIsAnsweredAndAnotherIsDone) {
  GitFixture git;
  const fs::path stuck = make_repository(git, "stuck");
  // Left unmended: this repository has to stay stuck while the other one is served.
  plant_fifo(kAttributes.place(git, stuck));
  const fs::path healthy = make_repository(git, "healthy");
  Workers workers(kDeadline);
  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    // The ASSERT macros return from the function, which a coroutine cannot do, so a failed
    // expectation is followed by co_return instead.
    if (!client) co_return;
    Channel &commands = client->commands;
    // The caller picks the diff's number, and the answers are told apart by it. With && the
    // staging is not sent when opening could not be sent.
    const auto stage = [&](std::uint32_t diff, const fs::path &folder) -> asio::awaitable<bool> {
      co_return co_await commands.send(
                 ClientCommand(command::OpenWorktreeDiff{diff, folder.string(), {}})) &&
          co_await commands.send(
                 ClientCommand(command::StageWorktreeFiles{diff, 1, {"f.txt"}, false}));
    };
    // The number is captured by value because the predicate is used after this call has returned
    // its awaitable.
    const auto written = [&](std::uint32_t diff) {
      return next_such<event::WorktreeWritten>(
          commands, [diff](const event::WorktreeWritten &w) { return w.diff == diff; });
    };
    EXPECT_TRUE(co_await stage(1, stuck));
    const auto refused = co_await written(1);
    // The message separates the ways to fail: no answer at all, an answer without an error
    // ("none"), and an answer with some other error.
    EXPECT_TRUE(refused && refused->error && unreadable(*refused->error))
        << (refused ? refused->error.value_or("none") : "no answer");
    EXPECT_TRUE(co_await stage(2, healthy));
    // Asked over the same client after the refusal, so the stuck repository has cost neither the
    // connection nor the next window's staging.
    const auto done = co_await written(2);
    EXPECT_TRUE(done && !done->error) << (done ? done->error.value_or("") : "no answer");
  });
  EXPECT_EQ(git.git("diff --cached --name-only", healthy), "f.txt\n");
  EXPECT_FALSE(fs::exists(stuck / ".git/index.lock"));
}

TEST(RepositoryWriteWorkers, TheChecksBeforeWorktreeBranchAndTagChangesAnswerTheWorkersError) {
  GitFixture git;
  const fs::path healthy = make_repository(git, "healthy");
  // The branch starts at HEAD, so it holds no commit that main lacks, and head is also the id of
  // its tip when it is deleted below.
  git.git("branch -q topic", healthy);
  const std::string head = git.git("rev-parse HEAD", healthy).substr(0, 40);
  const fs::path stuck = make_repository(git, "stuck");
  git.git("branch -q topic", stuck);
  // Has to follow the branch command above: git reads the included configuration too and would
  // wait on the FIFO itself.
  plant_fifo(kInclude.place(git, stuck));
  boost::asio::thread_pool blocking{2};
  Workers workers(kDeadline);
  // No terminal has a folder in use and the second callback succeeds at once, so terminals stand
  // in the way of neither the check nor the removal.
  const worktrees::tasks::Terminals terminals{
      [] { return worktrees::removal::TerminalFolders{}; },
      [](std::uint64_t) -> boost::asio::awaitable<core::Status> { co_return core::ok(); }};

  // Each change's answer, from a repository's folder, and whether it said the repository could
  // not be read.
  using Answer = std::function<std::optional<std::string>(const fs::path &from)>;
  // The order counts on the healthy repository: "remove" takes away the "-fresh" worktree that
  // "create" made, and "delete-branch" needs topic to exist and not be checked out.
  const struct Case {
    const char *name;
    Answer answer;
  } cases[] = {
      {"create",
       [&](const fs::path &from) {
         return test::await(worktrees::tasks::create(
                                command::CreateWorktree{1, from.string(), "fresh",
                                                        (from.string() + "-fresh"), false, head},
                                {blocking.get_executor()}))
             .error;
       }},
      {"switch",
       [&](const fs::path &from) {
         return test::await(
                    worktrees::tasks::switch_to(command::SwitchWorktree{2, from.string(), "topic"},
                                                {blocking.get_executor()}))
             .error;
       }},
      {"check",
       [&](const fs::path &from) {
         return test::await(worktrees::tasks::check_removal(
                                command::CheckRemoval{3, from.string(), "", "topic"}, terminals,
                                {blocking.get_executor()}))
             .error;
       }},
      {"remove",
       [&](const fs::path &from) {
         return test::await(worktrees::tasks::remove(
                                command::RemoveWorktree{4, from.string(), from.string() + "-fresh",
                                                        false, std::nullopt},
                                terminals, {blocking.get_executor()}))
             .error;
       }},
      {"tag",
       [&](const fs::path &from) {
         return test::await(
                    worktrees::tasks::create_tag(command::CreateTag{5, from.string(), "v1", head},
                                                 {blocking.get_executor()}))
             .error;
       }},
      {"delete-branch",
       [&](const fs::path &from) {
         return test::await(worktrees::tasks::delete_branch(
                                command::DeleteBranch{6, from.string(), {"topic", head}},
                                {blocking.get_executor()}))
             .error;
       }},
  };
  // "switch" finds the changed file; a healthy repository answers every other change.
  for (const Case &c : cases) {
    const auto failed = c.answer(stuck);
    EXPECT_TRUE(failed && unreadable(*failed)) << c.name << ": " << failed.value_or("none");
    const auto done = c.answer(healthy);
    if (std::string_view(c.name) == "switch") {
      // The changed file is f.txt from make_repository. This refusal shows that the repository was
      // read, and it leaves main checked out, so topic can be deleted later in the table.
      EXPECT_EQ(done, "healthy has 1 changed file not yet committed. Commit or stash it first.");
    } else {
      // The message is evaluated only when the expectation fails, which is when there is an error
      // to dereference.
      EXPECT_FALSE(done) << c.name << ": " << *done;
    }
  }
  // What the healthy repository is left with shows that the answers without an error stood for
  // work done: the tag exists, the branch is gone, and so is the worktree's folder.
  EXPECT_EQ(git.git("tag --list", healthy), "v1\n");
  EXPECT_EQ(git.git("branch --list topic", healthy), "");
  EXPECT_FALSE(fs::exists(healthy.string() + "-fresh"));
  blocking.join();
}

// Here a stuck repository is answered with no value instead of an error text, the same for the
// commit as for the bytes.
TEST(RepositoryWriteWorkers, AWorkflowSourceFolderOfAStuckRepositoryHasNoKnownCommitOrBases) {
  GitFixture git;
  const fs::path healthy = make_repository(git, "healthy");
  Workers workers(kDeadline);
  // --short=7 is a minimum, and git prints more digits when seven are ambiguous; the cut keeps
  // seven and drops the newline.
  const std::string commit = git.git("rev-parse --short=7 HEAD", healthy).substr(0, 7);
  using Bytes = std::vector<std::pair<std::string, std::string>>;
  const Bytes at_head{{"f.txt", git.git("show HEAD:f.txt", healthy)}};
  EXPECT_EQ(test::await(workflow_sources::head_commit(healthy, {})), commit);
  EXPECT_EQ(test::await(workflow_sources::head_bytes(healthy, {"f.txt"}, {})), at_head);
  for (const Hostile *hostile : {&kInclude, &kHeadCommit}) {
    const fs::path stuck = make_repository(git, std::string("stuck-") + hostile->name);
    plant_fifo(hostile->place(git, stuck));
    EXPECT_EQ(test::await(workflow_sources::head_commit(stuck, {})), std::nullopt) << hostile->name;
    EXPECT_EQ(test::await(workflow_sources::head_bytes(stuck, {"f.txt"}, {})), std::nullopt)
        << hostile->name;
  }
  // Asked again after both stuck repositories, to show that their waits did not spoil later reads
  // of a healthy one.
  EXPECT_EQ(test::await(workflow_sources::head_commit(healthy, {})), commit);
  EXPECT_EQ(test::await(workflow_sources::head_bytes(healthy, {"f.txt"}, {})), at_head);
}

} // namespace repository_write_workers_test
} // namespace terminal_host::test
