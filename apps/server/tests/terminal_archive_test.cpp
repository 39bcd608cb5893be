// The terminal archive on real files: round trips, the checks a read makes of what it finds, the
// per-file limit and the whole archive's budget with eviction of the oldest histories.

#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "apps/server/terminal_host/terminal_archive/terminal_archive.h"
#include "apps/server/tests/support/pty_helpers.h"
#include "core/json/json.h"
#include "core/terminal/terminal_json.h"

namespace terminal_host::terminal_archive {
namespace {

namespace fs = std::filesystem;
using core::terminal::HistoryCut;
using core::terminal::TerminalSnapshot;

// A snapshot the archive accepts. Ids of one digit encode to the same size, which the limit and
// budget tests rely on. The literal is split after \x1b because the c that follows would otherwise
// be read as another hex digit.
TerminalSnapshot finished(std::uint64_t id, std::string text = "\x1b" "cline one\r\nline two") {
  TerminalSnapshot s;
  s.session_id = id;
  s.revision = 3;
  s.size = {80, 24, 8, 16};
  s.title = "done";
  s.exited = true;
  s.exit_code = 2;
  s.checkpoint = std::make_shared<const std::string>(std::move(text));
  return s;
}

std::string encoded(const TerminalSnapshot &s) { return *core::json::to_string(s); }

void write_file(const fs::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The workspace file itself is never created; its path only tells the archive where to put its
// folder, root().
struct Folder {
  test::TempFolder temp;
  fs::path workspace() const { return temp.path() / "workspace.json"; }
  fs::path root() const { return temp.path() / "terminal-archives" / "ws1"; }
};

// Having no folder is not an error for save and remove, which succeed and do nothing; only read
// reports it.
TEST(TerminalArchive, WithoutAFolderNothingIsKept) {
  TerminalArchive archive(std::nullopt, "ws1");
  EXPECT_FALSE(archive.root());
  EXPECT_TRUE(archive.save(finished(1)).ok());
  EXPECT_FALSE(archive.exists(1));
  EXPECT_EQ(archive.read(1).error().message(), "terminal history was not saved");
  EXPECT_TRUE(archive.remove(1).ok());
}

TEST(TerminalArchive, SavedHistoryReadsBackAndGoesWithRemove) {
  Folder folder;
  TerminalArchive archive(folder.workspace(), "ws1");
  ASSERT_EQ(archive.root(), folder.root());

  TerminalSnapshot snapshot = finished(7, "\x1b" "cold history|tail");
  // Both offsets lie in order within the 18 bytes of text, so the read accepts the cut.
  snapshot.history_cut = HistoryCut{3, 15};
  ASSERT_TRUE(archive.save(snapshot).ok());
  // Nobody but the owner may enter the folder, as histories hold whatever the terminal showed.
  EXPECT_EQ(fs::status(folder.root()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(archive.exists(7));

  // A second archive over the same folder (a restarted daemon) reads it.
  TerminalArchive again(folder.workspace(), "ws1");
  auto back = again.read(7);
  ASSERT_TRUE(back.ok()) << back.error().report();
  EXPECT_EQ(*back->checkpoint, *snapshot.checkpoint);
  EXPECT_EQ(back->history_cut, snapshot.history_cut);
  EXPECT_EQ(back->exit_code, 2);

  ASSERT_TRUE(again.remove(7).ok());
  EXPECT_FALSE(again.exists(7));
  EXPECT_TRUE(again.remove(7).ok()); // never archived or already gone
  // With a folder present the message differs from the one an archive without a folder gives.
  EXPECT_EQ(again.read(7).error().message(), "terminal history is unavailable");
}

TEST(TerminalArchive, OnlyFinishedHistoryIsSaved) {
  Folder folder;
  TerminalArchive archive(folder.workspace(), "ws1");
  // Differs from an accepted snapshot in the exited flag alone, so the refusal can have no other
  // cause.
  TerminalSnapshot running = finished(1);
  running.exited = false;
  EXPECT_EQ(archive.save(running).error().message(),
            "only finished terminal history can be archived");
  EXPECT_FALSE(archive.exists(1));
}

TEST(TerminalArchive, ReadRefusesWhatIsNotThisTerminalsHistory) {
  TerminalSnapshot other = finished(8);
  TerminalSnapshot running = finished(5);
  running.exited = false;
  TerminalSnapshot cut_past_end = finished(5, "\x1b" "cabc");
  // The text is 5 bytes long, so an end of 99 lies outside it.
  cut_past_end.history_cut = HistoryCut{1, 99};
  TerminalSnapshot cut_backwards = finished(5, "\x1b" "cabcdef");
  // Both offsets are inside the text; only their order is wrong.
  cut_backwards.history_cut = HistoryCut{5, 3};
  TerminalSnapshot cut_mid_character = finished(5, "\x1b" "c\xc3\xa9t\xc3\xa9");
  // Bytes 2 and 3 are the two halves of the first é, so an end at 3 would split it.
  cut_mid_character.history_cut = HistoryCut{2, 3};

  const struct {
    const char *name;
    std::string text;
    std::string message;
  } cases[] = {
      {"another terminal", encoded(other), "terminal history has the wrong identity or state"},
      {"not finished", encoded(running), "terminal history has the wrong identity or state"},
      {"text after the value", encoded(finished(5)) + " x", "terminal history is corrupt"},
      {"not JSON", "{\"session_id\":", "terminal history is corrupt"},
      {"cut past the end", encoded(cut_past_end), "terminal history is corrupt"},
      {"cut backwards", encoded(cut_backwards), "terminal history is corrupt"},
      {"cut inside a character", encoded(cut_mid_character), "terminal history is corrupt"},
  };
  Folder folder;
  TerminalArchive archive(folder.workspace(), "ws1");
  // No save comes first here, so the test makes the folder itself.
  fs::create_directories(folder.root());
  for (const auto &c : cases) {
    // Every case overwrites the same file and is read as terminal 5, which is why the snapshot
    // with id 8 has the wrong identity.
    write_file(folder.root() / "5.json", c.text);
    auto read = archive.read(5);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().message(), c.message) << c.name;
  }
  // Whitespace after the value is allowed, unlike the " x" above.
  write_file(folder.root() / "5.json", encoded(finished(5)) + " \r\n\t");
  EXPECT_TRUE(archive.read(5).ok());
}

TEST(TerminalArchive, OneFileLimitIsInclusive) {
  const std::uint64_t exact = encoded(finished(1)).size();
  Folder folder;
  // The first limit is for one file, the second for the whole archive; the second is roomy so that
  // only the first can refuse.
  TerminalArchive archive(folder.workspace(), "ws1", {exact, 1 << 20});
  EXPECT_TRUE(archive.save(finished(1)).ok());
  // The same text plus one X encodes to exact + 1 bytes, the smallest size over the limit.
  EXPECT_EQ(archive.save(finished(2, "\x1b" "cline one\r\nline twoX")).error().message(),
            "terminal history exceeds its archive limit");
  EXPECT_FALSE(archive.exists(2));

  // A file that grew past the limit on disk is refused on reading.
  write_file(folder.root() / "3.json", encoded(finished(3, std::string(exact, 'x'))));
  // The text alone is as long as the limit, so the JSON around it takes the file over.
  EXPECT_EQ(archive.read(3).error().message(), "terminal history exceeds its archive limit");
}

TEST(TerminalArchive, FullBudgetEvictsTheOldestHistories) {
  const std::uint64_t one = encoded(finished(1)).size();
  Folder folder;
  fs::create_directories(folder.root());
  // A stray file counts; a dead writer's temporary file is removed and does not.
  write_file(folder.root() / "notes.txt", std::string(10, 'n'));
  // Linux gives no process a pid this high, so the writer named here cannot be running.
  const fs::path stale = folder.root() / ".9.json-999999999.tmp";
  write_file(stale, std::string(1000, 't'));
  // Files that merely look temporary are not the archive's own: they stay.
  const std::vector<fs::path> strangers = {
      folder.root() / ".notes.tmp", folder.root() / ".9.json.tmp", folder.root() / ".x-123.tmp",
      folder.root() / ".9.json-abc.tmp", folder.root() / ".9.json-0.tmp"};
  // Empty, so they use none of the budget worked out below.
  for (const fs::path &stranger : strangers) write_file(stranger, "");

  // Room for exactly three histories and the 10 bytes of notes.txt. If the stale file's 1000 bytes
  // counted, the third save could already evict.
  TerminalArchive archive(folder.workspace(), "ws1", {1 << 20, 3 * one + 10});
  for (std::uint64_t id : {1, 2, 3}) ASSERT_TRUE(archive.save(finished(id)).ok()) << id;
  EXPECT_FALSE(fs::exists(stale));
  for (const fs::path &stranger : strangers) EXPECT_TRUE(fs::exists(stranger)) << stranger;

  // Saving the same terminal again replaces it and needs no room. (Pauses keep the files' times
  // apart on coarse file-system clocks.)
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Besides needing no room, this makes 2 newer than 3: the order by age is now 1, 3, 2.
  ASSERT_TRUE(archive.save(finished(2)).ok());
  for (std::uint64_t id : {1, 2, 3}) EXPECT_TRUE(archive.exists(id)) << id;

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(archive.save(finished(4)).ok());
  // The budget was full, so the fourth history pushes out the oldest, 1, leaving 3, 2, 4.
  EXPECT_FALSE(archive.exists(1));
  for (std::uint64_t id : {2, 3, 4}) EXPECT_TRUE(archive.exists(id)) << id;
  EXPECT_TRUE(fs::exists(folder.root() / "notes.txt"));

  // A restarted archive counts the folder again and evicts by file age.
  TerminalArchive restarted(folder.workspace(), "ws1", {1 << 20, 3 * one + 10});
  ASSERT_TRUE(restarted.save(finished(5)).ok());
  // 3 goes although 2 has the lower id, because 2 was written again later. The new archive can
  // know this only from the files.
  EXPECT_FALSE(restarted.exists(3));
  for (std::uint64_t id : {2, 4, 5}) EXPECT_TRUE(restarted.exists(id)) << id;

  // Removing frees room: the next save evicts nothing.
  ASSERT_TRUE(restarted.remove(2).ok());
  // After the removal 4 and 5 remain, so 6 is the third history and just fits.
  ASSERT_TRUE(restarted.save(finished(6)).ok());
  for (std::uint64_t id : {4, 5, 6}) EXPECT_TRUE(restarted.exists(id)) << id;
}

TEST(TerminalArchive, BudgetTakenByStrayFilesRefusesWithoutDeletingThem) {
  Folder folder;
  fs::create_directories(folder.root());
  write_file(folder.root() / "notes.txt", std::string(100, 'n'));
  // The stray file leaves 20 of 120 bytes. The snapshot's text alone is 20 bytes before any JSON,
  // so it cannot fit.
  TerminalArchive archive(folder.workspace(), "ws1", {1 << 20, 120});
  EXPECT_EQ(archive.save(finished(1)).error().message(),
            "retained terminal history exceeds its 512 MiB workspace limit");
  // With no history of its own to evict, the archive refuses the save and leaves the stray file
  // alone.
  EXPECT_TRUE(fs::exists(folder.root() / "notes.txt"));
  EXPECT_FALSE(archive.exists(1));
}

} // namespace
} // namespace terminal_host::terminal_archive
