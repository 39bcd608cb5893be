// Compression of cold scrollback pages: a step at a time, invisible to every reader, and undone
// page by page where the scrollback changes again.
#include <gtest/gtest.h>

#include "terminal-engine/vt/formatter.h"
#include "terminal-engine/vt/tests/support/vt_test.h"

namespace {

using vt::CompressionMode;
using vt::CompressionResult;
using vt::testing::options;

std::string output(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i)
    out += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) +
           "\x1b[m with some repeated text \xe4\xb8\xad e\xcc\x81\r\n";
  return out;
}

size_t compressed_pages(const vt::Terminal& t) {
  size_t n = 0;
  for (const auto& p : t.screen(vt::ScreenKind::primary).history().pages()) n += p->compressed();
  return n;
}

std::string whole_text(const vt::Terminal& t) {
  return vt::format_plain(t, vt::ScreenKind::primary, 0, 0,
                          t.total_rows(vt::ScreenKind::primary) - 1, t.cols() - 1, false);
}

TEST(Compression, StepsThroughColdPagesAndChangesNothingVisible) {
  vt::Terminal t(options(80, 10, 256 * 1024));
  t.feed(output(0, 2000));
  const std::string vt_text = vt::format_vt(t);
  const size_t pages = t.screen().history().pages().size();
  ASSERT_GT(pages, 4u);

  uint64_t activity = t.compression_activity();
  int steps = 0;
  CompressionResult r;
  while ((r = t.compress()) == CompressionResult::pending) ++steps;
  EXPECT_EQ(r, CompressionResult::complete);
  EXPECT_EQ(steps + 1, static_cast<int>(pages - 1));  // one step per cold page
  EXPECT_EQ(compressed_pages(t), pages - 1);          // the newest page still takes rows
  EXPECT_GT(t.compression_activity(), activity);

  size_t raw = 0, packed = 0;
  for (const auto& p : t.screen().history().pages())
    if (p->compressed()) {
      raw += p->bytes();
      packed += p->compressed_bytes();
    }
  EXPECT_LT(packed * 4, raw);

  // A checkpoint inflates each page into a copy it frees after use: every page stays
  // compressed and unloaded, and the activity where it was.
  activity = t.compression_activity();
  EXPECT_EQ(vt::format_vt(t), vt_text);
  EXPECT_EQ(compressed_pages(t), pages - 1);
  for (const auto& p : t.screen().history().pages())
    if (p->compressed()) EXPECT_FALSE(p->loaded());
  EXPECT_EQ(t.compression_activity(), activity);
  // Other reads keep their copies until later steps free them.
  EXPECT_EQ(vt::format_plain(t, vt::ScreenKind::primary, 0, 0, 5, 0, false).substr(0, 4), "line");
  EXPECT_TRUE(t.screen().history().pages()[0]->loaded());
  EXPECT_EQ(t.compress(CompressionMode::full), CompressionResult::complete);
  for (const auto& p : t.screen().history().pages())
    if (p->compressed()) EXPECT_FALSE(p->loaded());
  EXPECT_EQ(t.compress(), CompressionResult::complete);  // nothing left
}

TEST(Compression, LaterChangesSeeTheSameRows) {
  // Small pages, so that growing the screen takes rows back from compressed pages.
  vt::Terminal packed(options(80, 5, 64 * 1024));
  vt::Terminal plain(options(80, 5, 64 * 1024));
  for (auto* t : {&packed, &plain}) t->feed(output(0, 300));
  packed.compress(CompressionMode::full);
  ASSERT_GT(compressed_pages(packed), 3u);

  for (auto* t : {&packed, &plain}) {
    t->feed(output(300, 100));     // prunes old pages and adds new ones
    t->resize({80, 60, 1, 1});     // takes rows back from the history
    t->resize({33, 60, 1, 1});     // rewraps every row
    t->scroll_viewport_delta(-7);
  }
  EXPECT_EQ(whole_text(packed), whole_text(plain));
  EXPECT_EQ(packed.viewport_text(), plain.viewport_text());
  EXPECT_EQ(vt::format_vt(packed), vt::format_vt(plain));
}

}  // namespace
