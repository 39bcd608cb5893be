// Browser sessions in memory: the HELLO and its authentication, a local session as a connection
// of the shared server's writer, connect mode's refusals, and the addresses a browser may name.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <fstream>
#include <future>

#include <fmt/ranges.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "apps/server/gateway/browser_transport/browser_transport.h"
#include "apps/server/gateway/browser_transport/byte_pipe.h"
#include "apps/server/gateway/browser_transport/relay.h"
#include "apps/server/gateway/browser_transport/session.h"
#include "apps/server/gateway/tests/support/browser_streams.h"
#include "apps/server/gateway/tests/support/gateway_fixture.h"
#include "core/events/connection_events.h"
#include "core/json/json.h"

namespace gateway::test {
namespace {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace event = core::shared::event;
using browser_transport::BrowserSession;
using browser_transport::PipeWriter;
using namespace asio::experimental::awaitable_operators;

// Runs one browser session over a pipe (the browser's side given to `browser`) and a memory
// sink, on one thread; gives the session's result.
struct SessionRun {
  asio::io_context context;
  asio::thread_pool blocking{1};
  MemorySink sink;
  std::optional<core::Status> result;
  std::shared_ptr<PipeWriter> browser_side;
  web_account::BrowserAuth auth = web_account::BrowserAuth::token(kToken);
  core::async::CancellationToken cancel;

  // The pipe holds less than one frame when `accepting` is false, so the browser's writes show
  // how far the session reads.
  explicit SessionRun(bool accepting = true) : sink(accepting), pipe_room(accepting ? 65536 : 16) {}
  std::size_t pipe_room;

  void run(browser_hosts::BrowserTarget target,
           std::function<asio::awaitable<void>(PipeWriter &, SessionRun &)> browser) {
    auto [in, out] = browser_transport::make_pipe(pipe_room);
    BrowserSession session{std::nullopt, auth, std::move(target), cancel, 7,
                           blocking.get_executor()};
    auto reader = std::make_shared<browser_transport::PipeReader>(std::move(out));
    asio::co_spawn(context,
                   browser_transport::serve_browser_stream(std::move(session), *reader, sink),
                   [this, reader](std::exception_ptr failure, core::Status status) {
                     result = failure ? core::Status(core::Error("session threw")) : status;
                     sink.changed->notify_one();
                   });
    // The browser's side stays open until it ends it or the session is over.
    browser_side = std::make_shared<PipeWriter>(std::move(in));
    asio::co_spawn(context, browser(*browser_side, *this), asio::detached);
    context.run();
    browser_side.reset();
  }
};

asio::awaitable<void> send(PipeWriter &pipe, const std::string &bytes) {
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t *>(bytes.data()),
                                           bytes.size());
  EXPECT_TRUE(co_await pipe.write(span));
}

ClientCommand input(std::uint64_t id) {
  return ClientCommand(command::Input{id, core::terminal::TextInput{"x"}});
}

// Sends Input commands until 200 have gone, counting them in `sent`.
asio::awaitable<void> send_inputs(PipeWriter &pipe, std::shared_ptr<std::size_t> sent) {
  for (; *sent < 200; ++*sent) co_await send(pipe, browser_frame_of(input(1000 + *sent)));
}

// A plain function: GCC 12 destroys a closure made inside a coroutine twice.
void spawn_inputs(asio::any_io_executor executor, PipeWriter &pipe,
                  std::shared_ptr<std::size_t> sent, std::shared_ptr<core::async::Notify> done) {
  asio::co_spawn(executor, send_inputs(pipe, std::move(sent)),
                 [done](std::exception_ptr) { done->notify_one(); });
}

TEST(BrowserSession, LocalSessionWelcomesFirstAndTakesEveryCommandOfABrowserThatReadsLate) {
  LocalHost local;
  SessionRun run(false);
  run.run(*local.hosts.target(std::nullopt), [&](PipeWriter &pipe, SessionRun &self) -> asio::awaitable<void> {
    co_await send(pipe, browser_frame_of(ClientCommand(browser_hello(kToken))));
    // The browser reads nothing yet and its 200 commands pass through a pipe smaller than one
    // frame: each is read by the session, none is lost while the Welcome waits to be taken.
    auto sent = std::make_shared<std::size_t>(0);
    auto all_sent = std::make_shared<core::async::Notify>();
    spawn_inputs(co_await asio::this_coro::executor, pipe, sent, all_sent);
    co_await all_sent->notified();
    EXPECT_EQ(*sent, 200u);
    EXPECT_TRUE(self.sink.frames().empty());
    self.sink.accept();
    // The browser's end of its side ends the session once every answer is written.
    pipe.end();
  });
  ASSERT_TRUE(run.result.has_value());
  EXPECT_TRUE(run.result->ok()) << run.result->error().report();
  EXPECT_TRUE(run.sink.finished());
  const auto frames = run.sink.frames();
  ASSERT_FALSE(frames.empty());
  auto first = event_of(frames.front());
  ASSERT_TRUE(first.ok()) << first.error().report();
  EXPECT_TRUE(std::holds_alternative<event::Welcome>(first->value)) << first->name();
}

// The message of the one Error event a session wrote before it finished its stream.
std::string told_before_end(const SessionRun &run) {
  EXPECT_TRUE(run.sink.finished());
  const auto frames = run.sink.frames();
  EXPECT_EQ(frames.size(), 1u);
  if (frames.empty()) return "";
  auto told = event_of(frames.front());
  const auto *error = told ? std::get_if<event::Error>(&told->value) : nullptr;
  EXPECT_NE(error, nullptr);
  return error ? error->message : "";
}

TEST(BrowserSession, EndsWithTheReasonOfAWrongFirstFrameOrASecondHello) {
  LocalHost local;
  command::Hello old = browser_hello(kToken);
  old.version = 3;
  const struct Case {
    const char *name;
    std::vector<std::string> frames;
    std::string error;
  } cases[] = {
      {"not a HELLO", {browser_frame_of(input(1))}, "expected browser HELLO"},
      {"version 3", {browser_frame_of(ClientCommand(old))}, "expected browser HELLO"},
      {"wrong token",
       {browser_frame_of(ClientCommand(browser_hello(std::string(64, 'b'))))},
       "authentication failed"},
      {"second HELLO",
       {browser_frame_of(ClientCommand(browser_hello(kToken))),
        browser_frame_of(ClientCommand(browser_hello(kToken)))},
       "duplicate browser HELLO"},
      {"not JSON", {browser_frame_of("{")}, "invalid browser terminal message"},
      {"empty frame", {std::string(4, '\0')}, "invalid browser frame length"},
  };
  for (const Case &c : cases) {
    SessionRun run;
    run.run(*local.hosts.target(std::nullopt), [&](PipeWriter &pipe, SessionRun &) -> asio::awaitable<void> {
      for (const std::string &frame : c.frames) co_await send(pipe, frame);
    });
    ASSERT_TRUE(run.result.has_value()) << c.name;
    ASSERT_FALSE(run.result->ok()) << c.name;
    EXPECT_EQ(run.result->error().message(), c.error) << c.name;
    // A browser that never showed itself is told nothing; one whose token is refused is told so
    // (its page asks for the token again) and its stream ends in order.
    if (c.error == "authentication failed") {
      EXPECT_EQ(told_before_end(run), browser_transport::kTokenRefused);
    } else if (c.error != "duplicate browser HELLO") {
      EXPECT_TRUE(run.sink.frames().empty()) << c.name;
    }
  }
}

// The message of the one Error event a session that ended in order sent.
std::string told_once(const SessionRun &run) {
  EXPECT_TRUE(run.result.has_value() && run.result->ok());
  return told_before_end(run);
}

TEST(BrowserSession, ConnectModeRefusesALoopbackHostWithOneErrorAndAnOrderlyEnd) {
  SessionRun run;
  const std::string request = R"({"address":"127.0.0.1:22","server_name":"localhost",)"
                              R"("certificate_pem":"","grant":"a.b.c"})";
  run.run(browser_hosts::Connect{}, [&](PipeWriter &pipe, SessionRun &) -> asio::awaitable<void> {
    co_await send(pipe, browser_frame_of(ClientCommand(browser_hello(kToken))));
    co_await send(pipe, browser_frame_of(request));
  });
  EXPECT_EQ(told_once(run), "This connection cannot be opened: 127.0.0.1 is not an address a "
                            "browser may open through here");
}

TEST(BrowserSession, ConnectModeWithoutARequestEndsWithItsReason) {
  SessionRun run;
  run.run(browser_hosts::Connect{}, [&](PipeWriter &pipe, SessionRun &) -> asio::awaitable<void> {
    co_await send(pipe, browser_frame_of(ClientCommand(browser_hello(kToken))));
    pipe.end();
  });
  ASSERT_TRUE(run.result.has_value());
  ASSERT_FALSE(run.result->ok());
  EXPECT_EQ(run.result->error().message(), "the browser named no host to open");
}

// A browser window is not told what listens on the host: its Welcome offers no list, and a list
// asked for all the same is answered with the reason while the session goes on.
TEST(BrowserSession, ALocalBrowserAskingWhatListensOnTheHostIsToldWhyNot) {
  LocalHost local;
  SessionRun run;
  run.run(*local.hosts.target(std::nullopt), [&](PipeWriter &pipe, SessionRun &) -> asio::awaitable<void> {
    co_await send(pipe, browser_frame_of(ClientCommand(browser_hello(kToken))));
    co_await send(pipe, browser_frame_of(ClientCommand(command::ListListening{9})));
    co_await send(pipe, browser_frame_of(ClientCommand(command::GetWorkspace{})));
    pipe.end();
  });
  ASSERT_TRUE(run.result.has_value());
  EXPECT_TRUE(run.result->ok()) << run.result->error().report();
  std::vector<event::Error> errors;
  std::size_t workspaces = 0;
  for (const HostFrame &frame : run.sink.frames()) {
    auto shown = event_of(frame);
    ASSERT_TRUE(shown.ok()) << shown.error().report();
    if (const auto *welcome = std::get_if<event::Welcome>(&shown->value)) {
      EXPECT_FALSE(welcome->listening);
    } else if (const auto *error = std::get_if<event::Error>(&shown->value)) {
      errors.push_back(*error);
      EXPECT_EQ(workspaces, 1u) << error->message;
    } else if (std::holds_alternative<event::Workspace>(shown->value)) {
      ++workspaces;
    }
  }
  // The one after the Welcome, and the answer of the command after the refused one.
  EXPECT_EQ(workspaces, 2u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message,
            "This connection cannot open pages on the host, so it is not told what listens there.");
  EXPECT_EQ(errors[0].code, core::ErrorCode::Other);
  EXPECT_FALSE(errors[0].run_id.has_value());
}

TEST(BrowserSession, AnUnreachableHostIsToldToTheBrowserAndTheStreamEndsInOrder) {
  // Nothing listens on this port (a host that is not running): the native client keeps trying
  // until its handshake deadline, then says that nothing answered, with no word of certificates.
  asio::io_context probe;
  asio::ip::udp::endpoint nowhere;
  {
    asio::ip::udp::socket taken(probe,
                                asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    nowhere = taken.local_endpoint();
  }
  TempFolder folder;
  const auto pinned = folder.path() / "host.pem";
  std::ofstream(pinned) << browser_transport::browser_certificate()->cert_pem;
  shared_client::ClientConfig config{nowhere, "localhost", pinned, kToken};
  SessionRun run;
  run.run(browser_hosts::Remote{config, {}, "Home"}, [&](PipeWriter &pipe, SessionRun &) -> asio::awaitable<void> {
    co_await send(pipe, browser_frame_of(ClientCommand(browser_hello(kToken))));
  });
  const std::string told = told_once(run);
  EXPECT_EQ(told, "Could not connect to host: server did not respond; check the address and UDP "
                  "reachability: nothing answered at 127.0.0.1:" +
                      std::to_string(nowhere.port()) + "; is the host running?");
}

// A host that was reached and would not take the session is named as the browser knows it, with
// what it refused; the stream then ends in order, as for a host that cannot be reached.
TEST(BrowserSession, AHostThatRefusesTheGatewayIsNamedWithWhatItRefused) {
  RemoteHost remote;
  TempFolder folder;
  const auto other = folder.path() / "other.pem";
  std::ofstream(other) << browser_transport::browser_certificate()->cert_pem;
  const struct Case {
    const char *name;
    std::function<void(shared_client::ClientConfig &)> change;
    std::string told;
  } cases[] = {
      {"a token it does not take", [](auto &config) { config.auth_token = std::string(64, 'c'); },
       "The host “Home” refused the gateway's token."},
      {"another certificate", [&](auto &config) { config.trust_cert = other; },
       "The host “Home” does not hold the certificate the gateway has for it."},
  };
  for (const Case &c : cases) {
    shared_client::ClientConfig config = remote.config;
    c.change(config);
    SessionRun run;
    run.run(browser_hosts::Remote{config, {}, "Home"},
            [&](PipeWriter &pipe, SessionRun &) -> asio::awaitable<void> {
              co_await send(pipe, browser_frame_of(ClientCommand(browser_hello(kToken))));
            });
    EXPECT_EQ(told_once(run), c.told) << c.name;
  }
  // In its own words, when it gives them.
  EXPECT_EQ(
      browser_transport::host_refusal("10.0.0.5:9999", shared_client::Unwelcome::Said,
                                      "Identity access was refused: expired"),
      "The host “10.0.0.5:9999” refused the connection: Identity access was refused: expired");
}

// A host that stops under a relayed session: the browser is told so in one sentence, after what
// the host sent before, and the stream ends in order.
TEST(BrowserSession, AHostThatStopsUnderARelayedSessionIsSaidToHaveStopped) {
  RemoteHost remote;
  std::future<core::Status> stopped;
  SessionRun run;
  run.run(browser_hosts::Remote{remote.config, {}, "Home"},
          [&](PipeWriter &pipe, SessionRun &self) -> asio::awaitable<void> {
            co_await send(pipe, browser_frame_of(ClientCommand(browser_hello(kToken))));
            co_await self.sink.frames_until(1);
            stopped =
                asio::co_spawn(remote.loop.context(), remote.rig->shutdown(), asio::use_future);
          });
  ASSERT_TRUE(stopped.valid());
  EXPECT_TRUE(stopped.get().ok());
  ASSERT_TRUE(run.result.has_value());
  EXPECT_TRUE(run.sink.finished());
  const auto frames = run.sink.frames();
  ASSERT_GE(frames.size(), 2u);
  auto welcome = event_of(frames.front());
  ASSERT_TRUE(welcome.ok());
  EXPECT_TRUE(std::holds_alternative<event::Welcome>(welcome->value));
  auto last = event_of(frames.back());
  ASSERT_TRUE(last.ok());
  const auto *error = std::get_if<event::Error>(&last->value);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "The host stopped.");
}

// A relayed browser's command that breaks the host's limits never reaches the host: the relay
// refuses it with the host's own text and the session ends with it.
TEST(BrowserSession, ARelayRefusesARunASelectionOrAProgramThatBreakTheLimits) {
  core::execution::ExecutionRequest no_program;
  no_program.request_id = *core::execution::RequestId::parse("req_" + std::string(32, 'a'));
  core::terminal::SelectionPress four_clicks;
  four_clicks.click_count = 4;
  command::Create create;
  create.size = core::terminal::TerminalSize{80, 24, 8, 16};
  create.execution = core::terminal::TerminalCommand{{"-c", "true"}, false};
  command::CreateTerminal in_session;
  in_session.size = create.size;
  in_session.execution = core::terminal::TerminalCommand{{"sh", std::string(1, '\0')}, false};
  const struct Case {
    const char *name;
    ClientCommand command;
    std::string refusal;
  } cases[] = {
      {"run without a program", ClientCommand(command::StartExecution{no_program}),
       "a run needs a program"},
      {"four clicks", ClientCommand(command::Select{1, four_clicks}),
       "invalid selection click count"},
      {"session running an option", ClientCommand(create),
       "a command needs a program; use a path for a program name beginning with a dash"},
      {"terminal running a NUL", ClientCommand(in_session),
       "command arguments cannot contain NUL bytes"},
  };
  RemoteHost remote;
  for (const Case &c : cases) {
    SessionRun run;
    run.run(browser_hosts::Remote{remote.config, {}, "Home"},
            [&](PipeWriter &pipe, SessionRun &self) -> asio::awaitable<void> {
              co_await send(pipe, browser_frame_of(ClientCommand(browser_hello(kToken))));
              co_await self.sink.frames_until(1);
              co_await send(pipe, browser_frame_of(c.command));
              // Forwarded, it would be answered by the host and the session would end in order.
              pipe.end();
            });
    ASSERT_TRUE(run.result.has_value()) << c.name;
    ASSERT_FALSE(run.result->ok()) << c.name;
    EXPECT_EQ(run.result->error().message(), c.refusal) << c.name;
  }
}

// Only a guard against a hang, far beyond any loaded machine's pace.
constexpr auto kHangGuard = std::chrono::seconds(60);

asio::awaitable<void> until_finished(MemorySink &sink) {
  auto wake = sink.changed;
  while (!sink.finished()) co_await wake->notified();
}

// The browser's end of its side reaches the host, which ends the connection once it has answered
// what it was given; the relay then finishes the browser's stream in order (before, the relay
// kept the host's command stream open and waited forever).
TEST(BrowserSession, ARelayedBrowserThatEndsItsSideIsEndedInOrderByTheHost) {
  RemoteHost remote;
  SessionRun run;
  run.run(browser_hosts::Remote{remote.config, {}, "Home"},
          [&](PipeWriter &pipe, SessionRun &self) -> asio::awaitable<void> {
            co_await send(pipe, browser_frame_of(ClientCommand(browser_hello(kToken))));
            co_await self.sink.frames_until(1);
            command::Create create;
            create.size = core::terminal::TerminalSize{80, 24, 8, 16};
            co_await send(pipe, browser_frame_of(ClientCommand(create)));
            auto wake = self.sink.changed;
            while (!self.sink.finished()) {
              const auto frames = self.sink.frames();
              const bool created = std::any_of(frames.begin(), frames.end(), [](const auto &f) {
                auto shown = event_of(f);
                return shown && std::holds_alternative<event::Created>(shown->value);
              });
              if (created) break;
              co_await wake->notified();
            }
            pipe.end();
            asio::steady_timer guard(co_await asio::this_coro::executor, kHangGuard);
            auto ended =
                co_await (until_finished(self.sink) || guard.async_wait(asio::use_awaitable));
            if (ended.index() == 1) {
              ADD_FAILURE() << "the relay outlived the browser's end";
              self.cancel.cancel();
            }
          });
  ASSERT_TRUE(run.result.has_value());
  EXPECT_TRUE(run.result->ok()) << run.result->error().report();
  EXPECT_TRUE(run.sink.finished());
  std::vector<std::string> names;
  for (const HostFrame &frame : run.sink.frames()) {
    auto shown = event_of(frame);
    if (!shown) continue;
    names.emplace_back(shown->name());
    if (const auto *error = std::get_if<event::Error>(&shown->value)) names.back() += ": " + error->message;
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "Welcome");
  EXPECT_NE(std::find(names.begin(), names.end(), "Created"), names.end())
      << fmt::format("{}", fmt::join(names, " "));
}

TEST(BrowserSession, SigningOutEndsTheSessionsOfThatLogin) {
  LocalHost local;
  TempFolder folder;
  auto account = web_account::WebAccount::load(folder.path() / "web.json", {});
  ASSERT_TRUE(account.ok()) << account.error().report();
  const auto login = (*account)->login("qelto", "qelto");
  ASSERT_TRUE(login.ok());
  const std::string token = *login;

  SessionRun stranger;
  stranger.auth = web_account::BrowserAuth::account(*account);
  stranger.run(*local.hosts.target(std::nullopt), [&](PipeWriter &pipe, SessionRun &) -> asio::awaitable<void> {
    co_await send(pipe, browser_frame_of(ClientCommand(browser_hello(std::string(64, 'b')))));
  });
  ASSERT_TRUE(stranger.result.has_value() && !stranger.result->ok());
  EXPECT_EQ(stranger.result->error().message(), "sign in required");
  EXPECT_EQ(told_before_end(stranger), browser_transport::kSignInEnded);

  SessionRun run;
  run.auth = web_account::BrowserAuth::account(*account);
  run.run(*local.hosts.target(std::nullopt), [&](PipeWriter &pipe, SessionRun &self) -> asio::awaitable<void> {
    co_await send(pipe, browser_frame_of(ClientCommand(browser_hello(token))));
    co_await self.sink.frames_until(1);
    (*account)->logout(token);
  });
  ASSERT_TRUE(run.result.has_value());
  EXPECT_TRUE(run.result->ok()) << run.result->error().report();
  ASSERT_FALSE(run.sink.frames().empty());
}

TEST(BrowserSession, ASilentBrowserIsEndedAtTheHelloDeadline) {
  LocalHost local;
  SessionRun run;
  run.run(*local.hosts.target(std::nullopt), [&](PipeWriter &, SessionRun &) -> asio::awaitable<void> {
    co_return;
  });
  ASSERT_TRUE(run.result.has_value());
  ASSERT_FALSE(run.result->ok());
  EXPECT_EQ(run.result->error().joined(": "), "browser HELLO deadline: deadline has elapsed");
}

TEST(BrowserDial, RefusesTheAddressesABrowserMayNotOpen) {
  const struct Case {
    const char *address;
    bool may_open;
  } cases[] = {
      {"127.0.0.1", false},       {"::1", false},          {"0.0.0.0", false},
      {"169.254.1.1", false},     {"224.0.0.1", false},    {"255.255.255.255", false},
      {"fe80::1", false},         {"ff02::1", false},      {"::", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", true}, {"10.0.0.5", true},
      {"192.168.1.2", true},      {"100.64.0.1", true},    {"240.0.0.1", true},
      {"fc00::1", true},          {"fec0::1", true},       {"::10.0.0.1", true},
      {"::127.0.0.1", true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(browser_transport::browser_may_open(asio::ip::make_address(c.address)), c.may_open)
        << c.address;
  }
}

TEST(BrowserDial, ChecksAddressNameCertificateAndGrantInOrder) {
  const auto certificate = browser_transport::browser_certificate();
  ASSERT_TRUE(certificate.ok());
  const std::string pem = certificate->cert_pem;
  const auto request = [&](std::string address, std::string name, std::string cert,
                           std::string grant) {
    return core::shared::ConnectRequest{std::move(address), std::move(name), std::move(cert),
                                        std::move(grant)};
  };
  const struct Case {
    core::shared::ConnectRequest request;
    std::string error;
  } cases[] = {
      {request("localhost:22", "localhost", pem, "x"), "the address must be IP:port"},
      {request("10.0.0.5", "localhost", pem, "x"), "the address must be IP:port"},
      {request("[::1]", "localhost", pem, "x"), "the address must be IP:port"},
      {request("127.0.0.1:22", "localhost", pem, "x"),
       "127.0.0.1 is not an address a browser may open through here"},
      {request("[::ffff:127.0.0.1]:22", "localhost", pem, "x"),
       "::ffff:127.0.0.1 is not an address a browser may open through here"},
      {request("10.0.0.5:9999", "", pem, "x"), "unusable certificate name"},
      {request("10.0.0.5:9999", std::string(254, 'a'), pem, "x"), "unusable certificate name"},
      {request("10.0.0.5:9999", "a", pem + pem, "x"), "exactly one certificate identifies a host"},
      {request("10.0.0.5:9999", "a", pem + std::string(16385, ' '), "x"),
       "exactly one certificate identifies a host"},
      {request("10.0.0.5:9999", "a", certificate->key_pem, "x"), "the certificate is not PEM"},
      {request("10.0.0.5:9999", std::string(253, 'a'), pem, "no-dots"),
       "the grant was made for another host"},
      {request("[fc00::1]:9999", "a", pem, "h.eyJhdWQiOiJ4In0.s"),
       "the grant was made for another host"},
  };
  for (const Case &c : cases) {
    auto dialed = browser_transport::dial(c.request);
    ASSERT_FALSE(dialed.ok()) << c.request.address;
    EXPECT_EQ(dialed.error().message(), c.error) << c.request.address;
  }
}

} // namespace
} // namespace gateway::test
