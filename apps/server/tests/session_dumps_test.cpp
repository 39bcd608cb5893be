// Dumps shared among windows: the places they render in, and HTML too large for one answer
// refused before it is built.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/server/terminal_host/sessions/dump_places.h"
#include "apps/server/terminal_host/sessions/screen_dump.h"
#include "core/shared/dump.h"
#include "terminal-engine/emulator.h"

namespace terminal_host::sessions {
namespace {

namespace asio = boost::asio;
using Taken = std::optional<core::Result<DumpPlaces::Place>>;

constexpr std::size_t kLarge = 1000 * 500;
constexpr std::size_t kSmall = 80 * 24;

// Runs what is ready (the loop stops each time it runs out of work).
void settle(asio::io_context &io) {
  io.restart();
  io.poll();
}

// A request for a place, answered into its slot as the loop runs.
std::shared_ptr<Taken> ask(asio::io_context &io, const DumpPlaces &places, std::uint64_t window,
                           std::size_t cells) {
  auto slot = std::make_shared<Taken>();
  asio::co_spawn(
      io,
      [](DumpPlaces places, std::uint64_t window, std::size_t cells,
         std::shared_ptr<Taken> slot) -> asio::awaitable<void> {
        auto taking = places.take(window, cells);
        slot->emplace(co_await std::move(taking));
      }(places, window, cells, slot),
      asio::detached);
  settle(io);
  return slot;
}

bool holds(const std::shared_ptr<Taken> &slot) { return *slot && (*slot)->ok(); }

// Two processors, two places: a large screen's dump holds one, and the other is kept for small
// screens. Another window's large dump waits, while a small one is served at once, before it.
TEST(DumpPlaces, ASmallScreenNeverWaitsBehindOtherWindowsLargeOnes) {
  asio::io_context io;
  const DumpPlaces places(2);
  auto first = ask(io, places, 1, kLarge);
  ASSERT_TRUE(holds(first));
  auto second = ask(io, places, 2, kLarge);
  EXPECT_FALSE(*second) << "a large dump took the place kept for small screens";
  auto small = ask(io, places, 3, kSmall);
  ASSERT_TRUE(holds(small));
  // The small one ends first: the large one still waits for a large place.
  small->reset();
  settle(io);
  EXPECT_FALSE(*second);
  first->reset();
  settle(io);
  EXPECT_TRUE(holds(second));
}

// Of the windows waiting, the one holding fewest goes first, whoever came first; and a window
// with as many dumps under way as it may have is refused the next at once.
TEST(DumpPlaces, TheWindowHoldingFewestGoesFirstAndEachWindowsLineIsBounded) {
  asio::io_context io;
  const DumpPlaces places(16); // two large places and one kept for small screens
  auto a1 = ask(io, places, 1, kLarge);
  auto b1 = ask(io, places, 2, kLarge);
  ASSERT_TRUE(holds(a1));
  ASSERT_TRUE(holds(b1));
  auto a2 = ask(io, places, 1, kLarge); // comes first, but its window holds one
  auto c1 = ask(io, places, 3, kLarge);
  EXPECT_FALSE(*a2);
  EXPECT_FALSE(*c1);
  b1->reset();
  settle(io);
  EXPECT_TRUE(holds(c1));
  EXPECT_FALSE(*a2);

  // Window 1 holds its share and waits for one more: two more may wait (a small screen's too,
  // since the window is at its share), the next is refused.
  auto a3 = ask(io, places, 1, kSmall);
  auto a4 = ask(io, places, 1, kLarge);
  EXPECT_FALSE(*a3);
  EXPECT_FALSE(*a4);
  auto refused = ask(io, places, 1, kLarge);
  ASSERT_TRUE(*refused);
  ASSERT_FALSE((*refused)->ok());
  EXPECT_NE((*refused)->error().message().find("dumps under way"), std::string::npos);
  // The others gone, the window's small screen goes first, then its large ones in turn.
  a1->reset();
  c1->reset();
  settle(io);
  EXPECT_TRUE(holds(a3));
  EXPECT_FALSE(*a2);
  a3->reset();
  settle(io);
  EXPECT_TRUE(holds(a2));
  EXPECT_FALSE(*a4);
  a2->reset();
  settle(io);
  EXPECT_TRUE(holds(a4));
}

// However many windows dump their large screens, few of the host's processors render them at
// once: one for every eight, at least one, at most three. The rest are left for typing, and a
// small screen's dump is served beside them all the same.
TEST(DumpPlaces, LargeRendersTakeOneProcessorInEight) {
  struct Case {
    std::size_t processors;
    std::size_t large_at_once;
  };
  const Case cases[] = {{1, 1}, {2, 1}, {4, 1}, {8, 1}, {15, 1}, {16, 2}, {24, 3}, {64, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.processors << " processors");
    EXPECT_EQ(large_renders(c.processors), c.large_at_once);
    asio::io_context io;
    const DumpPlaces places(c.processors);
    std::vector<std::shared_ptr<Taken>> large;
    for (std::uint64_t window = 1; window <= 8; ++window)
      large.push_back(ask(io, places, window, kLarge));
    const auto rendering = std::count_if(large.begin(), large.end(), holds);
    EXPECT_EQ(std::size_t(rendering), c.large_at_once);
    EXPECT_TRUE(holds(ask(io, places, 9, kSmall)));
    // Each large one that ends lets one waiting in.
    for (auto &slot : large) {
      if (holds(slot)) slot->reset();
    }
    settle(io);
    EXPECT_EQ(std::size_t(std::count_if(large.begin(), large.end(), holds)), c.large_at_once);
  }
}

// A dump woken to look again (its wait already over) whose coroutine is cancelled just then
// throws at its next wait, as every wait of a cancelled coroutine does: it leaves the line all
// the same. The place goes on to the dumps after it, and its window is not counted as having a
// dump under way for ever.
TEST(DumpPlaces, ADumpWhoseWaitThrowsLeavesTheLine) {
  asio::io_context io;
  const DumpPlaces places(2); // one large place and one kept for small screens
  constexpr std::uint64_t kThrowing = 3;
  for (std::size_t i = 0; i < kDumpsPerWindow; ++i) {
    SCOPED_TRACE(i);
    auto holder = ask(io, places, 1, kLarge);
    ASSERT_TRUE(holds(holder)) << "a dump no longer waiting holds the line";
    // The second dump's coroutine is cancelled by the first as soon as it takes the place: the
    // second's wake is then under way.
    asio::cancellation_signal cancel;
    auto first = std::make_shared<Taken>();
    asio::co_spawn(
        io,
        [](DumpPlaces places, std::shared_ptr<Taken> slot,
           asio::cancellation_signal *cancel) -> asio::awaitable<void> {
          auto taking = places.take(2, kLarge);
          slot->emplace(co_await std::move(taking));
          cancel->emit(asio::cancellation_type::terminal);
        }(places, first, &cancel),
        asio::detached);
    bool threw = false;
    asio::co_spawn(
        io,
        [](DumpPlaces places, bool *threw) -> asio::awaitable<void> {
          try {
            auto taking = places.take(kThrowing, kLarge);
            (void)co_await std::move(taking);
          } catch (const boost::system::system_error &) {
            *threw = true;
          }
        }(places, &threw),
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    settle(io); // both wait
    holder->reset(); // both are woken to look again
    settle(io);
    ASSERT_TRUE(holds(first));
    ASSERT_TRUE(threw);
    first->reset();
    settle(io);
  }
  auto holder = ask(io, places, 1, kLarge);
  auto after = ask(io, places, 2, kLarge);
  EXPECT_FALSE(*after);
  holder->reset();
  settle(io);
  EXPECT_TRUE(holds(after)) << "the place went to a dump that was no longer waiting";
  after->reset();
  settle(io);
  auto again = ask(io, places, kThrowing, kSmall);
  EXPECT_TRUE(holds(again)) << (*again && !(*again)->ok() ? (*again)->error().message() : "");
}

terminal_engine::Emulator screen(std::uint16_t cols, std::uint16_t rows,
                                 const std::string &output) {
  auto made = terminal_engine::Emulator::new_with_scrollback({cols, rows, 8, 16}, 1 << 20);
  EXPECT_TRUE(made.ok());
  made->feed(output);
  return std::move(made).value();
}

// What a screen's HTML takes at least is never more than what it takes, however its cells are
// styled; a screen whose cells are all plain takes just that plus its line breaks.
TEST(ScreenDumps, TheLeastHtmlOfAScreenIsNeverMoreThanItsHtml) {
  struct Case {
    const char *name;
    std::string output;
  };
  const Case cases[] = {
      {"Blank", ""},
      {"Plain", "hello\r\nworld"},
      {"ColourEveryCell", "\x1b[31mx\x1b[32my\x1b[31mx\x1b[32my\x1b[0m"},
      {"AttributesAndEscapes", "\x1b[1;3;4;9m<a&b>\x1b[0m \x1b[7mrev\x1b[8mhid"},
      {"WideAndMarks", "\xe7\x95\x8c\xe7\x95\x8c|e\xcc\x81\x1b[33m\xe7\x95\x8c"},
      {"SameLookDifferentStyles", "\x1b[5mblink\x1b[0mplain"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const terminal_engine::ScreenCopy copy = screen(12, 3, c.output).screen_copy();
    const auto [cells, runs] = copy.runs();
    const std::string html = core::shared::dump::html(copy.snapshot());
    EXPECT_LE(core::shared::dump::html_least_bytes(cells, runs), html.size());
    // The runs are the spans the HTML has.
    std::size_t spans = 0;
    for (auto at = html.find("<span"); at != std::string::npos; at = html.find("<span", at + 1))
      ++spans;
    EXPECT_EQ(runs, spans);
  }
}

// The largest screen with a colour of its own in every cell: its HTML (a span per cell) would
// pass what one answer carries, and is refused on its least size, never built; the same screen
// dumps whole as text, and a plain screen as large dumps whole as HTML.
TEST(ScreenDumps, HtmlPastTheAnswerBoundIsRefusedBeforeItIsBuilt) {
  std::string styled;
  for (int i = 0; i < 1000 * 500 / 2; ++i)
    styled += "\x1b[31mx\x1b[32my";
  const terminal_engine::ScreenCopy copy = screen(1000, 500, styled).screen_copy();
  const auto [cells, runs] = copy.runs();
  EXPECT_GT(core::shared::dump::html_least_bytes(cells, runs), kMaxDumpBytes);
  auto html = render_dump(copy, core::shared::dump::DumpFormat::Html);
  ASSERT_FALSE(html.ok());
  EXPECT_NE(html.error().message().find("too large to dump as HTML"), std::string::npos);
  auto text = render_dump(copy, core::shared::dump::DumpFormat::Text);
  ASSERT_TRUE(text.ok()) << text.error().report();

  // DECALN: every cell an E, one span a row.
  const terminal_engine::ScreenCopy plain = screen(1000, 500, "\x1b#8").screen_copy();
  auto whole = render_dump(plain, core::shared::dump::DumpFormat::Html);
  ASSERT_TRUE(whole.ok()) << whole.error().report();
  EXPECT_TRUE(whole->ends_with("</pre>"));
}

} // namespace
} // namespace terminal_host::sessions
