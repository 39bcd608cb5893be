/*
 * Carries one browser session to a host and back. `dial` checks the browser's request and turns it
 * into a config and options for the client, before any connection is made. `serve_daemon_stream`
 * connects, then runs the command, event and search tasks side by side until the first of them
 * finishes or the session is cancelled, and shuts the client down. The event and search tasks
 * share the slot for the search writer, and the command and search tasks each hold a sender of the
 * host's command queue.
 */
#include "apps/server/gateway/browser_transport/relay.h"

#include <gnutls/crypto.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>

#include "apps/server/terminal_host/shared_server/validate.h"
#include "client/shared_client/tasks.h"
#include "client/tls/pem.h"
#include "core/async/until_cancelled.h"
#include "core/events/connection_events.h"
#include "core/host/base64url.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/text/log_text.h"

namespace gateway::browser_transport {
namespace {

namespace asio = boost::asio;
namespace command = core::shared::command;
using namespace asio::experimental::awaitable_operators;

const core::log::Target kRelayLog("gateway::browser_transport");

constexpr std::size_t kMaxServerName = 253;
constexpr std::size_t kMaxCertificatePem = 16384;

// Takes "IPv4:port" or "[IPv6]:port" and looks up no names, so a host name fails as an invalid
// address.
core::Result<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // When "]" ends the text, this substr is empty rather than out of range, so "[::1]" without a
    // port is refused here too.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") {
      return core::Error("invalid socket address syntax");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return core::Error("invalid IPv6 address");
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return core::Error("invalid socket address syntax");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The last colon would split "::1:443" into "::1" and "443", though the whole may be one
    // address, so IPv6 needs its brackets.
    if (host.find(':') != std::string_view::npos) return core::Error("invalid socket address syntax");
  }
  boost::system::error_code error;
  const auto address = asio::ip::make_address(std::string(host), error);
  if (error) return core::Error("invalid IP address");
  if (text.starts_with('[') != address.is_v6()) return core::Error("invalid socket address syntax");
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first character that is no digit, so "80x" fails on `end`; a number
  // too large for 16 bits, such as "70000", fails on `ec`.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return core::Error("invalid port number");
  }
  return asio::ip::udp::endpoint(address, number);
}

bool v4_may_open(const asio::ip::address_v4 &ip) {
  const auto b = ip.to_bytes();
  return !(ip.is_unspecified() || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
           (b[0] >= 224 && b[0] <= 239) || ip == asio::ip::address_v4::broadcast());
}

// The certificate's claims as far as the gateway reads them.
struct GrantClaims {
  // Compared with the lower-case hex SHA-256 of the host certificate's DER.
  std::string aud;
};
bool read_json(core::json::Reader &r, GrantClaims &v) {
  return r.read_struct("GrantClaims", {core::json::field("aud", v.aud)});
}

// Reads only the second dot-separated part of the grant, "b" in "a.b.c", as base64url JSON. A part
// that does not decode or parse counts as a grant for another host.
bool grant_for(std::string_view grant, std::string_view certificate_id) {
  const auto dot = grant.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view payload = grant.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = core::host::base64url_decode(payload);
  if (!bytes) return false;
  auto claims = core::json::parse<GrantClaims>(
      std::string_view(reinterpret_cast<const char *>(bytes->data()), bytes->size()));
  return claims && claims->aud == certificate_id;
}

// The case matters, since grant_for compares the text exactly: "AF" would not match "af".
std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

asio::awaitable<core::Status>
relay_events(core::async::QueueReceiver<ServerEvent> &events, BrowserEventWriter &main,
             const std::unique_ptr<BrowserEventWriter> &search_writer) {
  while (true) {
    auto event = co_await events.recv();
    if (!event) co_return co_await main.finish();
    // Chosen anew for each event, because relay_searches may fill `search_writer` between two of
    // them; until it does, search events go out on the main writer.
    BrowserEventWriter &writer =
        search_writer && shared_client::is_search_event(*event) ? *search_writer : main;
    if (auto sent = co_await writer.send(*event); !sent.ok()) co_return sent;
    // The next event is taken only after this returns, so a wait on one stream also delays the
    // events of the other.
    if (auto drained = co_await writer.drain(); !drained.ok()) co_return drained;
  }
}

asio::awaitable<core::Status> relay_searches(std::optional<SearchStreamReceiver> receiver,
                                             const BrowserEventWriter &main,
                                             std::unique_ptr<BrowserEventWriter> &search_writer,
                                             core::async::QueueSender<ClientCommand> queue) {
  std::optional<SearchStream> stream;
  if (receiver) stream = co_await receiver->recv();
  if (stream) {
    // The search writer takes over main's framing and replica setting, so that both streams are
    // written alike.
    search_writer = std::make_unique<BrowserEventWriter>(*stream->writer, *stream->writer,
                                                         main.framing(), main.binary_replicas());
    auto read = co_await read_searches(*stream->reader, queue);
    // A failed search read ends the whole session; a clean end goes on to the wait below.
    if (!read.ok()) co_return read;
  }
  // Without searches to come, the sender must not keep the host's command stream open.
  { const auto released = std::move(queue); }
  // Returning here would finish the race in serve_daemon_stream and end the session as soon as the
  // searches end, or at once when there is no search stream. The wait also keeps `stream` alive
  // while relay_events may still use the writer made from it.
  co_await core::async::until_cancelled();
  co_return core::ok();
}

// The endpoint of the host's address family, then the connection, HELLO and Welcome.
asio::awaitable<core::Result<shared_client::Client>> connect_host(RelayTarget &target,
                                                                  asio::any_io_executor executor) {
  auto endpoint = target.endpoints.for_host(executor, target.config.server);
  if (!endpoint) co_return std::move(endpoint).error();
  target.options.endpoint = std::move(*endpoint);
  // The options are moved out, but the config is not: serve_daemon_stream still reads its server
  // address when the connection fails.
  auto connecting =
      shared_client::Client::connect_raw_with(target.config, std::move(target.options));
  co_return co_await std::move(connecting);
}

} // namespace

// Hello and Enroll are refused by their kind before the shared check runs, so they fail even when
// well formed.
core::Status admit_browser_command(const ClientCommand &command) {
  if (std::holds_alternative<command::Hello>(command.value)) {
    return core::Error("duplicate browser HELLO");
  }
  if (std::holds_alternative<command::Enroll>(command.value)) {
    return core::Error("a browser cannot enroll a host");
  }
  return terminal_host::shared_server::validate_command(command);
}

bool browser_may_open(const asio::ip::address &address) {
  if (address.is_v4()) return v4_may_open(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return v4_may_open(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  // Besides multicast (0xff), this refuses fe80::/10. The mask keeps the top two bits of the
  // second byte: for febf:: 0xbf gives 0x80 and is refused, for fec0:: 0xc0 stays 0xc0 and passes.
  return !(v6.is_unspecified() || v6.is_loopback() || b[0] == 0xff ||
           (b[0] == 0xfe && (b[1] & 0xc0) == 0x80));
}

core::Result<std::pair<shared_client::ClientConfig, shared_client::ConnectOptions>>
dial(ConnectRequest request) {
  const auto server =
      TRY(parse_socket_address(request.address).context("the address must be IP:port"));
  if (!browser_may_open(server.address())) {
    return core::make_error("{} is not an address a browser may open through here",
                            server.address().to_string());
  }
  if (request.server_name.empty() || request.server_name.size() > kMaxServerName) {
    return core::Error("unusable certificate name");
  }
  // A view into the request, whose certificate is moved out only at the end; moving it earlier
  // would pull the text from under the checks and the reader below.
  const std::string_view pem = request.certificate_pem;
  const auto begin = pem.find("-----BEGIN");
  // Counts the start of any section, not only of certificates, so a chain is refused and so is a
  // certificate sent together with a key.
  if (pem.size() > kMaxCertificatePem || begin == std::string_view::npos ||
      pem.find("-----BEGIN", begin + 1) != std::string_view::npos) {
    return core::Error("exactly one certificate identifies a host");
  }
  tls::pem::Reader sections(pem);
  std::optional<tls::Der> der;
  // Sections of another kind are skipped. The loop ends at the first certificate, or with `der`
  // empty when no section is left.
  while (!der) {
    auto section = TRY(sections.next());
    if (!section) break;
    if (section->kind == tls::pem::Kind::certificate) der = std::move(section->der);
  }
  if (!der) return core::Error("the certificate is not PEM");
  std::array<std::uint8_t, 32> digest{};
  // The hash is taken over the DER, not the PEM text, so different line breaks give the same
  // certificate id.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der->data(), der->size(), digest.data()) != 0) {
    return core::Error("the certificate could not be hashed");
  }
  // Ties the grant to the certificate that goes into the same options: a grant whose `aud` is the
  // hash of another certificate stops here, before it is sent anywhere.
  if (!grant_for(request.grant, lower_hex(digest))) {
    return core::Error("the grant was made for another host");
  }
  shared_client::ClientConfig config;
  config.server = server;
  config.server_name = std::move(request.server_name);
  shared_client::ConnectOptions options;
  options.grant = std::move(request.grant);
  options.certificate_pem = std::move(request.certificate_pem);
  return std::pair(std::move(config), std::move(options));
}

std::string host_refusal(std::string_view name, shared_client::Unwelcome why,
                         std::string_view said) {
  // Token and Certificate have a text of their own and drop `said`. Only the last case passes it
  // on, and it is empty when the caller found no Refused in the error.
  switch (why) {
  case shared_client::Unwelcome::Token:
    return fmt::format("The host “{}” refused the gateway's token.", name);
  case shared_client::Unwelcome::Certificate:
    return fmt::format("The host “{}” does not hold the certificate the gateway has for it.", name);
  case shared_client::Unwelcome::Said:
    break;
  }
  return fmt::format("The host “{}” refused the connection: {}", name, said);
}

asio::awaitable<core::Status> serve_daemon_stream(ByteReader &reader, BrowserEventWriter &main,
                                                  RelayTarget target,
                                                  std::optional<SearchStreamReceiver> search,
                                                  core::async::CancellationToken cancel) {
  const auto executor = co_await asio::this_coro::executor;
  auto connecting = connect_host(target, executor);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    const core::Error &failed = connected.error();
    const std::string why = failed.joined(": ");
    const std::string at = shared_client::address_text(target.config.server);
    // The browser is told, and so is whoever runs the gateway: a host it cannot reach, or one
    // that refuses the gateway, is theirs to mend.
    std::string message;
    if (const auto refused = shared_client::unwelcome(failed)) {
      const auto *said = failed.find<shared_client::Refused>();
      message = host_refusal(target.name.empty() ? at : target.name, *refused,
                             said ? said->message : std::string());
      kRelayLog.info("the host at {} did not take a browser session: {}", at, core::log_text(why));
    } else {
      message = "Could not connect to host: " + why;
      kRelayLog.info("a browser session could not reach the host at {}: {}", at,
                     core::log_text(why));
    }
    const ServerEvent told(
        core::shared::event::Error{std::move(message), std::nullopt, std::nullopt});
    // The failure reaches the browser as an event followed by a finished stream. The returned
    // status therefore tells whether the browser could be told, not that the host was out of
    // reach.
    if (auto sent = co_await main.send(told); !sent.ok()) co_return sent;
    co_return co_await main.finish();
  }
  shared_client::Client client = std::move(connected).value();
  // Stays null until a search stream arrives. It is declared ahead of the tasks because two of
  // them refer to it: relay_searches fills it and relay_events reads it.
  std::unique_ptr<BrowserEventWriter> search_writer;
  // The relay's two tasks hold the only senders of the host's command queue.
  auto search_commands = client.commands;
  // At a clean end of the browser's side the reading task's sender goes; once the search task's
  // has gone too, the host's command stream ends and the host ends the connection after its last
  // answers.
  auto commands = read_browser_commands(
      reader, std::move(client.commands),
      [](core::async::QueueSender<ClientCommand> &queue) {
        // The move does the releasing: `queue` is only a reference, so without it the sender would
        // stay with its owner and the host's command stream would stay open.
        const auto released = std::move(queue);
      },
      core::Error("the host's command queue closed").context("daemon connection closed"));
  auto events = relay_events(client.events, main, search_writer);
  auto searches =
      relay_searches(std::move(search), main, search_writer, std::move(search_commands));
  // The index follows the order of the operands: 0 is the cancellation, 1 the browser's commands,
  // 2 the host's events, 3 the searches. A change of order must be carried into the tests below.
  auto ended = co_await (cancel.cancelled() || std::move(commands) || std::move(events) ||
                         std::move(searches));
  // A cancellation leaves this as it is, so the session then returns the status of the shutdown.
  core::Status result = core::ok();
  if (ended.index() == 1) result = std::get<1>(std::move(ended));
  if (ended.index() == 2) result = std::get<2>(std::move(ended));
  if (ended.index() == 3) result = std::get<3>(std::move(ended));
  // Runs whichever task ended and before its result is looked at, so the client is shut down after
  // a failure too.
  auto shutdown = std::move(client).shutdown();
  core::Status closed = co_await std::move(shutdown);
  // A task's own failure goes before that of the shutdown, which would otherwise hide the first
  // cause.
  if (!result.ok()) co_return result;
  // The host ended the connection: the shutdown reports that end, which is no failure here.
  if (ended.index() == 2) co_return result;
  co_return closed;
}

} // namespace gateway::browser_transport
