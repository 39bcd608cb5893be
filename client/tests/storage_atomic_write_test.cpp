// Replacing whole state files: content, modes, links, leftovers, refusals, concurrent writers
// and a writer killed at random moments.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "client/storage/atomic_write.h"
#include "client/tests/support/temp_dir.h"

namespace {

using client_test::mode_of;
using client_test::read_text;
using client_test::TempDir;
using client_test::write_text;
namespace fs = std::filesystem;

// Directory iteration has no defined order, so the names are sorted to compare with a literal
// list. Names that begin with a dot are included, which is how a forgotten temporary file shows up
// in the checks below.
std::vector<std::string> entries(const fs::path &folder) {
  std::vector<std::string> out;
  for (const auto &entry : fs::directory_iterator(folder))
    out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Rebuilds the name atomic_write gives its temporary file: for "state.json" in process 1234 it is
// ".state.json-1234.tmp". Tests plant links and leftovers there, so this has to change together
// with the naming in the storage code.
std::string temporary_name(const std::string &name) {
  return "." + name + "-" + std::to_string(::getpid()) + ".tmp";
}

// The ASSERT leaves only this helper, not the calling test. It still has to come first, because
// the next line dereferences the result.
void expect_written(const core::Result<storage::WriteOutcome> &result) {
  ASSERT_TRUE(result.ok()) << result.error().joined();
  EXPECT_FALSE(result->folder_sync_warning) << result->folder_sync_warning->joined();
}

TEST(AtomicWrite, ReplacesTheFileWith0600AndLeavesNothingBeside) {
  TempDir dir;
  // Longer than the new text, so a write over the old bytes without truncation would leave a
  // visible tail. The 0644 mode differs from the expected 0600, so the mode check cannot pass by
  // inheritance.
  write_text(dir / "state.json", "old content that is longer");
  ::chmod((dir / "state.json").c_str(), 0644);
  expect_written(storage::atomic_write(dir / "state.json", "new"));
  EXPECT_EQ(read_text(dir / "state.json"), "new");
  EXPECT_EQ(mode_of(dir / "state.json"), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});

  // Empty content is a valid state file, not a refusal or a removal.
  expect_written(storage::atomic_write(dir / "state.json", ""));
  EXPECT_EQ(fs::file_size(dir / "state.json"), 0u);
}

TEST(AtomicWrite, CreatesMissingFolders) {
  TempDir dir;
  expect_written(storage::atomic_write(dir / "a/b/c/state.json", "x"));
  EXPECT_EQ(read_text(dir / "a/b/c/state.json"), "x");
}

TEST(AtomicWrite, LinkAtTheTargetIsReplacedNotFollowed) {
  TempDir dir;
  write_text(dir / "elsewhere", "keep");
  // Renaming over a link replaces the link itself, so the file it pointed to must keep its text.
  fs::create_symlink(dir / "elsewhere", dir / "state.json");
  expect_written(storage::atomic_write(dir / "state.json", "new"));
  EXPECT_FALSE(fs::is_symlink(dir / "state.json"));
  EXPECT_EQ(read_text(dir / "state.json"), "new");
  EXPECT_EQ(read_text(dir / "elsewhere"), "keep");
}

TEST(AtomicWrite, LinkAtTheTemporaryPathFailsAndIsRemoved) {
  TempDir dir;
  write_text(dir / "state.json", "old");
  write_text(dir / "victim", "victim");
  // The link points to an existing file, so a writer that followed it would overwrite "victim".
  fs::create_symlink(dir / "victim", dir / temporary_name("state.json"));

  const auto result = storage::atomic_write(dir / "state.json", "new");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "save durable workspace state");
  EXPECT_EQ(result.error().system_error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read_text(dir / "state.json"), "old");
  EXPECT_EQ(read_text(dir / "victim"), "victim");
  // The failed call has to remove the link. The process id, and so the temporary name, stays the
  // same, and the retry below would otherwise meet the same obstacle.
  EXPECT_FALSE(fs::is_symlink(dir / temporary_name("state.json")));

  expect_written(storage::atomic_write(dir / "state.json", "new"));
  EXPECT_EQ(read_text(dir / "state.json"), "new");
}

TEST(AtomicWrite, LeftoverTemporaryIsReusedWithItsMode) {
  TempDir dir;
  // Planted under this process's own id, so the next write meets it. The text is longer than "new"
  // to show that the leftover is emptied before use.
  write_text(dir / temporary_name("state.json"), "leftover from a crash, long text");
  ::chmod((dir / temporary_name("state.json")).c_str(), 0640);
  expect_written(storage::atomic_write(dir / "state.json", "new"));
  EXPECT_EQ(read_text(dir / "state.json"), "new");
  // A mode passed when opening a file counts only if the file is created. The leftover therefore
  // keeps its 0640, and the rename carries it to the target.
  EXPECT_EQ(mode_of(dir / "state.json"), 0640u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, NameThatIsNotUtf8GetsAReadableTemporaryName) {
  TempDir dir;
  // The byte 0xFF never occurs in valid UTF-8, yet Linux accepts it in a file name. The target
  // must keep the raw byte; only the temporary name is made readable.
  const std::string name = "state-\xff.json";
  // The temporary name shows U+FFFD in place of the bad byte: a link there proves it is used.
  fs::create_symlink(dir / "victim", dir / temporary_name("state-\xEF\xBF\xBD.json"));
  // Fails on the planted link and clears it, so the same call succeeds on the next line.
  ASSERT_FALSE(storage::atomic_write(dir / name, "x").ok());
  expect_written(storage::atomic_write(dir / name, "x"));
  EXPECT_EQ(read_text(dir / name), "x");
  // The link dangled from the start, so a file here would mean that one of the writes had gone
  // through it.
  EXPECT_FALSE(fs::exists(dir / "victim"));
}

TEST(AtomicWrite, PathsWithoutAFileAreRefused) {
  // Two separate refusals: the root has no parent to hold a temporary file, and a path ending in
  // ".." has a parent but names no file.
  EXPECT_EQ(storage::atomic_write("/", "x").error().joined(),
            "state file needs a parent directory");
  EXPECT_EQ(storage::atomic_write("/tmp/..", "x").error().joined(), "state file needs a file name");
}

TEST(AtomicWrite, FolderInTheWayIsTheSystemErrorAlone) {
  TempDir dir;
  write_text(dir / "file", "");
  // "file" is a regular file, so the folder "sub" cannot be made under it.
  const auto result = storage::atomic_write(dir / "file/sub/state.json", "x");
  ASSERT_FALSE(result.ok());
  // One link in the chain means the system error comes without the "save durable workspace state"
  // context that failures of the write itself carry.
  EXPECT_EQ(result.error().chain().size(), 1u);
  EXPECT_EQ(result.error().system_error(), std::errc::not_a_directory);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"file"});
}

// Runs `body` in a child process without root's power to ignore permissions; returns its exit
// status. The folders it uses are handed to that user first.
int run_unprivileged(const std::vector<fs::path> &owned, const std::function<int()> &body) {
  constexpr uid_t kNobody = 65534;
  // Only root needs the handover. An ordinary user is already bound by permission bits and owns
  // the folders the test made.
  if (::geteuid() == 0) {
    // The modes the tests set, 0500 and 0300, restrict through the owner's bits, so the child must
    // own the folders for those bits to apply to it.
    for (const fs::path &path : owned)
      EXPECT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  }
  // The child works on a copy of this process's memory: the body can read what it captured, but a
  // failed expectation in there would never reach the parent. That is why the body reports through
  // small exit codes.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group is changed first, since after setuid the process no longer has the right to change
    // it. _exit skips destructors and exit handlers, so the child does not delete the temporary
    // folder the parent still uses. 100 stays apart from the codes the bodies return.
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which cannot be mistaken for the 0 of a passing body.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AtomicWrite, FolderThatCannotBeWrittenKeepsTheOldContent) {
  TempDir dir;
  fs::create_directory(dir / "s");
  write_text(dir / "s/state.json", "old");
  ::chmod((dir / "s").c_str(), 0500);
  // With 0500 the owner can list and enter the folder but create nothing in it, so the write fails
  // before the target is touched. The outer folder is handed over as well because the child has to
  // pass through it.
  const int status = run_unprivileged({dir.path(), dir / "s"}, [&] {
    const auto result = storage::atomic_write(dir / "s/state.json", "new");
    // Each way to fail has its own code, so the mismatch printed below tells which check failed: 1
    // for an unexpected success, 2 for a different error.
    if (result.ok()) return 1;
    if (result.error().joined() != "save durable workspace state: Permission denied") return 2;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_text(dir / "s/state.json"), "old");
}

TEST(AtomicWrite, FolderFlushFailureAfterTheRenameIsSuccessWithAWarning) {
  TempDir dir;
  fs::create_directory(dir / "s");
  write_text(dir / "s/state.json", "old");
  // Write and search but no read: files can be made inside, the folder cannot be opened.
  ::chmod((dir / "s").c_str(), 0300);
  const int status = run_unprivileged({dir.path(), dir / "s"}, [&] {
    const auto result = storage::atomic_write(dir / "s/state.json", "new");
    if (!result.ok()) return 1;
    // By the time the folder is opened for flushing, the rename has already put the new content in
    // place. Reporting failure would wrongly suggest that the old content is still there, so the
    // problem travels inside a successful outcome.
    if (!result->folder_sync_warning) return 2;
    if (result->folder_sync_warning->system_error() != std::errc::permission_denied) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
  ::chmod((dir / "s").c_str(), 0700);
  EXPECT_EQ(read_text(dir / "s/state.json"), "new");
  // Listing needs the read bit, so this works for an ordinary user only after the mode was put
  // back to 0700.
  EXPECT_EQ(entries(dir / "s"), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, ConcurrentWritersOfOneTargetEachLeaveAWholeFile) {
  TempDir dir;
  const fs::path target = dir / "gitconfig";
  // All threads share one process id and therefore one temporary name for this target. Unless the
  // writers take turns, they would write into and rename each other's file.
  constexpr int kThreads = 6;
  constexpr int kRounds = 8;
  std::vector<std::string> contents;
  // Each writer has its own letter and length, from 20000 times 'a' to 25000 times 'f', so a mixed
  // or shortened file equals none of them.
  for (int t = 0; t < kThreads; ++t)
    contents.push_back(std::string(20000 + t * 1000, 'a' + t));

  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Spelled differently on purpose: one folder, two spellings, one lock.
      const fs::path path = t % 2 ? target : dir.path() / "." / "gitconfig";
      for (int i = 0; i < kRounds; ++i) {
        if (!storage::atomic_write(path, contents[t]).ok()) ++failures;
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(failures, 0);
  // Which writer comes last is left to the scheduler, so any one of the complete contents is
  // accepted.
  EXPECT_NE(std::find(contents.begin(), contents.end(), read_text(target)), contents.end());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"gitconfig"});
}

TEST(AtomicWrite, WriterKilledAtAnyMomentLeavesOldOrNewWhole) {
  TempDir dir;
  const fs::path target = dir / "workspace.json";
  // The two versions differ in letter and length, 200000 against 150003 bytes, so a cut or mixed
  // file matches neither.
  const std::string first(200000, 'o');
  const std::string second = std::string(150000, 'n') + "end";
  const auto started = std::chrono::steady_clock::now();
  // This timed write sets the scale for the random delay below, and it makes sure a whole file
  // exists before the first kill.
  expect_written(storage::atomic_write(target, first));
  const auto one_write = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);

  // The writer reports each finished write through a pipe; the kill comes after a random number
  // of them plus a random part of one more write, so it lands before, inside and after renames
  // however loaded the machine is.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> writes_before_kill(1, 4);
  std::uniform_int_distribution<std::int64_t> delay(0, one_write.count() + 200);
  int seen_first = 0;
  int seen_second = 0;
  for (int round = 0; round < 60; ++round) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      // Runs until killed. Even turns write the second version and odd turns the first, so a kill
      // soon after one reported write tends to find the second, and after two the first.
      for (int i = 0;; ++i) {
        (void)storage::atomic_write(target, i % 2 ? first : second);
        const char done = 1;
        (void)!::write(report[1], &done, 1);
      }
    }
    ::close(report[1]);
    // Each read blocks until the child has finished another write. The parent closed its own
    // writing end, so a child that died early gives 0 here instead of a wait without end.
    for (int n = writes_before_kill(random); n > 0; --n) {
      char done;
      ASSERT_EQ(::read(report[0], &done, 1), 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(report[0]);

    // The child has been waited for, so no late rename can change the file between the kill and
    // this read.
    const std::string now = read_text(target);
    if (now == first) {
      ++seen_first;
    } else if (now == second) {
      ++seen_second;
    } else {
      FAIL() << "round " << round << ": torn file of " << now.size() << " bytes";
    }
  }
  // Kills landed on both sides of renames, so the check above saw both versions.
  EXPECT_GT(seen_first, 0);
  EXPECT_GT(seen_second, 0);
  // Killed writers may leave their temporary files; a later write still succeeds.
  expect_written(storage::atomic_write(target, "final"));
  EXPECT_EQ(read_text(target), "final");
}

} // namespace

// Written ahead, the new content waits beside the target until the rename; given up, it goes.
TEST(PreparedReplacement, TakesEffectOnlyWhenReplacedAndLeavesNothingWhenGivenUp) {
  TempDir dir;
  write_text(dir / "daemon.json", "old");
  // The ".prepared" part keeps this file apart from the temporary file a plain atomic_write of the
  // same target would use in this process.
  const std::string prepared = ".daemon.json-" + std::to_string(::getpid()) + ".prepared.tmp";
  {
    auto replacement = storage::PreparedReplacement::prepare(dir / "daemon.json", "new");
    ASSERT_TRUE(replacement.ok()) << replacement.error().joined();
    EXPECT_EQ(read_text(dir / "daemon.json"), "old");
    EXPECT_EQ(read_text(dir / prepared), "new");
    EXPECT_EQ(mode_of(dir / prepared), 0600u);
    ASSERT_TRUE(replacement->replace().ok());
    // Flushing the folder is a separate step after the rename, and its problem is again a warning,
    // since the new content is already in place.
    EXPECT_FALSE(replacement->flush_folder().folder_sync_warning);
    EXPECT_EQ(read_text(dir / "daemon.json"), "new");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"daemon.json"});
    // Used up: a second rename has nothing to move.
    EXPECT_FALSE(replacement->replace().ok());
  }
  EXPECT_EQ(read_text(dir / "daemon.json"), "new");
  {
    // This one is never put in place: leaving the block destroys it, and that has to remove the
    // prepared file while the target keeps "new".
    auto replacement = storage::PreparedReplacement::prepare(dir / "daemon.json", "newer");
    ASSERT_TRUE(replacement.ok()) << replacement.error().joined();
  }
  EXPECT_EQ(read_text(dir / "daemon.json"), "new");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"daemon.json"});
}

TEST(PreparedReplacement, RefusesWhatAtomicWriteRefuses) {
  TempDir dir;
  EXPECT_FALSE(storage::PreparedReplacement::prepare("/", "x").ok());
  // A folder stands where the file should go. prepare() only writes beside the target and so
  // succeeds; the conflict appears at the rename.
  fs::create_directories(dir / "taken.json" / "inside");
  auto replacement = storage::PreparedReplacement::prepare(dir / "taken.json", "x");
  ASSERT_TRUE(replacement.ok());
  // A folder in the way of the rename: the error, the folder untouched, no leftover.
  const core::Status replaced = replacement->replace();
  ASSERT_FALSE(replaced.ok());
  EXPECT_NE(replaced.error().joined().find("save durable workspace state"), std::string::npos);
  EXPECT_EQ(replaced.error().system_error(), std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(dir / "taken.json" / "inside"));
  // The replacement object is still alive here, so the failed replace() itself must have removed
  // the prepared file.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken.json"});
}

TEST(AtomicWriteAll, EachFileIsReplacedOrLeftAsItWasAndNothingIsLeftBeside) {
  TempDir dir;
  fs::create_directories(dir / "kept" / "2.vt" / "inside"); // a folder in the way of one rename
  write_text(dir / "kept/1.vt", "old one");
  const std::string large(1 << 20, 'x');
  // One batch mixes successes, a failed rename, a missing folder, a duplicate and a refused path,
  // to show that a failure does not stop the entries after it. Results come in the order of this
  // list, one for each entry.
  const std::vector<storage::FileContent> files = {
      {dir / "kept/1.vt", "new one"},
      {dir / "kept/2.vt", "never lands"},
      {dir / "fresh/deeper/3.vt", large},
      {dir / "kept/4.vt", "first"},
      {dir / "kept/4.vt", "second"}, // the same target twice: the later content wins
      {"/", "refused"},
  };
  const auto results = storage::atomic_write_all(files);
  ASSERT_EQ(results.size(), files.size());
  expect_written(results[0]);
  ASSERT_FALSE(results[1].ok());
  EXPECT_NE(results[1].error().joined().find("save durable workspace state"), std::string::npos);
  EXPECT_EQ(results[1].error().system_error(), std::errc::is_a_directory);
  expect_written(results[2]);
  expect_written(results[3]);
  expect_written(results[4]);
  EXPECT_FALSE(results[5].ok());

  EXPECT_EQ(read_text(dir / "kept/1.vt"), "new one");
  EXPECT_EQ(mode_of(dir / "kept/1.vt"), 0600u);
  EXPECT_TRUE(fs::is_directory(dir / "kept" / "2.vt" / "inside"));
  EXPECT_EQ(read_text(dir / "fresh/deeper/3.vt"), large);
  EXPECT_EQ(read_text(dir / "kept/4.vt"), "second");
  // The extra parentheses keep the macro from splitting the list at its commas. The absence of
  // dotted names also covers the temporary file of the failed "2.vt".
  EXPECT_EQ(entries(dir / "kept"), (std::vector<std::string>{"1.vt", "2.vt", "4.vt"}));
  EXPECT_EQ(entries(dir / "fresh/deeper"), std::vector<std::string>{"3.vt"});
}

TEST(AtomicWriteAll, BatchesAndSingleWritesOfTheSameTargetsEachLeaveWholeFiles) {
  TempDir dir;
  std::vector<std::string> contents;
  // Content i is 4096 * (i + 1) copies of its own letter, from 4096 times 'a' to 32768 times 'h',
  // so a blend of two is recognised.
  for (int i = 0; i < 8; ++i)
    contents.push_back(std::string(4096 * (i + 1), char('a' + i)));
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; round < 20; ++round) {
        if (w % 2 == 0) {
          // Targets named in a different order by each batch writer.
          std::vector<storage::FileContent> files;
          for (int i = 0; i < 8; ++i) {
            // Writer 0 goes from t0 to t7 and writer 2 from t7 to t0. If a batch took its locks in
            // the order given, the two could each hold what the other waits for, and the test
            // would hang.
            const int n = w == 0 ? i : 7 - i;
            // The contents shift by one each round: in round 3, target t6 gets contents[(6 + 3) %
            // 8], which is contents[1].
            files.push_back({dir / ("t" + std::to_string(n)), contents[(n + round) % 8]});
          }
          for (const auto &result : storage::atomic_write_all(files))
            ASSERT_TRUE(result.ok());
        } else {
          // Single writers move through the targets too: in round 0, writer 1 takes t1 and writer
          // 3 takes t3, so they keep crossing the batches.
          const int n = (round + w) % 8;
          ASSERT_TRUE(storage::atomic_write(dir / ("t" + std::to_string(n)), contents[n]).ok());
        }
      }
    });
  }
  for (auto &writer : writers)
    writer.join();
  for (int i = 0; i < 8; ++i) {
    const std::string text = read_text(dir / ("t" + std::to_string(i)));
    EXPECT_NE(std::find(contents.begin(), contents.end(), text), contents.end()) << i;
  }
  // Exactly the eight targets: a leftover temporary file would raise the count.
  EXPECT_EQ(entries(dir.path()).size(), 8u);
}
