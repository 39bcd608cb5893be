// What a terminal's program prints, and how often a window resizes it, never stalls the other
// terminals of its thread nor costs a window its connection: real shells on real PTYs, windows
// over real QUIC on 127.0.0.1.
//
// Terminals are given to the terminal threads in turn, so the terminal created a thread count
// after another shares its thread: each test makes its hostile terminal, one terminal for each
// other thread, then the terminal whose echo it times.
//
// The echo bounds are for a busy 2-core machine under AddressSanitizer; before the mends these
// tests stalled the echo for tens of seconds to minutes there (seconds in a release build).

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/server/terminal_host/sessions/terminal_threads/terminal_threads.h"
#include "apps/server/tests/support/manager_host.h"
#include "apps/server/tests/support/native_service.h"
#include "apps/server/tests/support/replica_screens.h"
#include "client/framing/shared_wire.h"
#include "core/events/connection_events.h"
#include "core/events/session_events.h"
#include "core/json/json.h"

namespace terminal_host::test {
namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;
namespace wire = framing::shared_wire;
using namespace asio::experimental::awaitable_operators;
using core::terminal::TerminalSize;
using Clock = std::chrono::steady_clock;

constexpr TerminalSize kEchoSize{80, 24, 8, 16};
// A large screen, so that each full-screen operation costs the emulator much.
constexpr TerminalSize kLargeScreen{400, 120, 8, 16};
// The longest a terminal may take to echo a line beside a hostile one. In a release build the
// echo comes in well under a second; a stall of the fault lasts far longer than this.
constexpr auto kEchoBound = 5s;

// A new session's terminal, attached to the window that made it; 0 on failure (reported).
asio::awaitable<std::uint64_t> hostile_create(Channel &commands, TerminalSize size) {
  command::Create create;
  create.size = size;
  const ClientCommand creating(create);
  EXPECT_TRUE((co_await commands.send(creating)).ok());
  auto created = co_await next_answer(commands);
  const auto *info = created ? std::get_if<event::Created>(&created->value) : nullptr;
  EXPECT_TRUE(info != nullptr) << (created ? created->name() : created.error().report());
  co_return info ? info->session.id : 0;
}

// One terminal on each terminal thread but the one that the next terminal will share with the
// terminal made just before these. They are made by a window of their own, which leaves: the
// test's windows follow only the terminals they made.
asio::awaitable<bool> hostile_fill_other_threads(ServiceRig &rig) {
  auto filling = co_await connect_client(rig);
  EXPECT_TRUE(filling.ok());
  if (!filling) co_return false;
  const std::size_t threads = sessions::terminal_threads::pool().size();
  for (std::size_t i = 1; i < threads; ++i) {
    if (co_await hostile_create(filling->commands, kEchoSize) == 0) co_return false;
  }
  filling->connection.close(0, "client detached");
  co_return true;
}

asio::awaitable<core::Status> hostile_interrupt(Channel &commands, std::uint64_t id) {
  core::terminal::KeyInput key;
  key.key = "c";
  key.modifiers.control = true;
  const ClientCommand interrupt(command::Input{id, key});
  co_return co_await commands.send(interrupt);
}

// How long the terminal takes to echo `rounds` lines typed one after another: the longest.
asio::awaitable<Clock::duration> slowest_echo(Channel &commands, ReplicaScreens &screens,
                                              std::uint64_t id, int rounds, std::string_view tag) {
  Clock::duration slowest{};
  for (int round = 0; round < rounds; ++round) {
    const std::string line = fmt::format("echo {}-{}-$((6*7))", tag, round);
    const std::string shown = fmt::format("{}-{}-42", tag, round);
    const auto typed = Clock::now();
    EXPECT_TRUE((co_await type_line(commands, id, line)).ok());
    auto echoed = co_await screen_until(commands, screens, id, shown);
    EXPECT_TRUE(echoed.ok()) << echoed.error().report();
    slowest = std::max(slowest, Clock::now() - typed);
  }
  co_return slowest;
}

double in_seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A host with two windows: `hostile` has made a terminal of `size`, and `typing` one that shares
// its terminal thread (every other thread holds a terminal of a window that left), to be timed.
struct SharedThread {
  std::unique_ptr<ServiceRig> rig;
  std::optional<NativeClient> hostile;
  std::optional<NativeClient> typing;
  std::uint64_t hostile_id = 0;
  std::uint64_t echoing = 0;
};

asio::awaitable<std::optional<SharedThread>> share_a_thread(TempFolder &home, TerminalSize size) {
  ServiceOptions options;
  options.host = manager_host(home);
  // The service shares the test's strand with its windows, so a window reads only between the
  // host's own steps: on a busy machine a flood can keep it from reading for seconds, which in
  // the daemon (each connection on a strand of its own) only a stalled window does. What is
  // checked here is the echo and what every window is answered, not the drop of a stalled one.
  options.slow_consumer = kEventDeadline;
  SharedThread shared;
  shared.rig = co_await ServiceRig::start(std::move(options));
  auto hostile = co_await connect_client(*shared.rig);
  auto typing = co_await connect_client(*shared.rig);
  EXPECT_TRUE(hostile.ok() && typing.ok());
  if (!hostile || !typing) co_return std::nullopt;
  shared.hostile.emplace(std::move(*hostile));
  shared.typing.emplace(std::move(*typing));
  shared.hostile_id = co_await hostile_create(shared.hostile->commands, size);
  EXPECT_TRUE(co_await hostile_fill_other_threads(*shared.rig));
  shared.echoing = co_await hostile_create(shared.typing->commands, kEchoSize);
  if (shared.hostile_id == 0 || shared.echoing == 0) co_return std::nullopt;
  co_return shared;
}

// A program that fills a large screen again and again, three bytes each time (DECALN), costs the
// emulator thousands of times more per byte than text: the terminal's turn ends on its time,
// not on its bytes, and the terminal on its thread echoes meanwhile.
TEST(HostileOutput, ATerminalEchoesWhileAnotherOnItsThreadPrintsCostlyOutput) {
  TempFolder home;
  run_service_test(
      [&home]() -> asio::awaitable<void> {
        auto shared = co_await share_a_thread(home, kLargeScreen);
        if (!shared) co_return;
        NativeClient &hostile = *shared->hostile;
        NativeClient &typing = *shared->typing;
        const std::uint64_t costly = shared->hostile_id;
        const std::uint64_t echoing = shared->echoing;

        EXPECT_TRUE(
            (co_await type_line(hostile.commands, costly, "yes \"$(printf '\\033#8')\"")).ok());
        // The screen full of E shows that the output runs; then its window leaves (the
        // terminal goes on) so that nothing reads its frames in the test.
        ReplicaScreens costly_copy;
        const std::string row_of_e(kLargeScreen.cols, 'E');
        auto filled = co_await screen_until(hostile.commands, costly_copy, costly, row_of_e);
        EXPECT_TRUE(filled.ok()) << filled.error().report();
        hostile.connection.close(0, "client detached");

        ReplicaScreens screens;
        const auto slowest = co_await slowest_echo(typing.commands, screens, echoing, 5, "beside");
        EXPECT_LT(slowest, kEchoBound) << "the slowest echo took " << in_seconds(slowest) << " s";

        // The costly terminal lives on, its program still printing, and answers its windows.
        const ClientCommand dump(command::Dump{costly, core::shared::dump::DumpFormat::Text});
        EXPECT_TRUE((co_await typing.commands.send(dump)).ok());
        auto dumped = co_await next_answer(typing.commands);
        const auto *text = dumped ? std::get_if<event::Dump>(&dumped->value) : nullptr;
        EXPECT_TRUE(text != nullptr) << (dumped ? dumped->name() : dumped.error().report());
        if (text)
          EXPECT_NE(text->text.find(std::string(kLargeScreen.cols, 'E')), std::string::npos);
      },
      280s);
}

// What the window that floods a terminal with resizes was answered: every Error, and whether a
// Dump showed the size the shell printed last. It follows the terminal's frames without
// rebuilding its screen (a copy replayed at every frame would cost the test more than the host).
struct FloodAnswers {
  std::vector<std::string> errors;
  bool shown = false;
};

// Reads the window's events until a Dump shows `needle`.
asio::awaitable<core::Status> flood_read(Channel &commands, FloodAnswers &answers,
                                         std::string needle) {
  while (!answers.shown) {
    auto e = co_await commands.next();
    if (!e) co_return std::move(e).error();
    if (const auto *refused = std::get_if<event::Error>(&e->value)) {
      answers.errors.push_back(refused->message);
    } else if (const auto *dumped = std::get_if<event::Dump>(&e->value)) {
      answers.shown = dumped->text.find(needle) != std::string::npos;
    }
  }
  co_return core::ok();
}

// 10,000 sizes, 500 to a write (a window that sends as fast as its connection takes them),
// then an interrupt and a line that prints the size the shell has; then Dumps, one every
// 200 ms, until one showed it.
asio::awaitable<core::Status> flood_send(Channel &commands, std::uint64_t id,
                                         const FloodAnswers &answers) {
  constexpr int kResizes = 10000;
  constexpr int kPerWrite = 500;
  for (int i = 0; i < kResizes;) {
    std::vector<std::uint8_t> frames;
    for (const int end = i + kPerWrite; i < end; ++i) {
      const std::uint16_t cols = i % 2 == 0 ? 100 : 120;
      const std::uint16_t rows = i % 2 == 0 ? 30 : 40;
      const ClientCommand resize(command::Resize{id, TerminalSize{cols, rows, 8, 16}});
      std::string json;
      CO_TRY(core::json::append(json, resize));
      const auto frame = CO_TRY(wire::packed(json, 0, false));
      frames.insert(frames.end(), frame.bytes().begin(), frame.bytes().end());
    }
    CO_TRY_AWAIT(commands.stream.write(frames));
  }
  const ClientCommand last(command::Resize{id, TerminalSize{90, 33, 8, 16}});
  CO_TRY_AWAIT(commands.send(last));
  CO_TRY_AWAIT(hostile_interrupt(commands, id));
  CO_TRY_AWAIT(type_line(commands, id, "clear; stty size"));
  const ClientCommand dump(command::Dump{id, core::shared::dump::DumpFormat::Text});
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (const auto deadline = Clock::now() + 180s; !answers.shown && Clock::now() < deadline;) {
    CO_TRY_AWAIT(commands.send(dump));
    pause.expires_after(200ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return core::ok();
}

// The flood beside the window's events; `over` once both are done.
asio::awaitable<core::Status> flood_and_read(Channel &commands, FloodAnswers &answers,
                                             std::uint64_t id, bool &over) {
  auto [sent, read] =
      co_await (flood_send(commands, id, answers) && flood_read(commands, answers, "33 90"));
  over = true;
  CO_TRY(std::move(sent));
  co_return read;
}

// The slowest echo of the other terminal, typed line after line until the hostile window is
// `over` (three lines at least).
asio::awaitable<Clock::duration> echo_beside(Channel &commands, std::uint64_t id,
                                             const bool &over) {
  ReplicaScreens screens;
  Clock::duration slowest{};
  for (int round = 0; !over || round < 3; ++round) {
    slowest = std::max(
        slowest, co_await slowest_echo(commands, screens, id, 1, fmt::format("beside-{}", round)));
  }
  co_return slowest;
}

// A window resizes a terminal (whose program prints without pause) 10,000 times: the terminal
// takes the latest size, its queue never fills (no resize nor the input after them is
// refused), and the terminal on its thread echoes meanwhile.
TEST(HostileOutput, AFloodOfResizesCoalescesWhileAnotherTerminalEchoes) {
  TempFolder home;
  run_service_test(
      [&home]() -> asio::awaitable<void> {
        auto shared = co_await share_a_thread(home, kEchoSize);
        if (!shared) co_return;
        NativeClient &resizing = *shared->hostile;
        NativeClient &typing = *shared->typing;
        const std::uint64_t flooded = shared->hostile_id;
        const std::uint64_t echoing = shared->echoing;

        // Output without pause that keeps to the screen (each line starts at its top): every
        // size the terminal takes costs it little, so what is timed is the flood itself.
        EXPECT_TRUE(
            (co_await type_line(resizing.commands, flooded, "yes \"$(printf '\\033[Hy')\""))
                .ok());
        bool flood_over = false;
        FloodAnswers answers;
        auto [read, slowest] =
            co_await (flood_and_read(resizing.commands, answers, flooded, flood_over) &&
                      echo_beside(typing.commands, echoing, flood_over));
        EXPECT_TRUE(read.ok()) << read.error().report();
        EXPECT_TRUE(answers.shown) << "the shell never printed the last size";
        EXPECT_TRUE(answers.errors.empty())
            << answers.errors.size() << " refusals, the first: " << answers.errors.front();
        EXPECT_LT(slowest, kEchoBound) << "the slowest echo took " << in_seconds(slowest) << " s";
      },
      280s);
}

// The window's dump of the terminal; an Error answer is the error, with its text.
asio::awaitable<core::Result<std::string>> hostile_dump(Channel &commands, std::uint64_t id,
                                                        core::shared::dump::DumpFormat format) {
  const ClientCommand dump(command::Dump{id, format});
  CO_TRY_AWAIT(commands.send(dump));
  auto answer = co_await next_answer(commands);
  if (!answer) co_return std::move(answer).error();
  if (const auto *refused = std::get_if<event::Error>(&answer->value)) {
    co_return core::Error(refused->message);
  }
  if (const auto *dumped = std::get_if<event::Dump>(&answer->value)) co_return dumped->text;
  co_return core::make_error("expected Dump, got {}", answer->name());
}

// The largest screen a window may make.
constexpr TerminalSize kLargestScreen{1000, 500, 8, 16};

// Whether every row of a screen of `size` but the last (where the cursor stands, part-written)
// holds x and y in turn: its text is then one wrapped line.
bool every_cell_written(const std::string &text, TerminalSize size) {
  const std::size_t cells = std::size_t{size.cols} * (size.rows - 1u);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), 'x')) >= cells / 2;
}

// A window's terminal of `size` whose program fills it with cells of two colours in turn, x and
// y, then waits; the window does not follow its screen, only asks for dumps. Its id once every
// cell is written (0 on failure, reported).
asio::awaitable<std::uint64_t> styled_screen(Channel &commands, TerminalSize size) {
  command::Create create;
  create.size = size;
  const std::size_t bytes = std::size_t{size.cols} * size.rows * 11;
  create.execution = core::terminal::TerminalCommand{
      {"sh", "-c",
       fmt::format("yes \"$(printf '\\033[31mx\\033[32my')\" | tr -d '\\n' | head -c {}; sleep 600",
                   bytes)},
      true};
  const ClientCommand creating(create);
  EXPECT_TRUE((co_await commands.send(creating)).ok());
  auto created = co_await next_answer(commands);
  const auto *info = created ? std::get_if<event::Created>(&created->value) : nullptr;
  EXPECT_TRUE(info != nullptr);
  if (!info) co_return 0;
  const std::uint64_t id = info->session.id;
  const ClientCommand detach(command::Detach{id});
  EXPECT_TRUE((co_await commands.send(detach)).ok());
  auto detached = co_await next_answer(commands);
  EXPECT_TRUE(detached && std::holds_alternative<event::Detached>(detached->value));
  std::string text;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (const auto deadline = Clock::now() + 120s;
       !every_cell_written(text, size) && Clock::now() < deadline;) {
    auto dumped = co_await hostile_dump(commands, id, core::shared::dump::DumpFormat::Text);
    EXPECT_TRUE(dumped.ok()) << dumped.error().report();
    if (!dumped) co_return 0;
    text = std::move(*dumped);
    pause.expires_after(100ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  EXPECT_TRUE(every_cell_written(text, size)) << "the screen never filled";
  co_return every_cell_written(text, size) ? id : 0;
}

// The spans of an HTML dump.
std::size_t spans_in(const std::string &html) {
  std::size_t spans = 0;
  for (std::size_t at = html.find("<span"); at != std::string::npos;
       at = html.find("<span", at + 1))
    ++spans;
  return spans;
}

// A screen of 400 x 120 whose every cell has its own colours: its HTML (a span per cell, some
// 2.6 MB) comes whole.
TEST(HostileOutput, AScreenWithColoursInEveryCellDumpsWholeAsHtml) {
  TempFolder home;
  run_service_test([&home]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home);
    auto rig = co_await ServiceRig::start(std::move(options));
    auto window = co_await connect_client(*rig);
    EXPECT_TRUE(window.ok());
    if (!window) co_return;
    const std::uint64_t id = co_await styled_screen(window->commands, kLargeScreen);
    if (id == 0) co_return;
    auto html = co_await hostile_dump(window->commands, id, core::shared::dump::DumpFormat::Html);
    EXPECT_TRUE(html.ok()) << html.error().report();
    if (!html) co_return;
    EXPECT_GT(html->size(), 2'500'000u);
    EXPECT_TRUE(html->ends_with("</pre>"));
    // A span for each written cell, the last row's blanks too.
    EXPECT_GE(spans_in(*html), std::size_t{kLargeScreen.cols} * (kLargeScreen.rows - 1u));
  });
}

// Dumps the terminal four times, as HTML and as text in turn, each of which must come whole (its
// last row, DONE, is there); then `done`.
asio::awaitable<void> dump_rounds(Channel &commands, std::uint64_t id, bool &done) {
  for (int round = 0; round < 4; ++round) {
    const bool html = round % 2 == 0;
    auto dumped = co_await hostile_dump(commands, id,
                                        html ? core::shared::dump::DumpFormat::Html
                                             : core::shared::dump::DumpFormat::Text);
    EXPECT_TRUE(dumped.ok()) << dumped.error().report();
    if (!dumped) break;
    EXPECT_NE(dumped->find("DONE"), std::string::npos);
    if (html) {
      EXPECT_TRUE(dumped->ends_with("</pre>"));
      EXPECT_GT(spans_in(*dumped), 100'000u);
    }
  }
  done = true;
}

// The largest screen, filled with runs of wide characters with combining marks in seven colours,
// dumped again and again as HTML and as text by one window while another types into a terminal
// of the same thread: every dump comes whole, and the other terminal echoes within the bound.
// Past what one answer carries (each of the 500,000 cells its own span) a dump is refused with
// why, and the window goes on.
TEST(HostileOutput, TheLargestScreenDumpsWholeAgainAndAgainWhileATerminalOnItsThreadEchoes) {
  TempFolder home;
  run_service_test(
      [&home]() -> asio::awaitable<void> {
        auto shared = co_await share_a_thread(home, kLargestScreen);
        if (!shared) co_return;
        NativeClient &dumping = *shared->hostile;
        NativeClient &typing = *shared->typing;
        const std::uint64_t largest = shared->hostile_id;
        const std::uint64_t echoing = shared->echoing;
        // A wide character with two marks, then x: three cells in one colour, a span each.
        EXPECT_TRUE((co_await type_line(
                         dumping.commands, largest,
                         "yes \"$(printf '\\033[3%dm\\346\\274\\242\\314\\201\\314\\202x' 1 2 3 4 "
                         "5 6 7)\" | tr -d '\\n' | head -c 10000000; echo; echo DO''NE"))
                        .ok());
        // Then the window no longer follows the screen itself: only its dumps.
        const ClientCommand detach(command::Detach{largest});
        EXPECT_TRUE((co_await dumping.commands.send(detach)).ok());
        (void)co_await next_answer(dumping.commands);
        const std::string text = co_await dump_until(dumping.commands, largest, "\nDONE", 1200);
        EXPECT_NE(text.find("\nDONE"), std::string::npos) << "the screen never filled";

        bool done = false;
        const auto slowest = co_await (dump_rounds(dumping.commands, largest, done) &&
                                       echo_beside(typing.commands, echoing, done));
        EXPECT_LT(slowest, kEchoBound) << "the slowest echo took " << in_seconds(slowest) << " s";
        std::printf("[ figures  ] slowest echo beside 4 dumps of the largest screen: %.3f s\n",
                    in_seconds(slowest));

        // Every cell its own span: beyond what one answer carries. The window is told why.
        const std::uint64_t styled = co_await styled_screen(dumping.commands, kLargestScreen);
        if (styled == 0) co_return;
        auto html =
            co_await hostile_dump(dumping.commands, styled, core::shared::dump::DumpFormat::Html);
        EXPECT_FALSE(html.ok());
        if (!html.ok()) {
          EXPECT_NE(html.error().message().find("This terminal's screen is too large to dump"),
                    std::string::npos)
              << html.error().message();
        }
        auto again =
            co_await hostile_dump(dumping.commands, styled, core::shared::dump::DumpFormat::Text);
        EXPECT_TRUE(again.ok()) << again.error().report();
      },
      280s);
}

// A program that piles 10,000,000 combining marks (20 MB) onto one cell: the terminal on its
// thread echoes meanwhile, and the piling terminal lives on and answers a window's Dump (with
// its screen, or with why its screen could not be sent) instead of ending.
TEST(HostileOutput, ATerminalEchoesWhileAnotherOnItsThreadPilesMarksOntoOneCell) {
  TempFolder home;
  run_service_test(
      [&home]() -> asio::awaitable<void> {
        auto shared = co_await share_a_thread(home, kEchoSize);
        if (!shared) co_return;
        NativeClient &hostile = *shared->hostile;
        NativeClient &typing = *shared->typing;
        const std::uint64_t piling = shared->hostile_id;
        const std::uint64_t echoing = shared->echoing;

        // U+0301 is CC 81 in UTF-8; `yes` writes it with a line break that `tr` takes out.
        EXPECT_TRUE((co_await type_line(hostile.commands, piling,
                                           "printf a; yes \"$(printf '\\314\\201')\" | "
                                           "tr -d '\\n' | head -c 20000000; echo; echo DO''NE"))
                        .ok());
        // A Dump answered after the line shows that the host has it. Then its window leaves
        // (the terminal goes on): nothing in the test reads its frames.
        auto first = co_await hostile_dump(hostile.commands, piling,
                                           core::shared::dump::DumpFormat::Text);
        EXPECT_TRUE(first.ok()) << first.error().report();
        hostile.connection.close(0, "client detached");

        ReplicaScreens screens;
        const auto slowest = co_await slowest_echo(typing.commands, screens, echoing, 5, "marks");
        EXPECT_LT(slowest, kEchoBound) << "the slowest echo took " << in_seconds(slowest) << " s";

        // The terminal lives through the marks, and its screen, read whole, shows what came
        // after them.
        std::string text;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (const auto deadline = Clock::now() + 150s;
             text.find("DONE") == std::string::npos && Clock::now() < deadline;) {
          auto dumped = co_await hostile_dump(typing.commands, piling,
                                              core::shared::dump::DumpFormat::Text);
          EXPECT_TRUE(dumped.ok()) << dumped.error().report();
          if (!dumped) break;
          text = std::move(*dumped);
          pause.expires_after(200ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
        EXPECT_NE(text.find("DONE"), std::string::npos) << "the marks never ended on the screen";
        const auto after = co_await slowest_echo(typing.commands, screens, echoing, 1, "after");
        EXPECT_LT(after, kEchoBound) << "the echo took " << in_seconds(after) << " s";
      },
      280s);
}

// A program prints a million distinct links, each on a line of its own, then one more: the
// link table, bounded, lets go of links no cell shows any more, so the last link still
// resolves in the window's copy, and so does the one before it; the line after them shows.
TEST(HostileOutput, AMillionDistinctLinksLeaveTheLinksPrintedAfterThemWorking) {
  TempFolder home;
  run_service_test(
      [&home]() -> asio::awaitable<void> {
        ServiceOptions options;
        options.host = manager_host(home);
        auto rig = co_await ServiceRig::start(std::move(options));
        auto window = co_await connect_client(*rig);
        EXPECT_TRUE(window.ok()) << window.error().report();
        if (!window) co_return;
        const std::uint64_t id = co_await hostile_create(window->commands, kEchoSize);
        if (id == 0) co_return;
        EXPECT_TRUE((co_await type_line(
                         window->commands, id,
                         "awk 'BEGIN { for (i = 0; i < 1000000; i++) printf "
                         "\"\\033]8;;https://example.com/%d\\033\\\\%d\\033]8;;\\033\\\\\\n\", "
                         "i, i; printf \"\\033]8;;https://example.com/last\\033\\\\last\\033]8;;"
                         "\\033\\\\\\n\" }'; echo DO''NE"))
                        .ok());
        ReplicaScreens screens;
        auto shown = co_await screen_until(window->commands, screens, id, "\nDONE\n", 200s);
        EXPECT_TRUE(shown.ok()) << shown.error().report();
        if (!shown) co_return;

        const auto *links = screens.links(id);
        EXPECT_NE(links, nullptr);
        if (!links) co_return;
        // The rows above DONE: 999999, then last.
        const std::string text = screens.screen(id);
        const auto row_of = [&text](std::string_view line) {
          const auto at = text.find(fmt::format("\n{}\n", line));
          return at == std::string::npos
                     ? -1
                     : static_cast<int>(std::count(text.begin(), text.begin() + at + 1, '\n'));
        };
        const auto uri_on = [links](int row) {
          for (const auto &link : links->hyperlinks)
            if (link.row == row && link.uri) return *link.uri;
          return std::string();
        };
        EXPECT_EQ(uri_on(row_of("last")), "https://example.com/last") << text;
        EXPECT_EQ(uri_on(row_of("999999")), "https://example.com/999999") << text;
      },
      280s);
}

// A program sets a title of a million bytes, then prints a short line every 50 ms for 10 s: the
// window watching it keeps its connection and its copy takes every frame, each frame and catalog
// entry carries the title as the host keeps it (cut to the one title limit), and what the window
// is sent stays bounded (the figure is printed).
TEST(HostileOutput, AMegabyteTitleLeavesTheWatchingWindowConnectedAndItsFramesSmall) {
  TempFolder home;
  run_service_test(
      [&home]() -> asio::awaitable<void> {
        ServiceOptions options;
        options.host = manager_host(home);
        auto rig = co_await ServiceRig::start(std::move(options));
        auto window = co_await connect_client(*rig);
        EXPECT_TRUE(window.ok()) << window.error().report();
        if (!window) co_return;
        const std::uint64_t id = co_await hostile_create(window->commands, kEchoSize);
        if (id == 0) co_return;
        EXPECT_TRUE(
            (co_await type_line(window->commands, id,
                                "printf '\\033]2;'; head -c 1000000 /dev/zero | tr '\\0' t; "
                                "printf '\\007'; for i in $(seq 200); do echo line-$i; sleep 0.05; "
                                "done; echo DO''NE"))
                .ok());
        const std::string kept(core::terminal::TerminalSnapshot::kMaxTitle, 't');
        ReplicaScreens screens;
        std::size_t replica_bytes = 0, catalog_bytes = 0, titled_frames = 0, frames = 0;
        std::size_t replica_json = 0, catalog_json = 0;
        std::size_t longest_catalog_title = 0;
        const auto deadline = Clock::now() + 120s;
        while (screens.screen(id).find("\nDONE") == std::string::npos && Clock::now() < deadline) {
          auto next = co_await window->commands.next();
          EXPECT_TRUE(next.ok()) << next.error().report();
          if (!next) co_return;
          const auto size = wire::encode_json(*next, false);
          EXPECT_TRUE(size.ok());
          std::string json;
          EXPECT_TRUE(core::json::append(json, *next).ok());
          if (const auto *replica = std::get_if<event::Replica>(&next->value)) {
            const auto applied = screens.apply(*next);
            EXPECT_TRUE(applied.ok()) << applied.error().report();
            if (!applied.ok()) co_return;
            replica_bytes += size.ok() ? size->size() : 0;
            replica_json += json.size();
            ++frames;
            const std::string &title = replica->value->metadata.title;
            EXPECT_LE(title.size(), kept.size());
            titled_frames += title == kept;
          } else if (const auto *catalog = std::get_if<event::Catalog>(&next->value)) {
            catalog_bytes += size.ok() ? size->size() : 0;
            catalog_json += json.size();
            for (const auto &entry : catalog->sessions)
              longest_catalog_title = std::max(longest_catalog_title, entry.title.size());
          }
        }
        EXPECT_NE(screens.screen(id).find("\nDONE"), std::string::npos) << screens.screen(id);
        EXPECT_GT(titled_frames, 0u) << "no frame carried the title as the host keeps it";
        EXPECT_EQ(longest_catalog_title, kept.size());
        // The window types on and sees its echo: the connection and the copy are whole.
        const auto echoed = co_await slowest_echo(window->commands, screens, id, 1, "titled");
        EXPECT_LT(echoed, kEchoBound);
        std::printf("[ figures  ] %zu replica frames (%zu with the title): %zu bytes in frames, "
                    "%zu of JSON; catalogs: %zu bytes in frames, %zu of JSON\n",
                    frames, titled_frames, replica_bytes, replica_json, catalog_bytes,
                    catalog_json);
      },
      200s);
}

} // namespace
} // namespace terminal_host::test
