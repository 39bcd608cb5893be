#pragma once
// A daemon-less host for the native client's tests: it serves the shared-terminal protocol on
// 127.0.0.1 from client/quic's server side. It checks Hello's token, answers Welcome, and for
// each created terminal feeds a real emulator (typed text is echoed as the terminal's output)
// and sends replica frames made by the checkpoint encoder. Tests reach in to push events, drop a
// frame, or read what the client sent.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/quic/endpoint.h"
#include "client/shared_client/client.h"
#include "client/tests/support/quic_harness.h"
#include "terminal-engine/checkpoint_encoder.h"
#include "terminal-engine/emulator.h"

namespace shared_client_test {

namespace asio = boost::asio;
using core::shared::ClientCommand;
using core::shared::ServerEvent;

inline const std::string kToken(64, 'a');

struct HostOptions {
  bool search_stream = false;
  // Sent instead of the Welcome when set.
  std::optional<ServerEvent> greeting;
};

class TestHost {
public:
  struct Terminal {
    terminal_engine::Emulator emulator;
    std::uint64_t revision = 0;
  };
  struct State {
    HostOptions options;
    std::vector<ClientCommand> commands;      // main stream, after Hello
    std::vector<ClientCommand> searches;      // search stream
    std::map<std::uint64_t, Terminal> terminals;
    terminal_engine::CheckpointEncoder encoder{false};
    std::shared_ptr<quic::Stream> stream;     // the main stream once greeted
    std::shared_ptr<quic::Stream> search;     // the search stream once opened
    quic::Connection connection;
    std::uint64_t next_terminal = 1;
    // The next replica frame of this terminal is encoded but never sent.
    std::optional<std::uint64_t> drop_next_frame;
    bool hold_greeting = false;               // never answer Hello
    bool hold_commands = false;               // after the Welcome, read no command
    bool only_record = false;                 // keep each command read, answer none, and end
                                              // the session when the commands end
  };

  static asio::awaitable<TestHost> start(HostOptions options = {});

  shared_client::ClientConfig config() const;
  shared_client::ConnectOptions options() const;
  State& state() { return *state_; }

  // Sends an event on the main (or search) stream as the host would.
  asio::awaitable<core::Status> send(ServerEvent event, bool on_search = false);
  // The host's current screen of a terminal.
  core::terminal::TerminalSnapshot screen(std::uint64_t terminal);
  // Closes the endpoint and with it every connection; a live upgrade closes with code 5.
  void close(std::uint64_t code = 4, const char* reason = "server shutdown") {
    endpoint_.close(code, reason);
  }

private:
  std::shared_ptr<State> state_;
  tls::CertifiedKey certificate_;
  quic::Endpoint endpoint_;
};

} // namespace shared_client_test
