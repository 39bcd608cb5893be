// Browser frames in both directions and the browser writer's queue, over in-memory streams; the
// search stream's admission.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/endian/conversion.hpp>

#include "apps/server/gateway/browser_transport/byte_pipe.h"
#include "apps/server/gateway/browser_transport/search_stream.h"
#include "apps/server/gateway/tests/support/browser_streams.h"
#include "client/shared_client/tasks.h"
#include "core/async/queue.h"
#include "core/events/connection_events.h"
#include "core/json/json.h"
#include "apps/server/gateway/tests/support/gateway_fixture.h"

namespace gateway::test {
namespace {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace event = core::shared::event;
using namespace std::chrono_literals;

// Stores the awaited result in the caller's variable. If `task` throws, `out` stays empty, which
// is how `run_alone` sees the failure.
template <class T>
asio::awaitable<void> keep_result(asio::awaitable<T> task, std::optional<T> &out) {
  out.emplace(co_await std::move(task));
}

// Runs `task` alone on a fresh loop and gives its result.
template <class T> T run_alone(asio::awaitable<T> task) {
  asio::io_context context;
  std::optional<T> out;
  asio::co_spawn(context, keep_result(std::move(task), out), asio::detached);
  context.run();
  // `detached` drops whatever the task throws, and `run` returns once no work is left, so an empty
  // `out` means the task threw or never finished.
  if (!out) throw std::runtime_error("the task failed");
  return std::move(*out);
}

// Four bytes, high byte first, as a frame's header: 5 gives 00 00 00 05. It takes any value, so a
// test can announce a length that its body does not have.
std::string length_of(std::uint32_t n) {
  std::string out(4, '\0');
  boost::endian::store_big_u32(reinterpret_cast<std::uint8_t *>(out.data()), n);
  return out;
}

// Reads one frame body from `bytes` followed by the end of the stream (or silence when `open`).
core::Result<std::optional<std::string>> read_from(std::string bytes, bool open = false) {
  return run_alone([](std::string bytes, bool open) -> asio::awaitable<core::Result<std::optional<std::string>>> {
    // The whole input is written before anything reads, so the pipe has to take it unread: the
    // largest here is 524288 + 4 bytes, under the 1048576 given.
    auto [in, out] = browser_transport::make_pipe(1 << 20);
    const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t *>(bytes.data()),
                                             bytes.size());
    co_await in.write(span);
    // A pipe left open keeps the reader waiting for bytes that never come, so only the 200 ms
    // deadline below can end the read.
    if (!open) in.end();
    co_return co_await browser_transport::read_frame_body(out, browser_transport::kBrowserFrameLimit,
                                                          200ms);
  }(std::move(bytes), open));
}

TEST(BrowserFrames, ReadsWithinTheLimitAndRefusesEveryBrokenFrame) {
  const std::string at_limit(524288, 'x');
  auto read = read_from(length_of(524288) + at_limit);
  ASSERT_TRUE(read.ok()) << read.error().report();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(read->value().size(), 524288u);
  // An end of stream before any byte is no error: the result is ok and holds an empty optional,
  // unlike an end inside the header or body.
  EXPECT_FALSE(read_from("")->has_value());

  // Each error is the whole chain joined with ": ". The case one over the limit sends a single
  // body byte yet expects the length error, so the length is judged before the body is complete.
  // In the bit 31 case the low bits say 5 and 5 bytes follow, so a reader that masked the top bit
  // would accept the frame and fail the test.
  const struct Case {
    const char *name;
    std::string bytes;
    bool open;
    std::string error;
  } cases[] = {
      {"one byte over", length_of(524289) + "x", false, "invalid browser frame length"},
      {"empty", length_of(0), false, "invalid browser frame length"},
      {"bit 31", length_of(0x80000005) + "12345", false, "invalid browser frame length"},
      {"header cut", std::string(2, '\0'), false, "truncated browser frame length: early eof"},
      {"body cut", length_of(5) + "12", false, "truncated browser frame body: early eof"},
      {"silence after the first byte", std::string(1, '\0'), true,
       "browser frame deadline: deadline has elapsed"},
  };
  for (const Case &c : cases) {
    auto refused = read_from(c.bytes, c.open);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().joined(": "), c.error) << c.name;
  }
  // A command with bytes after it is refused; the same command alone is read.
  const std::string hello = *core::json::to_string(ClientCommand(browser_hello(kToken)));
  EXPECT_TRUE(browser_transport::decode_browser_message<ClientCommand>(hello).ok());
  auto decoded = browser_transport::decode_browser_message<ClientCommand>(hello + " x");
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message(), "invalid browser terminal message");
}

// Builds an event whose JSON is exactly `json_size` bytes: it serializes one with an empty
// message, then fills the message with the difference. An 'm' needs no escape in JSON, so each
// adds one byte. `json_size` must be at least the size of the empty event, or the unsigned
// subtraction wraps round.
ServerEvent error_of_size(std::size_t json_size) {
  ServerEvent probe(event::Error{"", std::nullopt, std::nullopt});
  std::string json;
  EXPECT_TRUE(ServerEvent::serialize(probe, json).ok());
  return ServerEvent(event::Error{std::string(json_size - json.size(), 'm'), std::nullopt,
                                  std::nullopt});
}

TEST(BrowserFrames, EncodesUpTo16MiBAndPacksLargeBodiesWhenTheBrowserAllowsIt) {
  // The limit counts the body alone: 16777216 bytes of JSON pass and make a frame of 16777220 with
  // the 4-byte header.
  const auto exact = browser_transport::browser_frame({}, false, error_of_size(16777216));
  ASSERT_TRUE(exact.ok()) << exact.error().report();
  EXPECT_EQ(exact->size(), 16777216u + 4);
  const auto over = browser_transport::browser_frame({}, false, error_of_size(16777217));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "browser terminal frame exceeds byte limit");

  const auto plain = browser_transport::browser_frame({false}, false, error_of_size(4096));
  const auto deflated = browser_transport::browser_frame({true}, false, error_of_size(4096));
  ASSERT_TRUE(plain.ok() && deflated.ok());
  // The top bit of the first header byte marks a packed body. A length up to 16777216 (0x01000000)
  // never reaches that bit, so the two cannot be confused.
  EXPECT_EQ(static_cast<std::uint8_t>((*plain)[0]) & 0x80, 0);
  EXPECT_EQ(static_cast<std::uint8_t>((*deflated)[0]) & 0x80, 0x80);
  EXPECT_LT(deflated->size(), plain->size());
}

TEST(BrowserFrames, AWriterQueuesForABrowserThatTakesNothingAndDropsItAtTheStallLimit) {
  MemorySink sink(false);
  browser_transport::BrowserEventWriter writer(sink, sink, {}, false, 300ms);
  const ServerEvent shown(event::Error{"hello", std::nullopt, std::nullopt});
  const auto results = run_alone([](browser_transport::BrowserEventWriter &writer,
                                    const ServerEvent &shown)
                                     -> asio::awaitable<std::pair<core::Status, core::Status>> {
    // `send` only queues, so it succeeds though the sink takes nothing; the failure shows in
    // `drain`, which gives up at the 300 ms passed to the writer.
    auto sent = co_await writer.send(shown);
    auto drained = co_await writer.drain();
    co_return std::pair(std::move(sent), std::move(drained));
  }(writer, shown));
  EXPECT_TRUE(results.first.ok());
  ASSERT_FALSE(results.second.ok());
  EXPECT_EQ(results.second.error().message(), "slow browser snapshot consumer");
  EXPECT_TRUE(sink.frames().empty());
}

// Browser writers of one framing variant queue the very bytes the first of them encoded; writers
// that differ in either flag encode their own, in cells apart from the native windows'.
TEST(BrowserFrames, WritersOfOneVariantShareOneEncodingOfASharedEvent) {
  const terminal_host::shared_server::SharedEvent shared{error_of_size(4096)};
  struct Writer {
    bool deflate;
    bool binary;
    std::size_t variant;
  };
  // The variant is 4, plus 1 for deflate and 2 for binary, so both flags give 7. Rows 3 and 4
  // (counting from 0) repeat a variant, and so do rows 0 and 5, with other variants in between.
  const Writer writers[] = {{false, false, 4}, {true, false, 5}, {false, true, 6},
                            {true, true, 7},   {true, true, 7},  {false, false, 4}};
  std::vector<std::unique_ptr<MemorySink>> sinks;
  std::vector<std::shared_ptr<const std::string>> frames;
  for (const Writer &w : writers) {
    auto &sink = *sinks.emplace_back(std::make_unique<MemorySink>());
    browser_transport::BrowserEventWriter writer(sink, sink, {w.deflate}, w.binary);
    EXPECT_EQ(writer.variant(), w.variant);
    auto sent = run_alone([](browser_transport::BrowserEventWriter &writer,
                             const terminal_host::shared_server::SharedEvent &shared)
                              -> asio::awaitable<core::Status> {
      co_return co_await writer.send_shared(shared);
    }(writer, shared));
    ASSERT_TRUE(sent.ok()) << sent.error().report();
    // The maker here always fails, so an ok result can only be the frame that `send_shared` left
    // in the cell.
    auto cell = shared.frames->get_or_make(w.variant, []() -> core::Result<std::string> {
      return core::Error("the cell should hold the frame already");
    });
    ASSERT_TRUE(cell.ok()) << w.variant;
    frames.push_back(*cell);
    // What the browser read is what its own encoding would have been.
    const auto own = browser_transport::browser_frame({w.deflate}, w.binary, shared.event);
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(**cell, *own);
    ASSERT_EQ(sink.frames().size(), 1u);
    EXPECT_EQ(decoded_event(sink.frames()[0])->value.index(), shared.event.value.index());
  }
  // Addresses are compared, not bytes: equal bytes could come from two encodings, while one
  // address means one shared string. `frames` holds its own references, so an address cannot be
  // reused by a later string.
  EXPECT_EQ(frames[3].get(), frames[4].get());
  EXPECT_EQ(frames[0].get(), frames[5].get());
  EXPECT_NE(frames[0].get(), frames[1].get());
  EXPECT_TRUE(shared.frames->has_browser_cells());
  EXPECT_FALSE(shared.frames->has_loopback_cells());
}

// A replica frame cell: the event is made by the first browser of a variant only, and a failed
// making reaches that browser alone, leaving the cell for the next.
TEST(BrowserFrames, AFramedCellIsMadeOnceAndAFailedMakingLeavesItEmpty) {
  core::shared::FramedOnce cell;
  int made = 0;
  const terminal_host::shared_server::MakeEvent failing = [&]() -> core::Result<ServerEvent> {
    ++made;
    return core::Error("replica too large");
  };
  const terminal_host::shared_server::MakeEvent making = [&]() -> core::Result<ServerEvent> {
    ++made;
    return error_of_size(2048);
  };
  // Each call uses a new sink and writer but the same flags, so all the calls go to one variant of
  // the cell.
  const auto send = [&](const terminal_host::shared_server::MakeEvent &make) {
    MemorySink sink;
    browser_transport::BrowserEventWriter writer(sink, sink, {true}, true);
    auto sent = run_alone([](browser_transport::BrowserEventWriter &writer,
                             core::shared::FramedOnce &cell,
                             const terminal_host::shared_server::MakeEvent &make)
                              -> asio::awaitable<core::Result<std::size_t>> {
      co_return co_await writer.send_framed(cell, make);
    }(writer, cell, make));
    if (sent.ok()) EXPECT_EQ(sink.frames().size(), 1u);
    return sent;
  };
  // The failed making brings `made` to 1, the second call fills the cell and brings it to 2, and
  // the third finds the frame there and leaves it at 2. The third passes the failing maker, so its
  // success also proves that the maker was not called.
  auto first = send(failing);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "replica too large");
  auto second = send(making);
  ASSERT_TRUE(second.ok()) << second.error().report();
  auto third = send(failing);
  ASSERT_TRUE(third.ok()) << third.error().report();
  EXPECT_EQ(*second, *third);
  EXPECT_EQ(made, 2);
}

// What a relayed session sends on the browser's search stream: answers of searches only. The
// answers of worktree and branch changes, asked on the main stream, come back on it.
TEST(BrowserSearchStream, CarriesSearchAnswersOnlyAndLeavesWorktreeChangesToTheMainStream) {
  // The events are default-constructed, so the kind alone has to decide the answer.
  const struct Case {
    const char *name;
    ServerEvent event;
    bool search;
  } cases[] = {
      {"FolderListed", ServerEvent(event::FolderListed{}), true},
      {"WorktreeFiles", ServerEvent(event::WorktreeFiles{}), true},
      {"HistoryRows", ServerEvent(event::HistoryRows{}), true},
      {"RemovalChecked", ServerEvent(event::RemovalChecked{}), false},
      {"WorktreeRemoved", ServerEvent(event::WorktreeRemoved{}), false},
      {"BranchDeleted", ServerEvent(event::BranchDeleted{}), false},
      {"TagCreated", ServerEvent(event::TagCreated{}), false},
      {"WorktreeCreated", ServerEvent(event::WorktreeCreated{}), false},
      {"Worktrees", ServerEvent(event::Worktrees{}), false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(shared_client::is_search_event(c.event), c.search) << c.name;
  }
}

TEST(BrowserSearchStream, AdmitsOnlySearchCommands) {
  core::shared::command::FindFolders find;
  // An empty `error` means that the command is admitted and queued; otherwise the read must end
  // with that message.
  const struct Case {
    const char *name;
    ClientCommand command;
    std::optional<std::string> error;
  } cases[] = {
      {"a folder search", ClientCommand(find), std::nullopt},
      {"a HELLO", ClientCommand(browser_hello(std::string(64, 'a'))),
       std::string(browser_transport::kOnlySearches)},
      {"input", ClientCommand(command::Input{1, core::terminal::TextInput{"x"}}),
       std::string(browser_transport::kOnlySearches)},
      {"worktrees", ClientCommand(command::ListWorktrees{}),
       std::string(browser_transport::kOnlySearches)},
  };
  for (const Case &c : cases) {
    // `rx` stays here while the task works on a copy of `tx`, so what was queued can be counted
    // after the task has ended. Room for 16 lets the single command be queued though nobody takes
    // it.
    auto [tx, rx] = core::async::make_bounded<ClientCommand>(16);
    const auto status = run_alone([](ClientCommand command,
                                     core::async::QueueSender<ClientCommand> tx)
                                      -> asio::awaitable<core::Status> {
      auto [in, out] = browser_transport::make_pipe(1 << 16);
      const std::string bytes = browser_frame_of(command);
      co_await in.write(std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
      // Ending the pipe after one frame lets `read_searches` finish: after an admitted command,
      // the end of the stream counts as success.
      in.end();
      co_return co_await browser_transport::read_searches(out, tx);
    }(c.command, tx));
    if (c.error) {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().message(), *c.error) << c.name;
      // A refused command must not reach the queue either; the error alone would not show that.
      EXPECT_EQ(rx.size(), 0u) << c.name;
    } else {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().report();
      EXPECT_EQ(rx.size(), 1u) << c.name;
    }
  }
}

} // namespace
} // namespace gateway::test
