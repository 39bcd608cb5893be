#pragma once
// A browser session carried on to another terminal host through the native client.
//
// `dial` checks a host the browser names itself (connect mode) and prepares the native client's
// settings: an IP literal with a port (no name is ever resolved), an address a browser may open
// through here, a usable certificate name, exactly one pinned certificate, and a grant issued for
// that certificate (only its audience is read; the host judges the rest).
//
// `serve_daemon_stream` connects and relays both ways until one side ends: the browser's
// commands go to the host's command queue, the host's events come back on the main stream, or on
// the search stream when the session has one and the event answers a search. A host that cannot
// be reached is told to the browser as one Error event, "Could not connect to host: " and why,
// then the stream is closed in order; so is a host that was reached and would not take the
// session, in the words of `host_refusal`.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/server/gateway/browser_transport/browser_frames.h"
#include "apps/server/gateway/browser_transport/search_stream.h"
#include "apps/server/terminal_host/shared_server/command_reader.h"
#include "client/shared_client/client.h"
#include "core/async/cancellation.h"
#include "core/async/until_cancelled.h"

namespace gateway::browser_transport {

// What a browser may send once its session runs: no second HELLO ("duplicate browser HELLO"),
// no Enroll ("a browser cannot enroll a host"), and every command within its limits.
core::Status admit_browser_command(const ClientCommand &command);

// Reads a running session's commands from the browser, each admitted first, into `commands`
// (whose send waits for room and is false once the receiving side has gone: the session then
// ends with `closed`). At the browser's clean end, `end(commands)` ends the command stream and the
// task waits to be cancelled, so that the answers still due keep flowing meanwhile: it completes
// by itself only with the error that ends the session, a refused command's among them
// (OnRefusal::End, where a native window's command stream answers the refusal and reads on).
template <class Sender, class End>
boost::asio::awaitable<core::Status> read_browser_commands(ByteReader &reader, Sender commands,
                                                           End end, core::Error closed) {
  namespace shared_server = terminal_host::shared_server;
  auto reading = shared_server::read_commands<shared_server::OnRefusal::End>(
      BrowserCommands{reader}, admit_browser_command, commands, std::move(closed));
  core::Status read = co_await std::move(reading);
  if (!read.ok()) co_return read;
  end(commands);
  co_await core::async::until_cancelled();
  co_return core::ok();
}

// Whether a browser may name this address in connect mode: not unspecified, loopback,
// link-local, multicast or broadcast (an IPv4-mapped IPv6 address is judged as IPv4).
bool browser_may_open(const boost::asio::ip::address &address);

// Errors: "the address must be IP:port" (over the parser's), "{ip} is not an address a browser
// may open through here", "unusable certificate name", "exactly one certificate identifies a
// host", "the certificate is not PEM" or the PEM reader's, "the grant was made for another host".
core::Result<std::pair<shared_client::ClientConfig, shared_client::ConnectOptions>>
dial(ConnectRequest request);

struct RelayTarget {
  shared_client::ClientConfig config;
  shared_client::ConnectOptions options;
  shared_client::Endpoints endpoints;
  // The host as the browser is told of it; its address when empty.
  std::string name;
};

// What the browser is told of a host that was reached but did not take the session, named as
// the browser knows it: it refused the gateway's token, its certificate is not the one the
// gateway has for it, or it refused and said why.
std::string host_refusal(std::string_view name, shared_client::Unwelcome why,
                         std::string_view said);

// Ends without error when the host could not be reached or would not take the session (after
// telling the browser), when the host ended the connection, or when cancelled; otherwise with
// the error that ended it. The client is shut down before it returns.
boost::asio::awaitable<core::Status>
serve_daemon_stream(ByteReader &reader, BrowserEventWriter &main, RelayTarget target,
                    std::optional<SearchStreamReceiver> search, core::async::CancellationToken cancel);

} // namespace gateway::browser_transport
