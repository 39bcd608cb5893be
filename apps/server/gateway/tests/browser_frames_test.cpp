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
  if (!out) throw std::runtime_error("the task failed");
  return std::move(*out);
}

std::string length_of(std::uint32_t n) {
  std::string out(4, '\0');
  boost::endian::store_big_u32(reinterpret_cast<std::uint8_t *>(out.data()), n);
  return out;
}

// Reads one frame body from `bytes` followed by the end of the stream (or silence when `open`).
core::Result<std::optional<std::string>> read_from(std::string bytes, bool open = false) {
  return run_alone([](std::string bytes, bool open) -> asio::awaitable<core::Result<std::optional<std::string>>> {
    auto [in, out] = browser_transport::make_pipe(1 << 20);
    const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t *>(bytes.data()),
                                             bytes.size());
    co_await in.write(span);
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
  EXPECT_FALSE(read_from("")->has_value());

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

ServerEvent error_of_size(std::size_t json_size) {
  ServerEvent probe(event::Error{"", std::nullopt, std::nullopt});
  std::string json;
  EXPECT_TRUE(ServerEvent::serialize(probe, json).ok());
  return ServerEvent(event::Error{std::string(json_size - json.size(), 'm'), std::nullopt,
                                  std::nullopt});
}

TEST(BrowserFrames, EncodesUpTo16MiBAndPacksLargeBodiesWhenTheBrowserAllowsIt) {
  const auto exact = browser_transport::browser_frame({}, false, error_of_size(16777216));
  ASSERT_TRUE(exact.ok()) << exact.error().report();
  EXPECT_EQ(exact->size(), 16777216u + 4);
  const auto over = browser_transport::browser_frame({}, false, error_of_size(16777217));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "browser terminal frame exceeds byte limit");

  const auto plain = browser_transport::browser_frame({false}, false, error_of_size(4096));
  const auto deflated = browser_transport::browser_frame({true}, false, error_of_size(4096));
  ASSERT_TRUE(plain.ok() && deflated.ok());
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
    auto sent = co_await writer.send(shown);
    auto drained = co_await writer.drain();
    co_return std::pair(std::move(sent), std::move(drained));
  }(writer, shown));
  EXPECT_TRUE(results.first.ok());
  ASSERT_FALSE(results.second.ok());
  EXPECT_EQ(results.second.error().message(), "slow browser snapshot consumer");
  EXPECT_TRUE(sink.frames().empty());
}

TEST(BrowserSearchStream, AdmitsOnlySearchCommands) {
  core::shared::command::FindFolders find;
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
    auto [tx, rx] = core::async::make_bounded<ClientCommand>(16);
    const auto status = run_alone([](ClientCommand command,
                                     core::async::QueueSender<ClientCommand> tx)
                                      -> asio::awaitable<core::Status> {
      auto [in, out] = browser_transport::make_pipe(1 << 16);
      const std::string bytes = browser_frame_of(command);
      co_await in.write(std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
      in.end();
      co_return co_await browser_transport::read_searches(out, tx);
    }(c.command, tx));
    if (c.error) {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().message(), *c.error) << c.name;
      EXPECT_EQ(rx.size(), 0u) << c.name;
    } else {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().report();
      EXPECT_EQ(rx.size(), 1u) << c.name;
    }
  }
}

} // namespace
} // namespace gateway::test
