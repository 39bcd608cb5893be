// The parked checkpoint store: its free-space map, and real files in a temporary folder (holes
// punched, reads and writes that fail on demand, the named-file fallback).

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/parked_store.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"
#include "apps/server/tests/support/broken_file.h"
#include "apps/server/tests/support/pty_helpers.h"

namespace terminal_host::sessions::parked_store {
namespace {

using Runs = std::map<std::uint64_t, std::uint64_t>;
using test::BrokenFile;

// Every write, flush and punch queued so far has run.
void flush() { terminal_threads::write([] {}).blocking_recv(); }

// A failed create is recorded here and comes back as null, so each test asserts on the pointer
// before using it. Passing false for `unnamed` selects the named-file fallback.
std::shared_ptr<Store> make_store(const test::TempFolder &folder, bool unnamed = true) {
  auto store = Store::create(folder.path(), unnamed);
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().report());
  return store.ok() ? *store : nullptr;
}

// One row of the free-space table, counted in pages. A `Space` is written as its end followed by
// its free runs, each mapping a first page to a length: {20, {{2, 1}, {10, 5}}} ends at page 20
// with pages 2 and 10 to 14 free.
struct SpaceCase {
  const char *name;
  Space before;
  // An allocation of `pages` when `give_back` is false, else a give-back of `pages` at `page`.
  bool give_back;
  std::uint64_t page;
  std::uint64_t pages;
  Space after;
  // Compared only in allocation rows; give-back rows leave it 0.
  std::uint64_t allocated; // first page of an allocation
};

TEST(ParkedSpace, AllocatesFirstFitAndMergesWhatIsGivenBack) {
  const std::vector<SpaceCase> cases = {
      {"first run long enough, rest kept", {20, Runs{{2, 1}, {10, 5}}}, false, 0, 3,
       {20, Runs{{2, 1}, {13, 2}}}, 10},
      {"exact fit removes the run", {20, Runs{{2, 1}, {10, 3}}}, false, 0, 3,
       {20, Runs{{2, 1}}}, 10},
      {"nothing fits: from the end", {20, Runs{{2, 1}}}, false, 0, 2, {22, Runs{{2, 1}}}, 20},
      {"empty store", {0, Runs{}}, false, 0, 1, {1, Runs{}}, 0},
      {"highest region lowers the end", {8, Runs{}}, true, 5, 3, {5, Runs{}}, 0},
      {"between two runs: one run", {20, Runs{{0, 2}, {5, 3}}}, true, 2, 3,
       {20, Runs{{0, 8}}}, 0},
      {"highest region above a free run", {8, Runs{{2, 3}}}, true, 5, 3, {2, Runs{}}, 0},
      {"touching the run after only", {20, Runs{{6, 2}}}, true, 4, 2, {20, Runs{{4, 4}}}, 0},
      {"apart from every run", {20, Runs{{0, 1}, {9, 1}}}, true, 4, 2,
       {20, Runs{{0, 1}, {4, 2}, {9, 1}}}, 0},
  };
  // A free run never reaches the end; it lowers the end instead. With end 8 and pages 2 to 4 free,
  // giving back 5 to 7 joins both into 2 to 7, which touches the end, so the end drops to 2 and no
  // run remains.
  for (const SpaceCase &c : cases) {
    Space space = c.before;
    if (c.give_back) {
      space.give_back(c.page, c.pages);
    } else {
      EXPECT_EQ(space.allocate(c.pages), c.allocated) << c.name;
    }
    EXPECT_EQ(space.end, c.after.end) << c.name;
    EXPECT_EQ(space.free, c.after.free) << c.name;
  }
}

TEST(ParkedStore, RegionsTakeWholePagesAndReadBack) {
  test::TempFolder folder;
  auto store = make_store(folder);
  ASSERT_TRUE(store);
  // 1 byte and 4096 bytes take one page, 4097 two.
  const std::vector<std::string> texts = {"a", std::string(4096, 'b'), std::string(4097, 'c'),
                                          ""};
  std::vector<Stored> kept;
  for (const auto &text : texts) kept.push_back(Stored::keep_in(store, text));
  // 1 + 1 + 2 pages for the first three texts, and one more for the empty text, which takes a page
  // of its own.
  EXPECT_EQ(store->space().end, 5u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(kept[i].in_file());
    auto bytes = kept[i].bytes();
    ASSERT_TRUE(bytes.ok()) << bytes.error().report();
    EXPECT_EQ(*bytes, texts[i]);
    EXPECT_EQ(*kept[i].bytes(), texts[i]); // read again: unchanged
  }
}

TEST(ParkedStore, ReleasedPagesArePunchedOutAndReused) {
  test::TempFolder folder;
  auto store = make_store(folder);
  ASSERT_TRUE(store);
  // 64 KiB is 16 pages, so the four regions start at pages 0, 16, 32 and 48.
  const std::string text(64 * 1024, 'x');
  std::vector<Stored> kept;
  for (int i = 0; i < 4; ++i) kept.push_back(Stored::keep_in(store, text));
  // Disk use is measured only once the queued work has run, here and after each release below.
  flush();
  const std::uint64_t full = store->disk_bytes();
  struct stat before {};
  ASSERT_EQ(::fstat(store->fd(), &before), 0);
  EXPECT_GE(full, 4 * text.size());

  // Later elements move down: from here `kept[1]` holds the third region and `kept[2]` the fourth.
  kept.erase(kept.begin() + 1); // the second region: between two held ones
  flush();
  EXPECT_LE(store->disk_bytes(), full - text.size());
  struct stat after {};
  ASSERT_EQ(::fstat(store->fd(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size); // the file keeps its size
  // Offset and length are in bytes: this reads pages 16 to 31, the released region, straight from
  // the store. Zeros show the data is gone from the file and not just marked free in the map.
  auto hole = store->read(text.size(), text.size());
  ASSERT_TRUE(hole.ok());
  EXPECT_EQ(*hole, std::string(text.size(), '\0'));
  EXPECT_EQ(store->space().free, (Runs{{16, 16}}));

  // The freed pages are taken first; the others read back unchanged.
  kept.push_back(Stored::keep_in(store, "again"));
  // "again" took page 16, leaving 17 to 31 free.
  EXPECT_EQ(store->space().free, (Runs{{17, 15}}));
  EXPECT_EQ(*kept.back().bytes(), "again");
  EXPECT_EQ(*kept[0].bytes(), text);
  EXPECT_EQ(*kept[2].bytes(), text);

  kept.clear();
  flush();
  // With no region held, the free runs merge down to page 0 and the end follows them.
  EXPECT_EQ(store->space().end, 0u);
  EXPECT_TRUE(store->space().free.empty());
  EXPECT_EQ(store->disk_bytes(), 0u);
}

TEST(ParkedStore, AFailedWriteLeavesTheSpaceAsItWasAndKeepsTheBytesInMemory) {
  test::TempFolder folder;
  auto store = make_store(folder);
  ASSERT_TRUE(store);
  // 5000 bytes take pages 0 and 1, and "b" takes page 2. Dropping the first leaves a two-page run
  // below a held page, with the end at 3.
  Stored first = Stored::keep_in(store, std::string(5000, 'a'));
  Stored second = Stored::keep_in(store, "b");
  { Stored gone = std::move(first); }
  flush();
  const Space before = store->space();
  {
    BrokenFile broken(store->fd(), BrokenFile::Fail::Writes);
    // Three pages don't fit the two-page run, so this allocation extends the end from 3 to 6; the
    // failure has to undo that.
    auto written = store->write(std::string(3 * 4096, 'c'));
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().report().find("write a parked checkpoint"), std::string::npos);
    EXPECT_EQ(store->space().end, before.end);
    EXPECT_EQ(store->space().free, before.free);

    // `keep_in` reports no error when the write fails: the bytes stay in the `Stored` itself, and
    // `in_file()` tells the two cases apart.
    Stored kept = Stored::keep_in(store, "in memory");
    EXPECT_FALSE(kept.in_file());
    EXPECT_EQ(*kept.bytes(), "in memory");
  }
  // The next checkpoint tries the file again.
  Stored again = Stored::keep_in(store, "in the file");
  EXPECT_TRUE(again.in_file());
  EXPECT_EQ(*again.bytes(), "in the file");
}

TEST(ParkedStore, AFailedReadIsReportedAndTheRegionReadsLater) {
  test::TempFolder folder;
  auto store = make_store(folder);
  ASSERT_TRUE(store);
  Stored kept = Stored::keep_in(store, "screen and scrollback");
  {
    // Reads fail only while `broken` lives. The failed read must not give up the region, since the
    // same `Stored` is read again after the block.
    BrokenFile broken(store->fd(), BrokenFile::Fail::Reads);
    auto bytes = kept.bytes();
    ASSERT_FALSE(bytes.ok());
    EXPECT_NE(bytes.error().report().find("read a parked checkpoint"), std::string::npos);
  }
  EXPECT_EQ(*kept.bytes(), "screen and scrollback");
}

TEST(ParkedStore, TheNamedFileNeverStaysInTheFolder) {
  test::TempFolder folder;
  auto store = make_store(folder, false);
  ASSERT_TRUE(store);
  Stored kept = Stored::keep_in(store, "named");
  EXPECT_TRUE(kept.in_file());
  EXPECT_EQ(*kept.bytes(), "named");
  // Checked while the store is open and holds a checkpoint: the name is already gone, and the open
  // descriptor alone keeps the file readable.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(ParkedStore, AFolderThatCannotHoldTheFileIsAnError) {
  test::TempFolder folder;
  // The subfolder doesn't exist, and `create` reports that instead of making it.
  auto store = Store::create(folder.path() / "missing");
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().report().find("create "), std::string::npos);
  // A null store is accepted: the bytes are kept in memory, so callers can go on without a file.
  EXPECT_EQ(Stored::keep_in(nullptr, "kept").bytes().value_or(""), "kept");
}

} // namespace
} // namespace terminal_host::sessions::parked_store
