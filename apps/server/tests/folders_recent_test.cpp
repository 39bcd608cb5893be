// The recent-folders list: which visits count, frecency order, aging and the 500-folder cap, and
// its state file: what the loader refuses, the exact text written, and a list of long paths that
// still loads after it was written.

#include "apps/server/terminal_host/folders/recent_folders.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "apps/server/tests/support/pty_helpers.h"
#include "core/storage/file_io.h"

namespace terminal_host::folders {
namespace {

namespace fs = std::filesystem;
using Clock = RecentFolders::Clock;
using test::TempFolder;

// A fixed present keeps ages and scores independent of the real clock.
constexpr std::uint64_t kNow = 1'800'000'000;

// Builds a time from whole seconds since the clock's epoch, the same unit in which the state file
// stores "last".
Clock::time_point at(std::uint64_t seconds) {
  return Clock::time_point(std::chrono::seconds(seconds));
}

void write_text(const fs::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// For files that exist: the result of the read is dereferenced directly.
std::string read_text(const fs::path &path) { return *storage::read_file(path); }

// Builds a valid state file with folders "/f0", "/f1" and so on, each last visited at second 5.
// `rank` is pasted in as text, and a count of 0 gives an empty list.
std::string visits_json(std::size_t count, const std::string &rank = "1") {
  std::string out = R"({"version":1,"folders":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += R"({"path":"/f)" + std::to_string(i) + R"(","rank":)" + rank + R"(,"last":5})";
  }
  return out + "]}";
}

TEST(RecentFolders, MissingFileStartsEmptyAndTheFirstVisitWritesIt) {
  TempFolder temp;
  // The folder "state" does not exist yet, so the first write has to create it.
  const fs::path file = temp.path() / "state" / "recent-folders.json";
  auto list = RecentFolders::open(file, std::nullopt);
  EXPECT_TRUE(list->visits().empty());
  // Opening the list alone must not leave a file behind.
  EXPECT_FALSE(fs::exists(file));
  list->visit_at("/srv/app", at(kNow));
  // The whole text is compared, which fixes the member order, the rank written as 1.0 and the time
  // as whole seconds.
  EXPECT_EQ(read_text(file),
            R"({"version":1,"folders":[{"path":"/srv/app","rank":1.0,"last":1800000000}]})");
  // A full minute after the first visit, so this one counts and lifts the rank to 2.
  list->visit_at("/srv/app", at(kNow + 60));
  list->visit_at("/srv/web", at(kNow + 61));
  // A second list read from the file must equal the one in memory.
  EXPECT_EQ(RecentFolders::open(file, std::nullopt)->visits(), list->visits());
  EXPECT_EQ(list->visits()[0].rank, 2.0);
}

TEST(RecentFolders, LoadingKeepsWhatIsSoundAndStartsOverOtherwise) {
  // Valid JSON padded with spaces up to the size limit. White space after the value is allowed, so
  // size is the only thing that separates this case from the one with a single byte more.
  const std::string exact = [] {
    std::string text = visits_json(1);
    return text + std::string(kRecentFoldersFileMost - text.size(), ' ');
  }();
  struct Case {
    std::string name;
    std::string text;
    std::size_t kept;
  };
  // Two kinds of damage are told apart. A visit with a missing or doubled member makes the loader
  // give up the whole file, while a rank of zero or less costs only that visit: of the ranks 0, -1
  // and 3, one remains.
  const std::vector<Case> cases = {
      {"exactly 1 MiB", exact, 1},
      {"one byte more", exact + " ", 0},
      {"version 2", R"({"version":2,"folders":[]})", 0},
      {"not JSON", "{", 0},
      {"trailing text", visits_json(1) + "x", 0},
      {"missing last", R"({"version":1,"folders":[{"path":"/a","rank":1}]})", 0},
      {"doubled rank", R"({"version":1,"folders":[{"path":"/a","rank":1,"rank":2,"last":0}]})", 0},
      {"array form and unknown member",
       R"({"folders":[["/a",2.5,7],{"x":1,"path":"/b","rank":1,"last":0}],"version":1})", 2},
      {"zero and negative ranks dropped",
       R"({"version":1,"folders":[{"path":"/a","rank":0,"last":0},{"path":"/b","rank":-1,"last":0},)"
       R"({"path":"/d","rank":3,"last":0}]})",
       1},
      {"600 visits keep the first 500", visits_json(600), 500},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no state carries over from the one before.
    TempFolder temp;
    const fs::path file = temp.path() / "recent-folders.json";
    write_text(file, c.text);
    auto list = RecentFolders::open(file, std::nullopt);
    EXPECT_EQ(list->visits().size(), c.kept);
    // The file stays as it was until a counted visit rewrites it.
    EXPECT_EQ(read_text(file), c.text);
  }
}

TEST(RecentFolders, VisitsThatDoNotCount) {
  TempFolder temp;
  const fs::path file = temp.path() / "recent-folders.json";
  // The second argument is the home folder, which is not worth remembering as a recent one.
  auto list = RecentFolders::open(file, fs::path("/home/u"));
  list->visit_at("/work", at(kNow));
  const std::string before = read_text(file);
  // A relative path, an empty one, the home folder, the home folder spelled with extra slashes,
  // and a path that is not valid UTF-8.
  for (std::string_view folder : {std::string_view("relative/x"), std::string_view(""),
                                  std::string_view("/home/u"), std::string_view("/home//u/"),
                                  std::string_view("/bad\xff")}) {
    list->visit_at(folder, at(kNow + 100));
  }
  // 59 seconds after the counted visit is still within the minute, so neither rank nor time
  // changes.
  list->visit_at("/work", at(kNow + 59));
  EXPECT_EQ(read_text(file), before);
  ASSERT_EQ(list->visits().size(), 1u);
  // The minute runs from the last counted visit. Had the visit at 59 seconds moved the stored
  // time, this one would come a second later and be passed over.
  list->visit_at("/work", at(kNow + 60));
  EXPECT_EQ(list->visits()[0].rank, 2.0);
  EXPECT_EQ(list->visits()[0].last, kNow + 60);
}

TEST(RecentFolders, RankedByFrecency) {
  TempFolder temp;
  const fs::path file = temp.path() / "recent-folders.json";
  // Writing the file directly sets ranks and ages that visits could not easily produce: 8 days, 10
  // minutes, 2 hours and 5 minutes old.
  write_text(file, R"({"version":1,"folders":[)"
                   R"({"path":"/old-favourite","rank":10,"last":)" + std::to_string(kNow - 8 * 86400) + "},"
                   R"({"path":"/one","rank":1,"last":)" + std::to_string(kNow - 600) + "},"
                   R"({"path":"/three","rank":3,"last":)" + std::to_string(kNow - 7200) + "},"
                   R"({"path":"/tie","rank":1,"last":)" + std::to_string(kNow - 300) + "}]}");
  auto list = RecentFolders::open(file, std::nullopt);
  // Scores 2.5, 4, 6 and 4: the tie keeps stored order.
  EXPECT_EQ(list->ranked(at(kNow)),
            (std::vector<fs::path>{"/three", "/one", "/tie", "/old-favourite"}));
}

TEST(RecentFolders, AgingFadesRanksWhenTheirSumWouldPass10000) {
  TempFolder temp;
  const fs::path file = temp.path() / "recent-folders.json";
  // The stored ranks add up to 9999.5, so one more visit would make 10000.5 and set off the aging.
  write_text(file, R"({"version":1,"folders":[{"path":"/big","rank":9998.5,"last":0},)"
                   R"({"path":"/small","rank":1,"last":0}]})");
  auto list = RecentFolders::open(file, std::nullopt);
  list->visit_at("/new", at(kNow));
  const auto visits = list->visits();
  ASSERT_EQ(visits.size(), 2u); // /small fell to 0.9 and vanished
  EXPECT_DOUBLE_EQ(visits[0].rank, 9998.5 * 0.9);
  // The visit that set off the aging is not faded itself and enters with a full rank of 1.
  EXPECT_EQ(visits[1], (Visit{"/new", 1, kNow}));
}

TEST(RecentFolders, The501stFolderDropsTheLowestScored) {
  // Without a file path the list lives in memory only.
  auto list = RecentFolders::open(std::nullopt, std::nullopt);
  // An old folder, then 499 recent ones: the old one scores 0.25, the rest 4.
  list->visit_at("/old", at(kNow - 30 * 86400));
  // With "/old" these fill the list to exactly 500, so the next new folder is the one that forces
  // a drop.
  for (int i = 0; i < 499; ++i) list->visit_at("/f" + std::to_string(i), at(kNow));
  list->visit_at("/newest", at(kNow));
  const auto ranked = list->ranked(at(kNow));
  ASSERT_EQ(ranked.size(), 500u);
  EXPECT_EQ(std::count(ranked.begin(), ranked.end(), fs::path("/old")), 0);
  // All the remaining folders score the same, so stored order decides and the latest addition
  // comes last.
  EXPECT_EQ(ranked.back(), fs::path("/newest"));
}

// 300 folders of 4,000-byte paths would make a 1.2 MB file that the next start refuses, losing
// every folder: the writer leaves out the lowest-scored ones instead.
TEST(RecentFolders, LongPathsNeverMakeAFileTheLoaderRefuses) {
  TempFolder temp;
  const fs::path file = temp.path() / "recent-folders.json";
  auto list = RecentFolders::open(file, std::nullopt);
  std::vector<std::string> all;
  std::uint64_t when = kNow;
  for (int i = 0; i < 300; ++i) {
    // Visits a minute apart, with every 7th folder visited twice: scores differ.
    when = kNow + static_cast<std::uint64_t>(i) * 60;
    // Counting from 1000 keeps the number at four digits, so each path has 1 + 4 + 3995 = 4000
    // bytes.
    all.push_back("/" + std::to_string(1000 + i) + std::string(3995, 'x'));
    list->visit_at(all.back(), at(when));
    // Exactly a minute later, so the second visit counts and the rank becomes 2. The next folder
    // is visited at that same moment, so time never runs backwards.
    if (i % 7 == 0) list->visit_at(all.back(), at(when + 60));
  }
  EXPECT_LE(fs::file_size(file), kRecentFoldersFileMost);
  auto reopened = RecentFolders::open(file, std::nullopt);
  const auto kept = reopened->visits();
  // At somewhat over 4,000 bytes a visit, 1 MiB has room for about 259 of the 300. The bounds
  // leave some slack but still catch a writer that drops far too many.
  ASSERT_GT(kept.size(), 200u);
  EXPECT_LT(kept.size(), all.size());
  // What was left out of the file must be gone from memory as well.
  EXPECT_EQ(kept, list->visits());
  // The newest folder, scored highest when the last drop happened, stays.
  EXPECT_EQ(kept.back().path, all.back());
}

TEST(RecentFolders, ConcurrentVisitsAllCountAndTheFileHoldsThemAll) {
  TempFolder temp;
  const fs::path file = temp.path() / "recent-folders.json";
  auto list = RecentFolders::open(file, std::nullopt);
  std::vector<std::thread> threads;
  // Four threads with 25 paths each make 100 different folders. None repeats, so the one-minute
  // rule drops no visit, and the count stays below the cap of 500.
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) list->visit_at(fmt::format("/t{}/{}", t, i), at(kNow));
    });
  }
  for (auto &thread : threads) thread.join();
  // Reading the file back shows that the last write held every thread's visits, and not just an
  // earlier state of the list.
  EXPECT_EQ(RecentFolders::open(file, std::nullopt)->visits().size(), 100u);
}

} // namespace
} // namespace terminal_host::folders
