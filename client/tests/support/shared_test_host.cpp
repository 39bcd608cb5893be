/*
 * Plays the host side of a shared session over a real QUIC endpoint, with terminal emulators in
 * place of running programs. start() launches serve, which takes a connection, checks its Hello,
 * sends a greeting, then reads commands, records them and answers the ones it knows. The
 * coroutines and the TestHost share one State, through which a test sees what arrived and holds
 * back or drops replies. Commands are handled inside the accept loop, so another connection is
 * taken only once the current one is done with.
 */
#include "client/tests/support/shared_test_host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/framing/shared_wire.h"
#include "client/tests/support/test_certificate.h"

namespace shared_client_test {

namespace wire = framing::shared_wire;
namespace command = core::shared::command;
namespace event = core::shared::event;

namespace {

// Three outcomes: a command, an empty optional when the peer ended the stream between frames, or
// an error. The decoder is new for each call, so the stream must stand at the start of a frame.
asio::awaitable<core::Result<std::optional<ClientCommand>>> read_command(quic::Stream& stream) {
  using Answer = core::Result<std::optional<ClientCommand>>;
  wire::FrameDecoder decoder(wire::kCommandLimits);
  while (!decoder.ready()) {
    auto place = decoder.prepare(SIZE_MAX);
    auto count = co_await stream.read(place);
    if (!count) co_return std::move(count).error();
    if (*count == 0) {
      // The decoder decides whether the stream ended inside a frame, which is an error, or cleanly
      // between two.
      if (auto end = decoder.end_of_stream(); !end) co_return std::move(end).error();
      co_return Answer(std::nullopt);
    }
    if (auto fed = decoder.commit(*count, wire::FrameDecoder::Clock::now()); !fed) {
      co_return std::move(fed).error();
    }
  }
  auto frame = decoder.take();
  if (!frame) co_return std::move(frame).error();
  auto parsed = wire::parse_message<ClientCommand>(frame->message);
  if (!parsed) co_return std::move(parsed).error();
  co_return Answer(std::move(*parsed));
}

asio::awaitable<core::Status> write_event(quic::Stream& stream, const ServerEvent& e) {
  auto frame = wire::encode_json(e, false);
  if (!frame) co_return std::move(frame).error();
  co_return co_await stream.write(frame->bytes());
}

// The terminal's next frame: Full the first time (or after a Resync), Change afterwards.
asio::awaitable<core::Status> send_frame(TestHost::State& state, std::uint64_t id) {
  // The id must come from an earlier Create, since at() throws for an unknown one.
  auto& terminal = state.terminals.at(id);
  auto snapshot = terminal.emulator.snapshot_inner(true, true);
  if (!snapshot) co_return std::move(snapshot).error();
  snapshot->session_id = id;
  snapshot->revision = ++terminal.revision;
  auto frame = state.encoder.encode(*snapshot);
  if (!frame) co_return std::move(frame).error();
  // The drop comes after encoding and after the revision was raised, so the encoder goes on as if
  // the frame had been sent and the window is left with a gap. The mark is cleared, so one frame
  // is lost and the next goes out.
  if (state.drop_next_frame == id) {
    state.drop_next_frame.reset();
    co_return core::ok();
  }
  auto packed = wire::encode_replica(*frame, false);
  if (!packed) co_return std::move(packed).error();
  co_return co_await state.stream->write(packed->bytes());
}

// An error returned from here ends the command loop in serve. Commands without a branch succeed
// silently, so a test can send them and look at the record.
asio::awaitable<core::Status> handle(TestHost::State& state, ClientCommand c) {
  if (auto* create = std::get_if<command::Create>(&c.value)) {
    auto emulator = terminal_engine::Emulator::new_with_scrollback(create->size, 1 << 20);
    if (!emulator) co_return std::move(emulator).error();
    const std::uint64_t id = state.next_terminal++;
    state.terminals.emplace(id, TestHost::Terminal{std::move(*emulator)});
    core::shared::SessionInfo info;
    info.id = id;
    info.size = create->size;
    const ServerEvent created(event::Created{info});
    co_return co_await write_event(*state.stream, created);
  }
  if (auto* attach = std::get_if<command::Attach>(&c.value)) {
    co_return co_await send_frame(state, attach->session_id);
  }
  if (auto* resync = std::get_if<command::Resync>(&c.value)) {
    // Forgetting the terminal makes the encoder start over, so the frame sent next is a Full one.
    state.encoder.forget(resync->session_id);
    co_return co_await send_frame(state, resync->session_id);
  }
  if (auto* input = std::get_if<command::Input>(&c.value)) {
    if (auto* text = std::get_if<core::terminal::TextInput>(&input->event)) {
      // No shell: the terminal echoes what is typed, as a line discipline would.
      state.terminals.at(input->session_id).emulator.feed(text->text);
      co_return co_await send_frame(state, input->session_id);
    }
  }
  co_return core::ok();
}

// Searches are only recorded; a test answers them itself through send() with on_search set. When a
// search stream ends or fails, the loop waits for the next one, which takes its place in the
// state.
asio::awaitable<void> serve_searches(std::shared_ptr<TestHost::State> state) {
  for (;;) {
    auto stream = co_await state->connection.accept_stream();
    if (!stream) co_return;
    state->search = std::make_shared<quic::Stream>(std::move(*stream));
    for (;;) {
      auto c = co_await read_command(*state->search);
      if (!c || !*c) break;
      state->searches.push_back(std::move(**c));
    }
  }
}

asio::awaitable<void> serve(quic::Endpoint endpoint, std::shared_ptr<TestHost::State> state) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) co_return;
    auto connection = incoming->accept();
    if (!connection) continue;
    if (!co_await connection->handshake()) continue;
    auto stream = co_await connection->accept_stream();
    if (!stream) continue;
    // The state keeps the connection and its stream, so they outlast this turn of the loop. The
    // hold options below depend on it: they go back to accepting while the window still has an
    // open connection.
    state->connection = *connection;
    state->stream = std::make_shared<quic::Stream>(std::move(*stream));
    auto hello = co_await read_command(*state->stream);
    // The first message has to be a Hello; a stream that ends or fails before that is passed over.
    if (!hello || !*hello) continue;
    const auto* h = std::get_if<command::Hello>(&(**hello).value);
    if (!h || h->version != 4) {
      connection->close(1, "shared session ended");
      continue;
    }
    // The window has said hello and gets no answer, as with a host that hangs.
    if (state->hold_greeting) continue;
    // A prepared greeting replaces the Welcome, and no commands are read after it.
    if (state->options.greeting) {
      (void)co_await write_event(*state->stream, *state->options.greeting);
      continue;
    }
    // A Hello that carries a grant is accepted without comparing its token.
    if (!h->grant && h->auth_token != kToken) {
      connection->close(1, "shared session ended");
      continue;
    }
    event::Welcome welcome;
    welcome.client_id = 1;
    welcome.attention = true;
    welcome.search_stream = state->options.search_stream;
    const ServerEvent greeting(std::move(welcome));
    if (!co_await write_event(*state->stream, greeting)) continue;
    // Runs beside the command loop below, which would otherwise keep searches waiting. It starts
    // after the Welcome has been written.
    if (state->options.search_stream) asio::co_spawn(executor, serve_searches(state), asio::detached);
    if (state->hold_commands) continue;
    for (;;) {
      auto c = co_await read_command(*state->stream);
      if (!c || !*c) {
        // Like a real host, a recording one ends the session once the window's commands end.
        if (c && state->only_record) connection->close(0, "shared session ended");
        break;
      }
      // Recorded as a copy before handling, which consumes the command, so a test sees it even
      // when the answer fails.
      state->commands.push_back(**c);
      if (state->only_record) continue;
      if (!co_await handle(*state, std::move(**c))) break;
    }
  }
}

} // namespace

asio::awaitable<TestHost> TestHost::start(HostOptions options) {
  auto executor = co_await asio::this_coro::executor;
  TestHost host;
  host.state_ = std::make_shared<State>();
  host.state_->options = std::move(options);
  host.certificate_ = quic_test::make_test_certificate();
  auto server_config = quic::server_config(host.certificate_, quic::kAlpn, quic::kStreamLimit);
  if (!server_config) throw std::runtime_error("test host configuration");
  quic_test::udp::socket socket(executor,
                                quic_test::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto endpoint = quic::Endpoint::server(executor, std::move(socket), *server_config);
  if (!endpoint) throw std::runtime_error("test host endpoint");
  host.endpoint_ = *endpoint;
  // serve gets its own handle to the endpoint and shares the state, so what it records is visible
  // through the host returned below.
  asio::co_spawn(executor, serve(host.endpoint_, host.state_), asio::detached);
  co_return host;
}

shared_client::ClientConfig TestHost::config() const {
  shared_client::ClientConfig config;
  // The port was chosen by the system, so the address has to be asked from the endpoint.
  config.server = endpoint_.local_address();
  config.server_name = "localhost";
  config.auth_token = kToken;
  return config;
}

shared_client::ConnectOptions TestHost::options() const {
  shared_client::ConnectOptions options;
  // Each start() makes a new certificate, so the client must be given this host's own.
  options.certificate_pem = certificate_.cert_chain_pem;
  return options;
}

asio::awaitable<core::Status> TestHost::send(ServerEvent e, bool on_search) {
  auto& stream = on_search ? state_->search : state_->stream;
  // The main stream exists once a window has connected, the search stream once the window has
  // opened it; before that there is an error instead of a null access.
  if (!stream) co_return core::Error("no stream to send on");
  co_return co_await write_event(*stream, e);
}

// Reads the emulator directly and leaves the revision and the encoder alone, so looking at the
// screen takes no place in the sequence of frames sent to the window. The terminal must exist, as
// at() throws otherwise.
core::terminal::TerminalSnapshot TestHost::screen(std::uint64_t terminal) {
  auto snapshot = state_->terminals.at(terminal).emulator.snapshot_inner(false, true);
  snapshot->session_id = terminal;
  return std::move(*snapshot);
}

} // namespace shared_client_test
