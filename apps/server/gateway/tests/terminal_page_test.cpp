// The terminal page the gateway serves (apps/web) checked by its own `node --test` tests against
// what this host really sends and reads: a browser session in memory, asking for compressed
// frames and binary replicas as the page does, opens a shell terminal, types into it and resizes
// it. The bytes the session wrote, the checkpoint text the engine's own replica holds at the end
// and this host's JSON of every command the page builds are handed to the page's tests, with the
// bytes of sessions the gateway refuses before their Welcome (a wrong token, a sign-in that
// ended, a host with every place taken, a host that does not answer).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <functional>

#include "apps/server/gateway/browser_transport/browser_transport.h"
#include "apps/server/gateway/browser_transport/byte_pipe.h"
#include "apps/server/gateway/browser_transport/session.h"
#include "apps/server/gateway/tests/support/browser_streams.h"
#include "apps/server/gateway/tests/support/gateway_fixture.h"
#include "apps/server/terminal_host/process/child.h"
#include "apps/server/tests/support/replica_screens.h"
#include "core/events/session_events.h"
#include "core/events/welcome.h"
#include "core/json/json.h"

namespace gateway::test {
namespace {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace event = core::shared::event;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// Only a hung session waits this long for a frame.
constexpr auto kPageFrameWait = std::chrono::seconds(60);
constexpr std::uint64_t kPageTerminal = 5;

const fs::path kPageTests = fs::path(CALLOVERDINE_SOURCE_DIR) / "apps/web/tests/";

command::Hello page_hello() {
  command::Hello hello = browser_hello(kToken);
  hello.deflate = true;
  hello.raw_frames = true;
  hello.trims = true;
  return hello;
}

core::terminal::KeyInput page_key(std::string name, core::terminal::Modifiers modifiers = {}) {
  core::terminal::KeyInput key;
  key.key = std::move(name);
  key.modifiers = modifiers;
  return key;
}

// The browser's side of the recorded session: sends commands, reads the host's frames in order
// and keeps the engine's replica of what they show.
struct PageBrowser {
  MemorySink &sink;
  browser_transport::PipeWriter &pipe;
  terminal_host::test::ReplicaScreens screens;
  std::size_t read = 0;

  asio::awaitable<bool> send(const ClientCommand &c) {
    const std::string bytes = browser_frame_of(c);
    const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t *>(bytes.data()),
                                             bytes.size());
    const bool sent = co_await pipe.write(span);
    co_return sent;
  }

  // The host's next event, applied to the replica when it is one.
  asio::awaitable<core::Result<ServerEvent>> next() {
    asio::steady_timer timer(co_await asio::this_coro::executor, kPageFrameWait);
    auto waited = co_await (sink.frames_until(read + 1) || timer.async_wait(asio::use_awaitable));
    if (waited.index() == 1) co_return core::Error("no host frame in time");
    const auto &frames = std::get<0>(waited);
    if (frames.size() <= read) co_return core::Error("the session ended");
    auto shown = decoded_event(frames[read++]);
    if (!shown) co_return std::move(shown).error();
    if (auto applied = screens.apply(*shown); !applied) co_return std::move(applied).error();
    co_return shown;
  }

  // Reads events until one satisfies `done`.
  template <class Done> asio::awaitable<core::Status> until(Done done) {
    while (true) {
      auto shown = co_await next();
      if (!shown) co_return std::move(shown).error();
      if (done(*shown)) co_return core::ok();
    }
  }
};

struct IsWelcome {
  bool operator()(const ServerEvent &e) const {
    return std::holds_alternative<event::Welcome>(e.value);
  }
};

struct IsCreated {
  std::uint64_t *id;
  bool operator()(const ServerEvent &e) const {
    const auto *created = std::get_if<event::Created>(&e.value);
    if (created) *id = created->session.id;
    return created != nullptr;
  }
};

struct ShowsTyped {
  PageBrowser *browser;
  std::uint64_t id;
  bool operator()(const ServerEvent &) const {
    return browser->screens.screen(id).find("typed-42\n") != std::string::npos;
  }
};

struct HasColumns {
  std::uint64_t id;
  std::uint16_t cols;
  bool operator()(const ServerEvent &e) const {
    const auto *replica = std::get_if<event::Replica>(&e.value);
    return replica && replica->value->metadata.session_id == id &&
           replica->value->metadata.size.cols == cols;
  }
};

// Every command is a named value before it is awaited: GCC 12 destroys temporaries of a
// co_await expression twice.
asio::awaitable<core::Status> page_script(PageBrowser &browser, std::uint64_t &id) {
  const ClientCommand hello(page_hello());
  if (!co_await browser.send(hello)) co_return core::Error("HELLO not sent");
  auto welcomed = co_await browser.until(IsWelcome{});
  if (!welcomed) co_return std::move(welcomed).error().context("Welcome");

  command::Create create;
  create.size = core::terminal::TerminalSize{80, 24, 8, 16};
  const ClientCommand creating(create);
  co_await browser.send(creating);
  auto created = co_await browser.until(IsCreated{&id});
  if (!created) co_return std::move(created).error().context("Created");

  const ClientCommand typing(
      command::Input{id, core::terminal::TextInput{"echo typed-$((6*7))"}});
  const ClientCommand enter(command::Input{id, page_key("Enter")});
  co_await browser.send(typing);
  co_await browser.send(enter);
  auto typed = co_await browser.until(ShowsTyped{&browser, id});
  if (!typed) co_return std::move(typed).error().context(browser.screens.screen(id));

  const ClientCommand resize(command::Resize{id, core::terminal::TerminalSize{100, 30, 9, 18}});
  co_await browser.send(resize);
  auto resized = co_await browser.until(HasColumns{id, 100});
  if (!resized) co_return std::move(resized).error().context("resized replica");
  // The page ends its side; the session ends once the host has written what it owes.
  browser.pipe.end();
  co_return core::ok();
}

void spawn_page_script(asio::io_context &context, PageBrowser &browser, std::uint64_t &id,
                       std::optional<core::Status> &done) {
  asio::co_spawn(context, page_script(browser, id),
                 [&done](std::exception_ptr failure, core::Status status) {
                   done = failure ? core::Status(core::Error("the page script threw")) : status;
                 });
}

void write_page_fixture(const fs::path &path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Everything a session wrote, as the page reads it: each frame's header, then its body.
std::string page_stream(const MemorySink &sink) {
  std::string stream;
  for (const HostFrame &frame : sink.frames()) {
    const std::uint32_t header = frame.flags | static_cast<std::uint32_t>(frame.body.size());
    for (int shift = 24; shift >= 0; shift -= 8) stream += static_cast<char>(header >> shift);
    stream += frame.body;
  }
  return stream;
}

asio::awaitable<void> send_page_hello(browser_transport::PipeWriter &pipe, std::string token) {
  command::Hello hello = page_hello();
  hello.auth_token = std::move(token);
  const std::string bytes = browser_frame_of(ClientCommand(std::move(hello)));
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t *>(bytes.data()),
                                           bytes.size());
  const bool sent = co_await pipe.write(span);
  EXPECT_TRUE(sent);
}

// What a session the gateway refuses before its Welcome wrote to the page, which sent its HELLO
// with `token` and keeps its side open.
std::string refused_stream(browser_hosts::BrowserTarget target, web_account::BrowserAuth auth,
                           std::string token, std::function<bool()> admit = {}) {
  asio::io_context context;
  asio::thread_pool blocking{1};
  MemorySink sink;
  auto [in, out] = browser_transport::make_pipe(65536);
  browser_transport::BrowserSession session{std::nullopt, std::move(auth), std::move(target),
                                            core::async::CancellationToken(), 7,
                                            blocking.get_executor(), std::move(admit)};
  auto reader = std::make_shared<browser_transport::PipeReader>(std::move(out));
  browser_transport::PipeWriter pipe(std::move(in));
  bool ended = false;
  asio::co_spawn(context, browser_transport::serve_browser_stream(std::move(session), *reader, sink),
                 [&ended, reader](std::exception_ptr, core::Status) { ended = true; });
  asio::co_spawn(context, send_page_hello(pipe, std::move(token)), asio::detached);
  context.run();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(sink.finished());
  return page_stream(sink);
}

// The refusals the page tells apart, each written as "refused-{why}.bin".
void write_refusals(const fs::path &folder, LocalHost &local) {
  const browser_hosts::BrowserTarget here = *local.hosts.target(std::nullopt);
  const auto by_token = web_account::BrowserAuth::token(kToken);
  write_page_fixture(folder / "refused-token.bin",
                     refused_stream(here, by_token, std::string(64, 'b')));
  write_page_fixture(folder / "refused-busy.bin",
                     refused_stream(here, by_token, kToken, [] { return false; }));

  TempFolder state;
  auto account = web_account::WebAccount::load(state.path() / "web.json", {});
  ASSERT_TRUE(account.ok()) << account.error().report();
  write_page_fixture(folder / "refused-sign-in.bin",
                     refused_stream(here, web_account::BrowserAuth::account(*account),
                                    std::string(64, 'c')));

  // Nothing answers QUIC on this port: the relay gives up after the native client's deadline.
  asio::io_context probe;
  asio::ip::udp::socket silent(probe,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto pinned = state.path() / "host.pem";
  std::ofstream(pinned) << browser_transport::browser_certificate()->cert_pem;
  const shared_client::ClientConfig absent{silent.local_endpoint(), "localhost", pinned, kToken};
  write_page_fixture(folder / "refused-unreachable.bin",
                     refused_stream(browser_hosts::Remote{absent, {}, "Home"}, by_token, kToken));
}

// This host's JSON of each command the page builds, named as the page's builders are.
std::string page_commands() {
  const core::terminal::TerminalSize wide{100, 30, 9, 18};
  command::Create create;
  create.size = core::terminal::TerminalSize{80, 24, 8, 16};
  core::terminal::Modifiers control;
  control.control = true;
  core::terminal::Modifiers shift;
  shift.shift = true;
  const std::pair<std::string, ClientCommand> made[] = {
      {"hello", ClientCommand(page_hello())},
      {"list", ClientCommand(command::List{})},
      {"create", ClientCommand(create)},
      {"attach", ClientCommand(command::Attach{kPageTerminal})},
      {"detach", ClientCommand(command::Detach{kPageTerminal})},
      {"resync", ClientCommand(command::Resync{kPageTerminal})},
      {"resize", ClientCommand(command::Resize{kPageTerminal, wide})},
      {"text", ClientCommand(command::Input{kPageTerminal, core::terminal::TextInput{"é x"}})},
      {"paste", ClientCommand(command::Input{kPageTerminal, core::terminal::PasteInput{"a\nb"}})},
      {"enter", ClientCommand(command::Input{kPageTerminal, page_key("Enter")})},
      {"control-c", ClientCommand(command::Input{kPageTerminal, page_key("c", control)})},
      {"shift-tab", ClientCommand(command::Input{kPageTerminal, page_key("Tab", shift)})},
      {"f5", ClientCommand(command::Input{kPageTerminal, page_key("F5")})},
  };
  std::string out = "{";
  for (const auto &[name, c] : made) {
    if (out.size() > 1) out += ",";
    out += fmt::format("\"{}\":{}", name, *core::json::to_string(c));
  }
  return out + "}";
}

TEST(TerminalPage, PageLogicReadsWhatTheHostSends) {
  const auto node = terminal_host::process::executable("node");
  if (!node) GTEST_SKIP() << "Node.js is not installed";

  LocalHost local;
  asio::io_context context;
  asio::thread_pool blocking{1};
  MemorySink sink;
  auto [in, out] = browser_transport::make_pipe(65536);
  browser_transport::BrowserSession session{std::nullopt, web_account::BrowserAuth::token(kToken),
                                            *local.hosts.target(std::nullopt),
                                            core::async::CancellationToken(), 7,
                                            blocking.get_executor()};
  auto reader = std::make_shared<browser_transport::PipeReader>(std::move(out));
  std::optional<core::Status> served;
  asio::co_spawn(context, browser_transport::serve_browser_stream(std::move(session), *reader, sink),
                 [&served, &sink, reader](std::exception_ptr failure, core::Status status) {
                   served = failure ? core::Status(core::Error("session threw")) : status;
                   sink.changed->notify_one();
                 });
  browser_transport::PipeWriter pipe(std::move(in));
  PageBrowser browser{sink, pipe, {}, 0};
  std::uint64_t id = 0;
  std::optional<core::Status> scripted;
  spawn_page_script(context, browser, id, scripted);
  context.run();

  ASSERT_TRUE(scripted.has_value());
  ASSERT_TRUE(scripted->ok()) << scripted->error().report();
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->ok()) << served->error().report();
  const std::string stream = page_stream(sink);
  std::size_t compressed = 0;
  for (const HostFrame &frame : sink.frames()) {
    if ((frame.flags & 0x80000000) != 0) ++compressed;
  }
  EXPECT_GT(compressed, 0u) << "the page's inflating goes untested";
  const std::string *held = browser.screens.text(id);
  ASSERT_NE(held, nullptr);

  TempFolder temp;
  write_page_fixture(temp.path() / "stream.bin", stream);
  write_page_fixture(temp.path() / "checkpoint.txt", *held);
  write_page_fixture(temp.path() / "commands.json", page_commands());
  const auto &last = browser.screens.frames().back().metadata;
  write_page_fixture(temp.path() / "expected.json",
                                  fmt::format("{{\"terminal\":{},\"revision\":{},\"cols\":{},"
                                              "\"rows\":{},\"frames\":{}}}",
                                              id, last.revision, last.size.cols, last.size.rows,
                                              sink.frames().size()));
  write_refusals(temp.path(), local);

  expect_node_tests_pass(*node, kPageTests,
                         {"CALLOVERDINE_PAGE_FIXTURES=" + temp.path().string()});
}

} // namespace
} // namespace gateway::test
