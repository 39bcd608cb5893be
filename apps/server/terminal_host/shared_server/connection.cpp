#include "apps/server/terminal_host/shared_server/connection.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

#include "apps/server/terminal_host/shared_server/command_reader.h"
#include "apps/server/terminal_host/shared_server/search_stream.h"
#include "apps/server/terminal_host/shared_server/task_group.h"
#include "apps/server/terminal_host/shared_server/tunnel.h"
#include "apps/server/terminal_host/shared_server/validate.h"
#include "apps/server/terminal_host/shared_server/wire.h"
#include "apps/server/terminal_host/shared_server/writer.h"
#include "core/events/connection_events.h"
#include "core/log/log.h"
#include "core/text/fit_text.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace event = core::shared::event;
using namespace asio::experimental::awaitable_operators;

const core::log::Target kLog("terminal_host::shared_server");
// A close reason comes from the peer: fitted to this many bytes in a log line.
constexpr std::size_t kLoggedReason = 256;

// The most a refused client is waited for to take its refusal before the connection closes.
constexpr std::chrono::milliseconds kRefusalWait{500};

// The outcome of a HELLO exchange that authenticated the client.
struct Hello {
  quic::Stream stream;
  Authority authority;
  Capabilities flags;
};

// Tells a client whose grant was refused why, and waits (a moment at most) until it has the
// refusal: the close that follows would throw away whatever was still unsent or unacknowledged.
// What becomes of the telling after that does not matter.
asio::awaitable<void> tell_refusal(quic::Stream &stream, std::string message) {
  const ServerEvent refusal(event::Error{std::move(message), core::ErrorCode::Other, std::nullopt});
  const core::Status written = co_await write_event(stream, refusal, false);
  if (!written.ok()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, kRefusalWait);
  auto finished = co_await (stream.finish_delivered() || timer.async_wait(asio::use_awaitable));
  (void)finished;
}

asio::awaitable<core::Result<std::string>> verify_grant(
    std::shared_ptr<identity::IdentityStore> store, std::string grant) {
  if (!store) co_return core::Error("this host does not accept identity access");
  core::grant::Grant presented{std::move(grant)};
  co_return co_await store->verify(std::move(presented));
}

Authority token_authority(const command::Hello &hello) {
  std::optional<std::string> account;
  if (hello.account && is_account_id(*hello.account)) account = hello.account;
  return Authority{Authority::Kind::Token, std::move(account)};
}

asio::awaitable<core::Result<Hello>> exchange_hello(quic::Connection connection,
                                                    core::auth::SecretToken token,
                                                    std::shared_ptr<identity::IdentityStore> store) {
  CO_TRY_AWAIT(auto stream, connection.accept_stream());
  CO_TRY_AWAIT(auto first, read_command(stream));
  const command::Hello *hello = nullptr;
  if (first) hello = std::get_if<command::Hello>(&first->value);
  if (hello == nullptr || hello->version != kProtocolVersion) {
    co_return core::Error("expected shared-terminal HELLO");
  }
  if (!hello->grant) {
    if (!token.matches(core::auth::SecretToken(hello->auth_token))) {
      co_return core::Error("authentication failed");
    }
    Hello by_token{std::move(stream), token_authority(*hello), capabilities_of(*hello)};
    co_return by_token;
  }
  auto account = co_await verify_grant(std::move(store), *hello->grant);
  if (!account) {
    std::string reason = event::Error::from(account.error()).message;
    co_await tell_refusal(stream, fmt::format("Identity access was refused: {}", reason));
    co_return core::make_error("grant refused: {}", reason);
  }
  Hello by_grant{std::move(stream), Authority{Authority::Kind::Grant, std::move(*account)},
                 capabilities_of(*hello)};
  co_return by_grant;
}

// What a later stream of the connection is for.
struct Search {
  ClientCommand first;
  quic::Stream stream;
};
struct Tunnel {
  core::shared::TunnelTarget target;
  quic::Stream stream;
};
using Opened = std::variant<std::monostate, Search, Tunnel>;

// Reads a new stream's first command, which says what the stream is for.
asio::awaitable<core::Result<Opened>> opened_stream(quic::Stream stream) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kFirstCommandLimit);
  auto first = co_await (read_command(stream) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return Opened{};
  auto command = CO_TRY(std::get<0>(std::move(first)));
  if (!command) co_return Opened{};
  if (auto *open = std::get_if<command::OpenTunnel>(&command->value)) {
    co_return Opened{Tunnel{std::move(open->target), std::move(stream)}};
  }
  CO_TRY(admit_search(*command));
  co_return Opened{Search{std::move(*command), std::move(stream)}};
}

// Owns the stream for as long as it is served.
asio::awaitable<core::Status> serve_opened_search(Search search, std::shared_ptr<SessionHost> host,
                                                  asio::any_io_executor blocking, bool loopback) {
  const auto executor = co_await asio::this_coro::executor;
  ViewServices services = served_views(executor, blocking, *host);
  co_return co_await serve_searches(search.stream, std::move(search.first), std::move(host),
                                    loopback, std::move(services));
}

// What ends a turn of the connection loop.
struct Stopped {};
struct ReaderEnded {
  core::Status status;
};
struct WriterEnded {
  core::Status status;
};
struct SearchEnded {
  core::Status status;
};
struct StreamOpened {
  core::Result<Opened> opened;
};
struct TunnelEnded {
  core::Status status;
};
struct ConnectionGone {
  quic::CloseInfo close;
};
using LoopEvent = std::variant<Stopped, ReaderEnded, WriterEnded, SearchEnded, StreamOpened,
                               TunnelEnded, ConnectionGone>;
using Events = core::async::QueueSender<LoopEvent>;

// A second HELLO is refused like any command outside its limits.
core::Status admit_window_command(const ClientCommand &command) {
  if (std::holds_alternative<command::Hello>(command.value)) return core::Error("duplicate HELLO");
  return validate_command(command);
}

template <class Ended>
asio::awaitable<void> report(asio::awaitable<core::Status> task, Events events) {
  core::Status status = co_await std::move(task);
  events.try_send(LoopEvent(Ended{std::move(status)}));
}

asio::awaitable<void> report_opened(quic::Stream stream, Events events) {
  auto opened = co_await opened_stream(std::move(stream));
  events.try_send(LoopEvent(StreamOpened{std::move(opened)}));
}

asio::awaitable<void> accept_streams(quic::Connection connection, Events events,
                                     std::shared_ptr<TaskGroup> openings) {
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto stream = co_await connection.accept_stream();
    if (!stream) break;
    openings->spawn(executor, report_opened(std::move(*stream), events));
  }
  // Told with the connection's own account of its end: who closed it, and why.
  quic::CloseInfo close = co_await connection.closed();
  events.try_send(LoopEvent(ConnectionGone{std::move(close)}));
}

asio::awaitable<void> watch_closed(quic::Connection connection, Events events) {
  quic::CloseInfo close = co_await connection.closed();
  events.try_send(LoopEvent(ConnectionGone{std::move(close)}));
}

asio::awaitable<void> watch_stop(core::async::CancellationToken stop, Events events) {
  co_await stop.cancelled();
  events.try_send(LoopEvent(Stopped{}));
}

// Everything the connection's tasks share; each task holds it, so it outlives a cancelled task.
struct Live {
  quic::Connection connection;
  quic::Stream stream;
  ConnectionWriter writer;
};

asio::awaitable<core::Status> writer_task(std::shared_ptr<Live> live) {
  co_return co_await live->writer.run(live->stream);
}
// The command reader: a frame that cannot be read ends it (and the connection); a command that
// cannot be read or is refused is answered with an Error event and the reader goes on.
asio::awaitable<core::Status> reader_task(std::shared_ptr<Live> live) {
  // A named sender, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  CommandSender commands = live->writer.commands();
  auto reading =
      read_commands<OnRefusal::Answer>(NativeCommands{live->stream}, admit_window_command, commands,
                                       core::Error("session writer stopped"));
  core::Status read = co_await std::move(reading);
  if (read.ok()) commands.end();
  co_return read;
}

asio::awaitable<core::Status> serve_admitted(ConnectionInputs &in, Hello hello) {
  const auto executor = co_await asio::this_coro::executor;
  const bool loopback =
      framing::shared_wire::Link::to(in.connection.remote_address().address()).loopback;
  Access access{std::move(hello.authority), in.identity};
  const bool tunnels_allowed = access.may_open_pages();
  auto live = std::make_shared<Live>(Live{
      in.connection, std::move(hello.stream),
      ConnectionWriter(WriterSetup{in.client_id, std::move(access), std::move(hello.flags), in.host,
                                   in.blocking, loopback, in.slow_consumer})});

  auto events_channel = core::async::make_unbounded<LoopEvent>();
  auto& events_tx = events_channel.first;
  auto& events = events_channel.second;
  // Tunnels first: they are cut before anything else when the connection ends.
  TaskGroup tunnels;
  auto openings = std::make_shared<TaskGroup>();
  TaskGroup own;
  own.spawn(executor, watch_stop(in.stop.signal(), events_tx));
  own.spawn(executor, watch_closed(in.connection, events_tx));
  own.spawn(executor, accept_streams(in.connection, events_tx, openings));
  own.spawn(executor, report<WriterEnded>(writer_task(live), events_tx));
  own.spawn(executor, report<ReaderEnded>(reader_task(live), events_tx));
  bool searched = false;
  kLog.debug("Shared client connected client_id={} peer={}", in.client_id,
             peer_text(in.connection));

  core::Status result = core::ok();
  // Why a quiet end came, for the log; an error is logged by the caller.
  std::string ended = "the writer ended";
  // Whether this host ended the connection (logged at info), not the client.
  bool host_ended = false;
  for (bool running = true; running;) {
    auto next = co_await events.recv();
    if (!next) break;
    std::visit(
        [&](auto &e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, Stopped>) {
            // Whichever of this and the endpoint's close comes first, the client hears the same.
            in.stop.close(in.connection);
            ended = "server shutdown";
            host_ended = true;
            running = false;
          } else if constexpr (std::is_same_v<E, ConnectionGone>) {
            ended = e.close.describe();
            host_ended = e.close.origin != quic::CloseInfo::Origin::Peer;
            running = false;
          } else if constexpr (std::is_same_v<E, WriterEnded>) {
            result = std::move(e.status);
            running = false;
          } else if constexpr (std::is_same_v<E, ReaderEnded> || std::is_same_v<E, SearchEnded>) {
            // A clean end leaves the writer serving.
            if (!e.status.ok()) {
              result = std::move(e.status);
              running = false;
            }
          } else if constexpr (std::is_same_v<E, TunnelEnded>) {
            if (!e.status.ok()) {
              kLog.debug("tunnel ended client_id={} error=\"{}\"", in.client_id,
                         e.status.error().message());
            }
          } else if constexpr (std::is_same_v<E, StreamOpened>) {
            if (!e.opened) {
              result = std::move(e.opened).error();
              running = false;
            } else if (auto *search = std::get_if<Search>(&*e.opened)) {
              if (searched) {
                result = core::Error("extra application stream");
                running = false;
              } else {
                searched = true;
                own.spawn(executor,
                          report<SearchEnded>(serve_opened_search(std::move(*search), in.host,
                                                                  in.blocking, loopback),
                                              events_tx));
              }
            } else if (auto *tunnel = std::get_if<Tunnel>(&*e.opened)) {
              if (!tunnels_allowed) {
                result = core::Error("extra application stream");
                running = false;
              } else {
                tunnels.spawn(executor,
                              report<TunnelEnded>(tunnel::serve(std::move(tunnel->stream),
                                                                std::move(tunnel->target)),
                                                  events_tx));
              }
            }
          }
        },
        *next);
  }
  if (result.ok()) {
    kLog.log(host_ended ? core::log::Level::Info : core::log::Level::Debug,
             "Shared client disconnected client_id={} peer={} reason=\"{}\"", in.client_id,
             peer_text(in.connection), core::fit_text(ended, kLoggedReason));
    in.connection.close(kClientDetached, "client detached");
  }
  tunnels.cancel_all();
  openings->cancel_all();
  own.cancel_all();
  co_return result;
}

void slot_given_away(const ConnectionInputs &in) {
  kLog.info("Shared client disconnected client_id={} peer={} reason=\"client slot given to a "
            "newer client\"",
            in.client_id, peer_text(in.connection));
}

// A plain function: GCC 12 destroys a closure made inside a coroutine twice.
void end_hello_when_due(asio::steady_timer &deadline, quic::Connection connection,
                        std::shared_ptr<bool> expired) {
  deadline.async_wait([connection = std::move(connection),
                       expired = std::move(expired)](boost::system::error_code ec) mutable {
    if (ec) return;
    *expired = true;
    connection.close(kSessionEnded, "shared session ended");
  });
}

// Answers the client's first command, whatever it is, with the host's client limit. The client
// sends its HELLO before it reads an answer, so the refusal is read as the answer to it.
asio::awaitable<void> tell_limit(quic::Connection connection, std::size_t limit) {
  auto stream = co_await connection.accept_stream();
  if (!stream) co_return;
  auto first = co_await read_command(*stream);
  if (!first) co_return;
  co_await tell_refusal(*stream, client_limit_refusal(limit));
}

} // namespace

std::string client_limit_refusal(std::size_t limit) {
  return fmt::format("This host already serves its limit of {} windows at once. Close one of them "
                     "(or start the host with a higher --max-clients) and connect again.",
                     limit);
}

asio::awaitable<void> serve_turned_away(quic::Connection connection, std::size_t limit,
                                        ServiceStop stop) {
  const auto executor = co_await asio::this_coro::executor;
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer deadline(executor, kHelloLimit);
  end_hello_when_due(deadline, connection, expired);
  const core::async::CancellationToken stopped = stop.signal().child();
  auto told = co_await (stopped.cancelled() || tell_limit(connection, limit));
  deadline.cancel();
  if (*expired) co_return;
  if (told.index() == 0) {
    stop.close(connection);
    co_return;
  }
  connection.close(kSessionEnded, "shared session ended");
}

std::string peer_text(const quic::Connection &connection) {
  const auto peer = connection.remote_address();
  const auto address = peer.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), peer.port());
  return fmt::format("{}:{}", address.to_string(), peer.port());
}

asio::awaitable<core::Status> serve_connection(ConnectionInputs in) {
  const auto executor = co_await asio::this_coro::executor;
  // The deadline ends the exchange by closing the connection; the displacement signal also
  // fires at a stop (it is a child of the stop signal).
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer deadline(executor, kHelloLimit);
  end_hello_when_due(deadline, in.connection, expired);
  auto first = co_await (in.arrival.displaced().cancelled() ||
                         exchange_hello(in.connection, in.token, in.identity));
  deadline.cancel();
  if (first.index() == 0) {
    // The displacement signal also fires at a stop, which has its own close.
    if (in.stop.fired()) {
      in.stop.close(in.connection);
    } else {
      in.connection.close(kSlotGivenAway, "client slot given to a newer client");
      slot_given_away(in);
    }
    co_return core::ok();
  }
  if (*expired) co_return core::Error("deadline has elapsed").context("HELLO deadline");
  auto exchanged = std::get<1>(std::move(first));
  if (!exchanged.ok()) co_return std::move(exchanged).error();
  auto admitted = std::move(in.arrival).admit();
  if (!admitted) {
    in.connection.close(kSlotGivenAway, "client slot given to a newer client");
    slot_given_away(in);
    co_return core::ok();
  }
  co_return co_await serve_admitted(in, std::move(exchanged).value());
}

} // namespace terminal_host::shared_server
