#include "tools/probe/probe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <charconv>
#include <chrono>

#include "client/framing/read_frame.h"
#include "client/quic/config.h"
#include "client/shared_client/client.h"
#include "client/shared_client/wire.h"
#include "client/shared_client/within.h"
#include "core/host/auth.h"
#include "core/json/json.h"
#include "core/shared/shared_json.h"
#include "core/storage/file_io.h"

namespace probe {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;
namespace wire = framing::shared_wire;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using shared_client::Client;
using shared_client::ClientCommand;
using shared_client::ServerEvent;
using shared_client::within;

// The name the daemon's certificate is made for.
constexpr const char *kServerName = "localhost";
constexpr auto kAnswerLimit = 10s;
// How long `--until` waits for its event: a host under load may take seconds to answer.
constexpr auto kAwaitedLimit = 60s;
// A screen counts as settled once it has not changed for this long; one that never settles is
// printed as it is after kScreenLimit.
constexpr auto kQuiet = 300ms;
constexpr auto kScreenPoll = 50ms;
constexpr auto kScreenLimit = 10s;
constexpr core::terminal::TerminalSize kNewSize{80, 24, 8, 16};

// What the probe reads of the discovery file.
struct Discovery {
  std::string address;
};

bool read_json(core::json::Reader &r, Discovery &d) {
  return r.read_struct("Discovery", {core::json::field("address", d.address)});
}

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

shared_client::ClientConfig config_for(const Target &target) {
  shared_client::ClientConfig config;
  config.server = target.address;
  config.server_name = kServerName;
  config.auth_token = target.token;
  return config;
}

// A failure to reach the host names where it was looked for and with which credentials.
core::Error unreached(core::Error error, const Target &target) {
  return std::move(error).context(fmt::format("reach the host at {}", target.described));
}

asio::awaitable<core::Result<Client>> connect(const Target &target) {
  const shared_client::ClientConfig config = config_for(target);
  shared_client::ConnectOptions options;
  options.certificate_pem = target.certificate_pem;
  auto connecting = Client::connect_raw_with(config, std::move(options));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return unreached(std::move(connected).error(), target);
  co_return connected;
}

asio::awaitable<core::Status> send(Client &client, ClientCommand command) {
  auto sending = client.commands.send(std::move(command));
  const bool sent = co_await std::move(sending);
  if (!sent) co_return core::Error("the connection to the daemon ended");
  co_return core::ok();
}

// The first event of kind E that `wanted` accepts; an Error event from the host, the end of the
// connection or a long silence fails instead. The host answers a connection's commands in order,
// so an Error seen first belongs to a command sent before the awaited answer.
template <class E, class Wanted>
asio::awaitable<core::Result<E>> answer(Client &client, Wanted wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  while (true) {
    auto receiving = within(deadline - std::chrono::steady_clock::now(), client.events.recv());
    auto next = co_await std::move(receiving);
    if (!next) co_return core::Error("the daemon did not answer in time");
    if (!*next) co_return core::Error("the connection to the daemon ended");
    ServerEvent &e = **next;
    if (const auto *error = std::get_if<event::Error>(&e.value)) {
      co_return core::Error(error->message);
    }
    if (auto *found = std::get_if<E>(&e.value); found && wanted(*found)) {
      co_return std::move(*found);
    }
  }
}

// Ends the connection in order; a command's failure outranks the end's.
asio::awaitable<core::Status> finish(Client client, core::Status result) {
  core::Status ended = co_await std::move(client).shutdown();
  if (!result) co_return result;
  co_return ended;
}

// (Results of awaited calls are taken apart in two steps: a co_await inside CO_TRY's statement
// expression does not compile.)

asio::awaitable<core::Status> sessions(Client &client, std::ostream &out) {
  auto welcome = co_await answer<event::Welcome>(client, [](auto &) { return true; });
  if (!welcome) co_return std::move(welcome).error();
  out << CO_TRY(core::json::to_string(welcome->sessions)) << "\n";
  co_return core::ok();
}

asio::awaitable<core::Status> create(Client &client, const New &request, std::ostream &out) {
  command::Create create;
  create.name = request.name;
  create.cwd = request.cwd;
  create.size = kNewSize;
  ClientCommand creation{std::move(create)};
  auto sent = co_await send(client, std::move(creation));
  if (!sent) co_return sent;
  auto created = co_await answer<event::Created>(client, [](auto &) { return true; });
  if (!created) co_return std::move(created).error();
  out << created->session.id << "\n";
  co_return core::ok();
}

// The dump of the terminal's visible screen, as text.
asio::awaitable<core::Result<std::string>> dump(Client &client, std::uint64_t id) {
  ClientCommand asked{command::Dump{id, core::shared::dump::DumpFormat::Text}};
  CO_TRY_AWAIT(send(client, std::move(asked)));
  auto dumped =
      co_await answer<event::Dump>(client, [id](const event::Dump &d) { return d.session_id == id; });
  if (!dumped) co_return std::move(dumped).error();
  co_return std::move(dumped->text);
}

// Typing needs the terminal attached; a dump afterwards proves that every key was taken (the
// host answers in order, so a refused key shows up as an Error before the dump).
asio::awaitable<core::Status> type(Client &client, const Type &request) {
  std::vector<ClientCommand> commands{ClientCommand{command::Attach{request.id}}};
  for (auto &input : typed_input(request.text)) {
    commands.emplace_back(command::Input{request.id, std::move(input)});
  }
  for (auto &c : commands) {
    auto sent = co_await send(client, std::move(c));
    if (!sent) co_return sent;
  }
  auto taken = co_await dump(client, request.id);
  if (!taken) co_return std::move(taken).error();
  co_return core::ok();
}

asio::awaitable<core::Status> screen(Client &client, const Screen &request, std::ostream &out) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + kScreenLimit;
  auto shown = co_await dump(client, request.id);
  if (!shown) co_return std::move(shown).error();
  auto changed = Clock::now();
  while (Clock::now() - changed < kQuiet && Clock::now() < give_up) {
    co_await shared_client::sleep_for(kScreenPoll);
    auto now = co_await dump(client, request.id);
    if (!now) co_return std::move(now).error();
    if (*now != *shown) {
      shown = std::move(now);
      changed = Clock::now();
    }
  }
  out << screen_lines(*shown);
  co_return core::ok();
}

asio::awaitable<core::Status> close(Client &client, const Close &request) {
  // The host answers the close of a terminal it does not know as done (closing is idempotent);
  // a person who typed a wrong id is told, as `type` and `screen` tell them.
  auto welcome = co_await answer<event::Welcome>(client, [](auto &) { return true; });
  if (!welcome) co_return std::move(welcome).error();
  const auto &listed = welcome->sessions;
  if (std::none_of(listed.begin(), listed.end(),
                   [&](const core::shared::SessionInfo &s) { return s.id == request.id; })) {
    co_return core::Error("session does not exist");
  }
  ClientCommand closing{command::Close{request.id}};
  auto sent = co_await send(client, std::move(closing));
  if (!sent) co_return sent;
  auto closed = co_await answer<event::Closed>(
      client, [&](const event::Closed &c) { return c.session_id == request.id; });
  if (!closed) co_return std::move(closed).error();
  co_return core::ok();
}

core::terminal::KeyInput pressed(std::string name, bool control) {
  core::terminal::KeyInput key;
  key.key = std::move(name);
  key.modifiers.control = control;
  return key;
}

// One event frame as one JSON text: the host's own JSON unchanged, a replica update in the JSON
// form of its event.
core::Result<std::string> event_text(wire::DecodedFrame frame) {
  if (!frame.is_replica()) return std::move(frame.message);
  auto replica = TRY(wire::replica(std::move(frame.message)));
  return core::json::to_string(ServerEvent(event::Replica{std::move(replica)}));
}

// Where a conversation's commands come from: the command line, or standard input, one per line,
// each read as it is typed (blank lines are passed over).
class Commands {
public:
  Commands(const asio::any_io_executor &executor, std::vector<std::string> given)
      : given_(std::move(given)), from_input_(given_.empty()), input_(executor) {}

  // The next command; none once every one has been read.
  asio::awaitable<core::Result<std::optional<std::string>>> next() {
    using Next = core::Result<std::optional<std::string>>;
    if (!from_input_) {
      if (taken_ == given_.size()) co_return Next(std::nullopt);
      co_return Next(given_[taken_++]);
    }
    while (true) {
      if (!input_.is_open()) {
        const int input = ::dup(STDIN_FILENO);
        if (input < 0) co_return core::Error::from_errno(errno).context("read standard input");
        input_.assign(input);
      }
      const auto [error, size] =
          co_await asio::async_read_until(input_, asio::dynamic_buffer(buffer_, kLineLimit), '\n',
                                          asio::as_tuple(asio::use_awaitable));
      std::string line;
      if (!error) {
        line = buffer_.substr(0, size - 1);
        buffer_.erase(0, size);
      } else if (error == asio::error::eof) {
        if (buffer_.empty()) co_return Next(std::nullopt);
        line = std::exchange(buffer_, {});
      } else if (error == asio::error::not_found) {
        co_return core::make_error("a line of standard input is longer than {} bytes, the "
                                   "largest command",
                                   kLineLimit - 1);
      } else {
        co_return core::Error::from_error_code(error).context("read standard input");
      }
      if (line.find_first_not_of(" \t\r") != std::string::npos) co_return Next(std::move(line));
    }
  }

private:
  // A command frame's limit, and its line feed.
  static constexpr std::size_t kLineLimit = wire::kCommandLimits.max_decompressed + 1;
  std::vector<std::string> given_;
  std::size_t taken_ = 0;
  bool from_input_;
  asio::posix::stream_descriptor input_;
  std::string buffer_;
};

// What the host said during a conversation.
struct Heard {
  std::size_t events = 0;
  std::size_t errors = 0;
  std::optional<std::string> awaited; // the event still awaited, if any
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

// Prints every event as it comes, until the host ends the stream.
asio::awaitable<core::Status> print_events(quic::Stream &stream, std::ostream &out, Heard &heard) {
  while (true) {
    auto read = co_await wire::read_frame(stream, wire::kEventLimits);
    if (!read) co_return std::move(read).error();
    if (!*read) co_return core::ok();
    wire::DecodedFrame frame = std::move(**read);
    if (!frame.is_replica()) {
      auto event = wire::parse_message<ServerEvent>(frame.message);
      if (event && std::holds_alternative<event::Error>(event->value)) ++heard.errors;
      if (event && heard.awaited &&
          (heard.errors > 0 ||
           std::visit([](const auto &e) { return e.kName; }, event->value) == *heard.awaited)) {
        heard.awaited.reset();
      }
    }
    const std::string text = CO_TRY(event_text(std::move(frame)));
    // Flushed at once: whoever types the next command may be waiting for this answer.
    out << text << std::endl;
    ++heard.events;
    heard.last = std::chrono::steady_clock::now();
  }
}

// Sends the commands in order, then waits until the host has been quiet for `quiet`.
asio::awaitable<core::Status> send_commands(quic::Stream &stream, Commands &commands, Heard &heard,
                                            std::chrono::milliseconds quiet) {
  std::size_t sent = 0;
  while (true) {
    auto next = co_await commands.next();
    if (!next) co_return std::move(next).error();
    if (!*next) break;
    const auto frame = CO_TRY(wire::packed(**next, 0, false));
    auto written = co_await shared_client::write_frame(stream, frame, kAnswerLimit,
                                                       "the daemon took no command in time");
    if (!written) co_return written;
    ++sent;
  }
  if (sent == 0) {
    co_return core::Error(
        "no command to send: give them as arguments or one per line on standard input");
  }
  for (const auto cap = std::chrono::steady_clock::now() + kAwaitedLimit;
       heard.awaited && std::chrono::steady_clock::now() < cap;) {
    co_await shared_client::sleep_for(std::chrono::milliseconds(20));
  }
  if (heard.awaited) {
    co_return core::make_error(
        "the host sent no {} within {} s", *heard.awaited,
        std::chrono::duration_cast<std::chrono::seconds>(kAwaitedLimit).count());
  }
  const auto ended = std::chrono::steady_clock::now();
  for (auto until = std::max(heard.last, ended) + quiet; std::chrono::steady_clock::now() < until;
       until = std::max(heard.last, ended) + quiet) {
    co_await shared_client::sleep_for(until - std::chrono::steady_clock::now());
  }
  co_return core::ok();
}

// Standard input to the tunnel until its end, which ends the sending side; then nothing more.
asio::awaitable<core::Status> tunnel_in(quic::Stream &stream) {
  const auto executor = co_await asio::this_coro::executor;
  const int input = ::dup(STDIN_FILENO);
  if (input < 0) co_return core::Error::from_errno(errno).context("read standard input");
  asio::posix::stream_descriptor in(executor, input);
  std::array<std::uint8_t, 16384> buffer;
  while (true) {
    const auto [error, n] =
        co_await in.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) CO_TRY_AWAIT(stream.write(std::span(buffer.data(), n)));
    if (error == asio::error::eof) break;
    if (error) co_return core::Error::from_error_code(error).context("read standard input");
  }
  CO_TRY_AWAIT(stream.finish());
  // The answer may go on long after the input ended: the other side decides when it is over.
  asio::steady_timer never(executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return core::ok();
}

// What the port sends, to standard output, until it ends its side.
asio::awaitable<core::Status> tunnel_out(quic::Stream &stream, std::ostream &out) {
  std::array<std::uint8_t, 16384> buffer;
  while (true) {
    CO_TRY_AWAIT(const std::size_t n, stream.read(buffer));
    if (n == 0) co_return core::ok();
    out.write(reinterpret_cast<const char *>(buffer.data()), static_cast<std::streamsize>(n));
    out.flush();
  }
}

asio::awaitable<core::Status> tunnel(Client &client, const Tunnel &request, std::ostream &out) {
  CO_TRY_AWAIT(quic::Stream stream, client.connection.open_stream());
  const auto opening = CO_TRY(
      shared_client::encode(ClientCommand{command::OpenTunnel{{request.host, request.port}}}));
  CO_TRY_AWAIT(shared_client::write_frame(stream, opening, kAnswerLimit,
                                          "the host took no tunnel request in time"));
  auto answering = within(kAnswerLimit, shared_client::read_event(stream));
  auto answered = co_await std::move(answering);
  if (!answered) co_return core::Error("the host did not answer the tunnel request in time");
  auto answer = CO_TRY(std::move(*answered));
  if (answer) {
    if (const auto *refused = std::get_if<event::TunnelRefused>(&answer->value)) {
      co_return core::Error(refused->message)
          .context(fmt::format("open a tunnel to {} port {}", request.host, request.port));
    }
  }
  if (!answer || !std::holds_alternative<event::TunnelOpened>(answer->value)) {
    co_return core::Error("the host did not answer the tunnel request");
  }
  auto carried = co_await (tunnel_out(stream, out) || tunnel_in(stream));
  co_return std::visit([](core::Status &s) { return std::move(s); }, carried);
}

// Below the client's command writer: the texts go out unchanged, however wrong, so the host's
// answers to them can be seen.
asio::awaitable<core::Status> raw(const Target &target, const Raw &request, std::ostream &out) {
  const auto executor = co_await asio::this_coro::executor;
  const auto tls = CO_TRY(quic::client_config_from_pem(target.certificate_pem, quic::kAlpn));
  const asio::ip::udp::endpoint local(target.address.address().is_v4()
                                          ? asio::ip::address(asio::ip::address_v4::any())
                                          : asio::ip::address(asio::ip::address_v6::any()),
                                      0);
  auto endpoint = CO_TRY(quic::Endpoint::client(executor, local));
  // Opened as every client opens a connection: the same deadlines, the same reasons.
  const shared_client::Deadlines deadlines;
  auto shaking = shared_client::shake_hands(endpoint, target.address, kServerName, tls,
                                            deadlines.handshake);
  auto shaken = co_await std::move(shaking);
  if (!shaken) {
    endpoint.close(0, "client disconnected");
    co_return unreached(std::move(shaken).error(), target);
  }
  quic::Connection connection = std::move(*shaken);
  auto opening = shared_client::open_session(
      connection, shared_client::hello_for(config_for(target), {}), deadlines);
  auto opened = co_await std::move(opening);
  if (!opened) {
    endpoint.close(0, "client disconnected");
    co_return unreached(std::move(opened).error(), target);
  }
  quic::Stream &stream = *opened->stream;

  Commands commands(executor, request.commands);
  Heard heard;
  heard.awaited = request.until;
  auto ended = co_await (print_events(stream, out, heard) ||
                         send_commands(stream, commands, heard, request.quiet));
  core::Status result = std::visit([](core::Status &s) { return std::move(s); }, ended);
  connection.close(0, "client disconnected");
  endpoint.close(0, "client disconnected");
  if (!result) co_return result;
  if (heard.events == 0) co_return core::Error("the daemon answered nothing");
  if (heard.errors > 0) {
    co_return core::make_error("the daemon answered with {} Error {}", heard.errors,
                               heard.errors == 1 ? "event" : "events");
  }
  co_return core::ok();
}

} // namespace

bool event_name(std::string_view name) {
  return std::find(core::shared::kServerEventNames.begin(), core::shared::kServerEventNames.end(),
                   name) != core::shared::kServerEventNames.end();
}

core::Result<Target> Target::read(const fs::path &state_dir,
                                  const std::optional<asio::ip::udp::endpoint> &address) {
  const auto read = [&](const char *name) {
    return storage::read_file(state_dir / name).with_context([&] {
      return fmt::format("no host to reach in {}: read {}", state_dir.string(), name);
    });
  };
  Target target;
  std::string origin = "--address";
  if (address) {
    target.address = *address;
  } else {
    // The host serving the folder publishes itself there while it runs.
    const std::string discovery =
        TRY(storage::read_file(state_dir / "daemon.json").with_context([&] {
          return fmt::format("no host to reach in {}: read daemon.json (no host serves that "
                             "folder now; start one, or give another with --state-dir or the "
                             "host's address with --address)",
                             state_dir.string());
        }));
    const auto published = TRY(
        core::json::parse<Discovery>(discovery).context("read the discovery file \"daemon.json\""));
    const auto parsed = parse_address(published.address);
    if (!parsed) {
      return core::make_error("the discovery file \"daemon.json\" names no socket address: {}",
                              published.address);
    }
    target.address = *parsed;
    origin = fmt::format("named by {}", (state_dir / "daemon.json").string());
  }
  target.described = fmt::format("{} ({}), with the certificate and token of {}",
                                 shared_client::address_text(target.address), origin,
                                 state_dir.string());
  target.certificate_pem = TRY(read("localhost.pem"));
  target.token = TRY(core::auth::SecretToken::from_hex(TRY(read("session.token")))).text();
  return target;
}

std::optional<asio::ip::udp::endpoint> parse_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return std::nullopt;
  }
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  const auto ip = asio::ip::make_address(std::string(host), error);
  if (error || ip.is_v6() != bracketed) return std::nullopt;
  return asio::ip::udp::endpoint(ip, port);
}

std::vector<core::terminal::InputEvent> typed_input(std::string_view text) {
  std::vector<core::terminal::InputEvent> events;
  std::string run;
  const auto key = [&](core::terminal::KeyInput pressed) {
    if (!run.empty()) events.emplace_back(core::terminal::TextInput{std::exchange(run, {})});
    events.emplace_back(std::move(pressed));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (text[i] == '\\' && next == 'r') {
      key(pressed("Enter", false));
    } else if (text[i] == '\\' && next == 'n') {
      key(pressed("j", true));
    } else if (text[i] == '\\' && next == '\\') {
      run += '\\';
    } else {
      run += text[i];
      continue;
    }
    ++i;
  }
  if (!run.empty()) events.emplace_back(core::terminal::TextInput{std::move(run)});
  return events;
}

std::string screen_lines(std::string_view dump) {
  std::string lines;
  std::size_t kept = 0; // the size of `lines` up to its last row with text
  while (true) {
    const auto end = dump.find('\n');
    std::string_view row = dump.substr(0, end);
    while (!row.empty() && (row.back() == ' ' || row.back() == '\t')) row.remove_suffix(1);
    lines.append(row);
    lines += '\n';
    if (!row.empty()) kept = lines.size();
    if (end == std::string_view::npos) break;
    dump.remove_prefix(end + 1);
  }
  lines.resize(kept);
  return lines;
}

asio::awaitable<core::Status> run(const Target &target, const Request &request,
                                  std::ostream &out) {
  if (const auto *raw_request = std::get_if<Raw>(&request)) {
    co_return co_await raw(target, *raw_request, out);
  }
  CO_TRY_AWAIT(Client client, connect(target));
  auto work = std::visit(
      Overloaded{[&](const Sessions &) { return sessions(client, out); },
                 [&](const New &r) { return create(client, r, out); },
                 [&](const Type &r) { return type(client, r); },
                 [&](const Screen &r) { return screen(client, r, out); },
                 [&](const Close &r) { return close(client, r); },
                 [&](const Tunnel &r) { return tunnel(client, r, out); },
                 [&](const Raw &) -> asio::awaitable<core::Status> { co_return core::ok(); }},
      request);
  core::Status result = co_await std::move(work);
  co_return co_await finish(std::move(client), std::move(result));
}

} // namespace probe
