// The caches a published replica shares among the windows that show it.

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/session_shared.h"

namespace terminal_host::sessions {
namespace {

using core::terminal::HistoryCut;
using core::terminal::TerminalSnapshot;

// Leaves the checkpoint null when text_bytes is 0, which is how a test gets a publication that has
// a history cut but no text to go with it.
PublishedRef publication(std::optional<HistoryCut> cut, std::size_t text_bytes) {
  TerminalSnapshot snapshot;
  snapshot.session_id = 4;
  if (text_bytes > 0) snapshot.checkpoint = std::make_shared<const std::string>(text_bytes, 'h');
  snapshot.history_cut = cut;
  return publish_snapshot(std::move(snapshot));
}

TEST(PublishedCaches, FourBasesAreSharedAndAFifthGoesUnshared) {
  const PublishedRef published = publication(std::nullopt, 0);
  const auto &caches = published->caches;
  // Holding the cells here keeps each one alive after the cache forgets it, so a new cell cannot
  // take the address of an old one and the pointer comparisons below stay meaningful.
  std::vector<std::shared_ptr<FramedOnce>> cells;
  for (std::uint64_t base = 1; base <= 4; ++base) {
    cells.push_back(caches.frame_for(base, true));
    ASSERT_TRUE(cells.back());
  }
  EXPECT_EQ(caches.frame_for(3, true), cells[2]);
  // With bases 1 to 4 held, a fifth gets a null pointer and evicts nothing. A caller must
  // therefore be ready to go without a shared cell.
  EXPECT_FALSE(caches.frame_for(5, true));
  // Forgetting base 2 frees one place, so the same request for base 5 that just came back null now
  // gets a cell of its own.
  caches.forget_frame(2, true);
  auto fifth = caches.frame_for(5, true);
  ASSERT_TRUE(fifth);
  EXPECT_NE(fifth, cells[1]);

  // Without a base the flag does not count: one full frame.
  EXPECT_EQ(caches.frame_for(std::nullopt, false), caches.frame_for(std::nullopt, true));
}

TEST(PublishedCaches, FrameIsMadeOnceAndAFailureLeavesTheCellEmpty) {
  FramedOnce cell;
  int made = 0;
  auto failing = cell.get_or_make(0, [&]() -> core::Result<std::string> {
    ++made;
    return core::Error("encoder failed");
  });
  // An error is handed to the caller but not stored, so the next call for the same variant runs
  // its maker again.
  EXPECT_FALSE(failing.ok());
  for (int i = 0; i < 3; ++i) {
    auto frame = cell.get_or_make(0, [&]() -> core::Result<std::string> {
      ++made;
      return std::string("frame");
    });
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(**frame, "frame");
  }
  // One failed run plus the first round of the loop; rounds two and three got the stored frame
  // without calling their maker.
  EXPECT_EQ(made, 2);
  // Remote native windows use the two cells inside the cache; the loopback pair and the browser
  // block come with their first use.
  ASSERT_TRUE(cell.get_or_make(1, [] { return core::Result<std::string>("remote"); }).ok());
  EXPECT_FALSE(cell.has_loopback_cells());
  EXPECT_FALSE(cell.has_browser_cells());
  ASSERT_TRUE(cell.get_or_make(3, [] { return core::Result<std::string>("loopback"); }).ok());
  EXPECT_TRUE(cell.has_loopback_cells());
  EXPECT_FALSE(cell.has_browser_cells());
  ASSERT_TRUE(cell.get_or_make(7, [] { return core::Result<std::string>("browser"); }).ok());
  EXPECT_TRUE(cell.has_browser_cells());
  // Variants 0, 1, 3 and 7 were filled above and keep their first text, while the other four are
  // made here as "later". The table is indexed by variant, so it must grow along with kFramings.
  for (std::size_t variant = 0; variant < FramedOnce::kFramings; ++variant) {
    auto held = cell.get_or_make(variant, [] { return core::Result<std::string>("later"); });
    ASSERT_TRUE(held.ok());
    const char *first[] = {"frame", "remote", "later", "loopback", "later", "later", "later", "browser"};
    EXPECT_EQ(**held, first[variant]) << variant;
  }
  // kFramings is one past the last variant, and asking for it gives an error.
  EXPECT_FALSE(cell.get_or_make(FramedOnce::kFramings, [] { return core::Result<std::string>(""); }).ok());
}

TEST(PublishedCaches, TailOnlyForALongHistoryAndBuiltOnce) {
  // The cut spans 65535, one short of the 65536 that gets a tail below, although the text itself
  // is long enough.
  const PublishedRef short_cut = publication(HistoryCut{10, 10 + 65535}, 70000);
  EXPECT_FALSE(short_cut->caches.tail(*short_cut->snapshot));
  const PublishedRef no_text = publication(HistoryCut{0, 65536}, 0);
  EXPECT_FALSE(no_text->caches.tail(*no_text->snapshot));

  const PublishedRef published = publication(HistoryCut{10, 10 + 65536}, 70000);
  auto first = published->caches.tail(*published->snapshot);
  ASSERT_TRUE(first);
  // The span is taken off the text, not the cut's end: 70000 - 65536 leaves 4464 bytes, where
  // using the end, 65546, would leave 4454.
  EXPECT_EQ(first->text->size(), 70000u - 65536u);
  auto second = published->caches.tail(*published->snapshot);
  EXPECT_EQ(second->text, first->text);
  EXPECT_EQ(second->frames, first->frames);
  published->caches.forget_tail();
  // The first tail is still held here, so a different pointer proves that the text was built
  // again.
  EXPECT_NE(published->caches.tail(*published->snapshot)->text, first->text);
}

TEST(PublishedCaches, ReleaseLaterEmptiesTheCachesOnceAndNeverKeepsAPublication) {
  boost::asio::io_context io;
  const PublishedRef published = publication(HistoryCut{0, 65536}, 65536);
  auto cell = published->caches.frame_for(7, false);
  published::release_later(published, io.get_executor());
  published::release_later(published, io.get_executor()); // one release pending
  // Nothing runs on the io_context before run(), so the release is still waiting and the cache
  // must hand out the same cell.
  EXPECT_EQ(published->caches.frame_for(7, false), cell);
  PublishedRef dropped = publication(std::nullopt, 0);
  published::release_later(dropped, io.get_executor());
  // Drops this test's last reference while a release is still queued, so run() below has to cope
  // with a publication whose owner has let go.
  dropped.reset();
  io.run();
  EXPECT_NE(published->caches.frame_for(7, false), cell);
  // The flag is what keeps a second release from being queued; it has to be cleared again or this
  // publication could not be released later.
  EXPECT_FALSE(published->caches.release_pending.load());
}

} // namespace
} // namespace terminal_host::sessions
