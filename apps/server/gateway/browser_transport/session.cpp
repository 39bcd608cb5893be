/*
 * Takes a browser session from its first frame to its end: it reads the HELLO under a deadline,
 * checks the credential, asks for admission, then hands the same reader and writer to one of three
 * paths chosen by the session's target. A local session races its reader, writer and searches
 * against cancellation. Remote and connect-mode sessions share one relay path, where a logout
 * becomes a stop signal and is followed by an orderly shutdown. The HELLO and the session stay in
 * the outermost coroutine's frame, and the inner ones borrow them by reference.
 */
#include "apps/server/gateway/browser_transport/session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/gateway/browser_transport/relay.h"
#include "apps/server/terminal_host/shared_server/writer.h"
#include "core/events/connection_events.h"

namespace gateway::browser_transport {
namespace {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace shared_server = terminal_host::shared_server;
using namespace asio::experimental::awaitable_operators;

// Compared for equality, so a HELLO of version 3 or 5 is turned away alike.
constexpr std::uint16_t kBrowserProtocol = 4;

// A frame of T, or the deadline's error `context` over "deadline has elapsed".
template <class T>
asio::awaitable<core::Result<std::optional<T>>>
read_within(ByteReader &reader, std::chrono::steady_clock::duration limit, const char *context) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first to finish cancels the other, so a frame half read at the deadline is abandoned and
  // the reader should not be used for another. Index 0 is the read's own result, which may be an
  // error or an empty optional that callers must check for.
  auto read = co_await (read_json_frame<T>(reader) || timer.async_wait(asio::use_awaitable));
  if (read.index() == 1) co_return core::Error("deadline has elapsed").context(context);
  co_return std::get<0>(std::move(read));
}

// Starts from what the HELLO declares, then fixes two flags whatever the browser said.
shared_server::Capabilities local_capabilities(const command::Hello &hello) {
  shared_server::Capabilities flags = shared_server::capabilities_of(hello);
  flags.program_attention = false;
  flags.clipboard = true;
  return flags;
}

asio::awaitable<core::Status> serve_local(BrowserSession &session, const browser_hosts::Local &local,
                                          const command::Hello &hello,
                                          core::async::CancellationToken login, ByteReader &reader,
                                          ByteWriter &stream) {
  const auto executor = co_await asio::this_coro::executor;
  if (!local.host) co_return core::Error("this gateway does not serve the local host");
  // Carried for a browser: the gateway authenticated it, and it opens no tunnels or pages here.
  shared_server::Access access{{shared_server::Authority::Kind::Relayed, std::nullopt}, nullptr};
  shared_server::ConnectionWriter connection(shared_server::WriterSetup{
      session.client_number, std::move(access), local_capabilities(hello), local.host,
      session.blocking, false});
  BrowserEventWriter writer(stream, stream, Framing{hello.deflate}, hello.raw_frames);
  // Taken from the connection before it runs, then moved into the reading task, which becomes the
  // source of the session's commands.
  shared_server::CommandSender commands = connection.commands();
  // A gateway with a blocking pool gives freed memory back after a burst of answers.
  SearchHost searches{local.host, shared_server::served_views(executor, session.blocking, *local.host),
                      static_cast<bool>(session.blocking)};
  // At a clean end the lambda closes the command queue and this task stays pending, so the race
  // below goes on and the writer can still send answers that are due.
  auto reading = read_browser_commands(
      reader, std::move(commands), [](shared_server::CommandSender &sender) { sender.end(); },
      core::Error("the command queue closed").context("browser session writer stopped"));
  auto writing = connection.run(writer);
  auto searching = searches_here(std::move(session.search), Framing{hello.deflate},
                                 hello.raw_frames, std::move(searches));
  // The order of the operands fixes the indices used below: 0 session cancelled, 1 login ended, 2
  // reading, 3 writing, 4 searching. Whichever completes first cancels the rest, so moving an
  // operand means changing the switch as well.
  auto ended = co_await (session.cancel.cancelled() || login.cancelled() || std::move(reading) ||
                         std::move(writing) || std::move(searching));
  switch (ended.index()) {
  case 2:
    co_return std::get<2>(std::move(ended));
  case 3:
    co_return std::get<3>(std::move(ended));
  case 4:
    co_return std::get<4>(std::move(ended));
  // Both cancellations end the session without an error.
  default:
    co_return core::ok();
  }
}

// A refusal the browser is told, as an Error event before an orderly end.
asio::awaitable<core::Status> refuse(ByteWriter &stream, const command::Hello &hello,
                                     std::string message) {
  BrowserEventWriter writer(stream, stream, Framing{hello.deflate}, hello.raw_frames);
  const ServerEvent refused(
      core::shared::event::Error{std::move(message), std::nullopt, std::nullopt});
  // The stream is finished after the event was sent; a failed send returns its own error and skips
  // the finish.
  if (auto sent = co_await writer.send(refused); !sent.ok()) co_return sent;
  co_return co_await writer.finish();
}

// Copies what the HELLO declares into the client's options, overwriting those fields in whatever
// options came in. The name is left empty, so the host is told to the browser by its address
// unless the caller sets one.
RelayTarget relay_target(shared_client::ClientConfig config, shared_client::ConnectOptions options,
                         shared_client::Endpoints endpoints, const command::Hello &hello) {
  options.account = hello.account;
  options.attention = hello.attention;
  options.view_control = hello.view_control;
  options.execution_view = hello.execution_view;
  options.unknown_blocks = hello.unknown_blocks;
  options.trims = hello.trims;
  options.tabs = hello.tabs;
  return RelayTarget{std::move(config), std::move(options), std::move(endpoints)};
}

// Turns a logout into the relay's own stop; ends with the relay.
asio::awaitable<void> stop_at_logout(core::async::CancellationToken login,
                                     core::async::CancellationToken stop) {
  // The second operand lets this task end when the relay stops by itself and no logout comes.
  auto ended = co_await (login.cancelled() || stop.cancelled());
  (void)ended;
  stop.cancel();
}

asio::awaitable<core::Status> relay_until(ByteReader &reader, BrowserEventWriter &writer,
                                          RelayTarget target,
                                          std::optional<SearchStreamReceiver> search,
                                          core::async::CancellationToken stop) {
  auto relaying = serve_daemon_stream(reader, writer, std::move(target), std::move(search), stop);
  core::Status ended = co_await std::move(relaying);
  // Releases `stop_at_logout`, which would otherwise keep `relay` waiting after the relay itself
  // has ended.
  stop.cancel();
  co_return ended;
}

// The relay sees a logout as its stop signal rather than being dropped by it, so that it still
// shuts its connection to the host down.
asio::awaitable<core::Status> relay(BrowserSession &session, RelayTarget target,
                                    core::async::CancellationToken login, ByteReader &reader,
                                    ByteWriter &stream, const command::Hello &hello) {
  BrowserEventWriter writer(stream, stream, Framing{hello.deflate}, hello.raw_frames);
  // A child token, so cancelling the session stops the relay too, and a logout reaches it through
  // the same token.
  const core::async::CancellationToken stop = session.cancel.child();
  auto watching = stop_at_logout(std::move(login), stop);
  auto relaying =
      relay_until(reader, writer, std::move(target), std::move(session.search), stop);
  // Joined with `&&` because both must finish: with `||`, the watcher returning at logout would
  // cancel the relay in the middle of its shutdown. The combined result is the relay's status, as
  // the watcher returns nothing.
  core::Status ended = co_await (std::move(watching) && std::move(relaying));
  co_return ended;
}

asio::awaitable<core::Status> serve_connect(BrowserSession &session,
                                            const browser_hosts::Connect &connect,
                                            const command::Hello &hello,
                                            core::async::CancellationToken login,
                                            ByteReader &reader, ByteWriter &stream) {
  auto reading =
      read_within<ConnectRequest>(reader, kConnectRequestDeadline, "browser connect request deadline");
  // Still raced against the login, since a sign-out may come while the browser has yet to name its
  // host.
  auto read = co_await (session.cancel.cancelled() || login.cancelled() || std::move(reading));
  if (read.index() != 2) co_return core::ok();
  auto request = std::get<2>(std::move(read));
  if (!request.ok()) co_return std::move(request).error();
  // An empty optional means that the stream ended before a request came.
  if (!*request) co_return core::Error("the browser named no host to open");
  auto dialed = dial(std::move(**request));
  if (!dialed) {
    // Once the browser has been told, the session ends with the status of the telling, so a
    // refused dial counts as success for the caller. For "unusable certificate name" the browser
    // reads "This connection cannot be opened: unusable certificate name".
    co_return co_await refuse(stream, hello,
                              "This connection cannot be opened: " + dialed.error().joined(": "));
  }
  auto [config, options] = std::move(dialed).value();
  auto target = relay_target(std::move(config), std::move(options), connect.endpoints, hello);
  co_return co_await relay(session, std::move(target), std::move(login), reader, stream, hello);
}

} // namespace

// Takes the session by value so that it lives as long as this coroutine; `reader` and `writer` are
// borrowed and must outlive it.
asio::awaitable<core::Status> serve_browser_stream(BrowserSession session, ByteReader &reader,
                                                   ByteWriter &writer) {
  auto reading = read_within<ClientCommand>(reader, kBrowserHelloDeadline, "browser HELLO deadline");
  // There is no login to watch yet, so the session's own signal is the sole thing that can cut
  // this wait short, besides the deadline.
  auto first = co_await (session.cancel.cancelled() || std::move(reading));
  if (first.index() == 0) co_return core::ok();
  auto read = std::get<1>(std::move(first));
  if (!read.ok()) co_return std::move(read).error();
  // Points into `read`, which must be neither moved nor reset while a path below still uses the
  // HELLO.
  const command::Hello *hello = nullptr;
  if (*read) hello = std::get_if<command::Hello>(&(*read)->value);
  // A stream that ended early, a different command and a wrong version all end here, with an error
  // for the caller and no event for the browser.
  if (hello == nullptr || hello->version != kBrowserProtocol) {
    co_return core::Error("expected browser HELLO");
  }
  auto login = session.auth.authenticate(hello->auth_token);
  if (!login.ok()) {
    const std::string_view told = session.auth.signs_in() ? kSignInEnded : kTokenRefused;
    auto refused = refuse(writer, *hello, std::string(told));
    // The refusal is the session's end; how the telling went changes nothing.
    (void)co_await std::move(refused);
    // The caller gets the authentication error, even when the refusal was delivered in full.
    co_return std::move(login).error();
  }
  // Asked after authentication, so a refused credential takes no place among the sessions. Here
  // the returned status is that of the telling: success once the browser has the message.
  if (session.admit && !session.admit()) {
    co_return co_await refuse(writer, *hello, std::string(kSessionsFull));
  }

  if (const auto *local = std::get_if<browser_hosts::Local>(&session.target)) {
    // Awaited here rather than handed on, because the callee holds references into this frame.
    co_return co_await serve_local(session, *local, *hello, std::move(*login), reader, writer);
  }
  if (const auto *remote = std::get_if<browser_hosts::Remote>(&session.target)) {
    // A known host starts from default options, which `relay_target` fills from the HELLO; connect
    // mode passes the ones `dial` prepared.
    auto target = relay_target(remote->config, {}, remote->endpoints, *hello);
    target.name = remote->name;
    co_return co_await relay(session, std::move(target), std::move(*login), reader, writer, *hello);
  }
  // The alternative left after the two checks above; a further kind of target needs its own branch
  // before this, or `std::get` throws.
  const auto &connect = std::get<browser_hosts::Connect>(session.target);
  co_return co_await serve_connect(session, connect, *hello, std::move(*login), reader, writer);
}

} // namespace gateway::browser_transport
