// What an admitted connection does with its commands over real QUIC: a command that cannot be
// read or is refused is answered with an Error event and the connection goes on; host-wide
// queries are answered; tunnels reach the host's loopback and nothing else.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "apps/server/tests/support/manager_host.h"
#include "apps/server/tests/support/native_service.h"
#include "core/events/connection_events.h"

namespace terminal_host::test {
namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;
using tcp = asio::ip::tcp;

// One case of the refusal table: a raw message to send and the beginning of the Error text that
// must come back for it.
struct Refused {
  // Becomes the last part of the generated test's name, so it must be unique in the table and made
  // of letters and digits.
  const char *name;
  // The frame's message as the client sends it.
  std::string message;
  // Compared as a prefix, so a case may leave out the end of a longer message.
  std::string error;
};

class RefusedCommand : public ::testing::TestWithParam<Refused> {};

// Sends the case's message, expects an Error event as the next answer, then proves the connection
// is still usable by having an ordinary query answered on the same stream.
TEST_P(RefusedCommand, IsAnsweredWithAnErrorAndTheConnectionGoesOn) {
  // The lambda captures nothing: GetParam() is static, so the coroutine can read the case without
  // holding the test object.
  run_service_test([]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    // The ASSERT macros leave with a plain return, which a coroutine may not contain, so a failed
    // step is recorded by EXPECT and then left with co_return.
    if (!client) co_return;
    // Sent as raw text rather than as a ClientCommand, because a typed command could not express
    // broken JSON or an unknown command name.
    EXPECT_TRUE(co_await client->commands.send_message(GetParam().message));
    auto answer = co_await client->commands.next();
    EXPECT_TRUE(answer.ok());
    if (!answer) co_return;
    const auto *error = std::get_if<event::Error>(&answer->value);
    EXPECT_TRUE(error != nullptr) << answer->name();
    if (error) {
      EXPECT_EQ(error->message.substr(0, GetParam().error.size()), GetParam().error);
    }

    // The very next event must be Clients, so a second Error for the same refused message would
    // fail here too.
    const ClientCommand query(command::GetClients{});
    EXPECT_TRUE(co_await client->commands.send(query));
    auto clients = co_await client->commands.next();
    EXPECT_TRUE(clients.ok() && std::holds_alternative<event::Clients>(clients->value));
  });
}

// The first two cases share one message: text that is not JSON and JSON naming an unknown command
// are both reported as invalid. The others parse and are refused for what they ask. In
// TextWithControls the raw string keeps the backslash, so the JSON holds an escape that decodes to
// a line feed.
INSTANTIATE_TEST_SUITE_P(
    Service, RefusedCommand,
    ::testing::Values(
        Refused{"NotJson", "{not json", "invalid shared terminal message"},
        Refused{"UnknownCommand", R"({"Teleport":{}})", "invalid shared terminal message"},
        Refused{"SecondHello", R"({"Hello":{"version":4,"auth_token":""}})", "duplicate HELLO"},
        Refused{"DefaultFolderWithoutFolder", R"({"SetDefaultFolder":{"folder":""}})",
                "a folder must be 1–4096 printable bytes"},
        Refused{"TextWithControls",
                R"({"Input":{"session_id":1,"event":{"Text":"a\nb"}}})",
                "text input contains control characters"},
        Refused{"TunnelOnTheCommandStream",
                R"({"OpenTunnel":{"target":{"host":"127.0.0.1","port":22}}})",
                "a tunnel opens on a stream of its own"},
        Refused{"ExecutionWatchWithoutExecutions",
                R"({"UnwatchExecution":{"run_id":"run_0123456789abcdef0123456789abcdef"}})",
                "UnwatchExecution is not served by this host yet"},
        Refused{"EnrollWithoutIdentity",
                R"({"Enroll":{"issuer":"https://example.com","keys":[],"grant":"x.y.z"}})",
                "this host does not accept identity access"}),
    [](const auto &info) { return std::string(info.param.name); });

// A terminal's folder that is not named in full is refused with that one sentence, whole, before
// the host looks for the terminal or the folder; the host's own refusals come through unchanged.
TEST(Service, AFolderForATerminalIsRefusedInTheHostsOwnWords) {
  // Declared outside the coroutine, which uses it by reference, so the folder outlasts the rig and
  // the client created inside.
  TempFolder home;
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options{.host = manager_host(home)};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    const std::uint64_t terminal = co_await create_session(*client);
    // Zero means no terminal was created, and the cases below need the id of a real one.
    if (terminal == 0) co_return;
    const std::string id = std::to_string(terminal);
    // The first three are a relative path, an empty one and an absolute one with a control
    // character (the doubled backslash leaves a JSON escape for code 7); they share one sentence.
    // The last is well formed, so it gets as far as the file system and its refusal carries the
    // system's own error text.
    const std::pair<std::string, std::string> cases[] = {
        {"tmp", "name the folder in full, from the host's root"},
        {"", "name the folder in full, from the host's root"},
        {"/tmp/a\\u0007b", "name the folder in full, from the host's root"},
        {"/no/such/folder",
         "there is no folder /no/such/folder on this host: No such file or directory"},
    };
    for (const auto &[folder, refusal] : cases) {
      // The folder is spliced in without escaping, so each case must already be valid inside a
      // JSON string. With id 1 and tmp the message is
      // {"SetFolder":{"session_id":1,"folder":"tmp"}}.
      EXPECT_TRUE(co_await client->commands.send_message(
          R"({"SetFolder":{"session_id":)" + id + R"(,"folder":")" + folder + R"("}})"));
      auto answer = co_await next_answer(client->commands);
      EXPECT_TRUE(answer.ok()) << folder;
      if (!answer) co_return;
      const auto *error = std::get_if<event::Error>(&answer->value);
      EXPECT_TRUE(error != nullptr) << folder << ": " << answer->name();
      // The whole message is compared here, not just its beginning as in RefusedCommand, so added
      // words before or after the sentence fail the test.
      if (error) EXPECT_EQ(error->message, refusal);
    }
  });
}

TEST(Service, ManyCommandsInARowAreAllAnswered) {
  run_service_test([]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    // More than the command queue holds, sent before any answer is read.
    constexpr int kCommands = 300;
    const ClientCommand query(command::GetClients{});
    // Nothing is read during this loop, so the host has to cope with a full queue without dropping
    // a command or closing the connection.
    for (int i = 0; i < kCommands; ++i) EXPECT_TRUE(co_await client->commands.send(query));
    // Declared outside the loop so that it survives a break: if the 41st answer is missing or of
    // another kind, it stays at 40 and the check below reports that number.
    int answered = 0;
    for (; answered < kCommands; ++answered) {
      auto clients = co_await client->commands.next();
      if (!clients || !std::holds_alternative<event::Clients>(clients->value)) break;
    }
    EXPECT_EQ(answered, kCommands);
  });
}

TEST(Service, StatusNamesTheListeningAddressAndDescribesTheMachine) {
  run_service_test([]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    const ClientCommand ask(command::GetServerStatus{});
    EXPECT_TRUE(co_await client->commands.send(ask));
    auto answer = co_await client->commands.next();
    EXPECT_TRUE(answer.ok());
    if (!answer) co_return;
    const auto *status = std::get_if<event::ServerStatus>(&answer->value);
    EXPECT_TRUE(status != nullptr) << answer->name();
    if (!status) co_return;
    // The port is read from the running server, since the expected address depends on where this
    // rig is listening.
    const auto port = rig->server().local_addr().port();
    EXPECT_EQ(status->value.listen_address, fmt::format("127.0.0.1:{}", port));
    EXPECT_TRUE(status->value.host_info.has_value());
  });
}

// A TCP server on 127.0.0.1 that sends back what it receives and closes after the client does.
asio::awaitable<void> echo_once(tcp::acceptor &acceptor) {
  // Serves a single connection. The acceptor is held by reference, so the caller must keep it
  // alive while this coroutine runs.
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  std::array<char, 4096> buffer;
  while (true) {
    // as_tuple hands the error back as a value. The client's end of data arrives as an error, and
    // without this it would be thrown past the shutdown below.
    auto [error, count] = co_await socket.async_read_some(
        asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error) break;
    // Writes just the bytes received, and waits until all are sent before the next read reuses the
    // buffer.
    co_await asio::async_write(socket, asio::buffer(buffer.data(), count), asio::use_awaitable);
  }
  // Closing the sending side is what tells the other end that the echo is complete.
  socket.shutdown(tcp::socket::shutdown_send);
}

// Gathers the stream's bytes until a read returns zero, which marks its end. A failed read returns
// the error and drops what was gathered, so a stream cut short is not mistaken for a complete one.
asio::awaitable<core::Result<std::string>> read_to_end(quic::Stream &stream) {
  std::string all;
  std::array<std::uint8_t, 4096> buffer;
  while (true) {
    auto read = co_await stream.read(buffer);
    if (!read.ok()) co_return std::move(read).error();
    if (*read == 0) co_return all;
    all.append(reinterpret_cast<const char *>(buffer.data()), *read);
  }
}

TEST(Service, ATunnelCarriesATcpEchoOnTheLoopback) {
  run_service_test([]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port. The acceptor listens from here on, so a
    // connection made before echo_once reaches its accept waits in the backlog.
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(executor, echo_once(acceptor), asio::detached);
    auto rig = co_await ServiceRig::start();
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;

    // A tunnel needs its own stream; on the command stream OpenTunnel is refused, as the
    // TunnelOnTheCommandStream case shows.
    auto opened = co_await open_channel(*client);
    EXPECT_TRUE(opened.ok());
    if (!opened) co_return;
    Channel &tunnel = *opened;
    const ClientCommand open(
        command::OpenTunnel{{"localhost", acceptor.local_endpoint().port()}});
    EXPECT_TRUE(co_await tunnel.send(open));
    auto answer = co_await tunnel.next();
    EXPECT_TRUE(answer.ok() && std::holds_alternative<event::TunnelOpened>(answer->value));
    if (!answer) co_return;

    const std::string request = "ping through the tunnel\n";
    // Once TunnelOpened has arrived the stream carries plain bytes, so this writes to the stream
    // itself instead of sending a command through the channel.
    EXPECT_TRUE(co_await tunnel.stream.write(
        std::span(reinterpret_cast<const std::uint8_t *>(request.data()), request.size())));
    // Ends the client's sending side, and the end travels the whole loop: echo_once sees its input
    // close, shuts down its own sending side, and the tunnel's stream ends in turn. Without it
    // read_to_end would wait for an end that does not come.
    EXPECT_TRUE(co_await tunnel.stream.finish());
    auto echoed = co_await read_to_end(tunnel.stream);
    EXPECT_TRUE(echoed.ok());
    if (echoed) {
      EXPECT_EQ(*echoed, request);
    }

    // The connection itself is untouched.
    const ClientCommand query(command::GetClients{});
    EXPECT_TRUE(co_await client->commands.send(query));
    auto clients = co_await client->commands.next();
    EXPECT_TRUE(clients.ok() && std::holds_alternative<event::Clients>(clients->value));
  });
}

TEST(Service, ALaterStreamThatStartsWithAnythingButASearchOrATunnelEndsTheConnection) {
  run_service_test([]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    auto opened = co_await open_channel(*client);
    EXPECT_TRUE(opened.ok());
    if (!opened) co_return;
    Channel &extra = *opened;
    // Input is a command the main stream accepts, so it is its place as the first message of a
    // later stream that is being refused.
    const ClientCommand type(command::Input{1, core::terminal::TextInput{"ls"}});
    EXPECT_TRUE(co_await extra.send(type));
    // Waits for the host to close the whole connection, unlike a refused tunnel, which ends just
    // its own stream.
    const auto info = co_await client->connection.closed();
    EXPECT_EQ(info.code, 1u);
    EXPECT_EQ(info.reason, "shared session ended");
  });
}

// One refused tunnel: the target to ask for and how the host's refusal must begin.
struct RefusedTunnel {
  const char *name;
  std::string host;
  // When true the test asks for a port it has just released; when false it keeps the fixed port 9,
  // which plays no part in the expected message.
  bool port_without_listener;
  std::string message_start;
};

class TunnelRefusal : public ::testing::TestWithParam<RefusedTunnel> {};

// The refusal must arrive as an event on the tunnel's own stream, followed by the end of that
// stream.
TEST_P(TunnelRefusal, IsToldOnTheStream) {
  run_service_test([]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // A port that was just free: nothing listens there.
    std::uint16_t port = 9;
    if (GetParam().port_without_listener) {
      // Binds to a port chosen by the system just to learn its number. The probe closes at the end
      // of this block, before the tunnel is requested, so the port no longer has a listener.
      tcp::acceptor probe(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      port = probe.local_endpoint().port();
    }
    auto rig = co_await ServiceRig::start();
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    auto opened = co_await open_channel(*client);
    EXPECT_TRUE(opened.ok());
    if (!opened) co_return;
    Channel &tunnel = *opened;
    const ClientCommand open(command::OpenTunnel{{GetParam().host, port}});
    EXPECT_TRUE(co_await tunnel.send(open));
    auto answer = co_await tunnel.next();
    EXPECT_TRUE(answer.ok());
    if (!answer) co_return;
    const auto *refused = std::get_if<event::TunnelRefused>(&answer->value);
    EXPECT_TRUE(refused != nullptr) << answer->name();
    if (refused) {
      EXPECT_EQ(refused->message.substr(0, GetParam().message_start.size()),
                GetParam().message_start);
    }
    auto after = co_await tunnel.next();
    EXPECT_FALSE(after.ok()); // the host finished the stream
  });
}

// The first two are refused for the host they name, the last because no one answers on an allowed
// address. Its expected text stops before the port number, which differs from run to run.
INSTANTIATE_TEST_SUITE_P(
    Service, TunnelRefusal,
    ::testing::Values(
        RefusedTunnel{"AnotherMachine", "example.com", false,
                      "example.com is not this host's own address; a tunnel reaches only its "
                      "loopback"},
        RefusedTunnel{"AnotherInterface", "10.1.2.3", false,
                      "10.1.2.3 is not this host's own address"},
        RefusedTunnel{"NothingListening", "127.0.0.1", true, "nothing on the host answered on port"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace terminal_host::test
