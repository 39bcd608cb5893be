// Streams over one QUIC connection on 127.0.0.1: the host's stream limit, large transfers in both
// directions, flow control that holds back a writer whose reader stops, send priority, and reads
// of what has arrived without waiting (as the frame reader makes them).

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "client/framing/read_frame.h"
#include "client/tests/support/quic_harness.h"

namespace quic_test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers slow the copying down about tenfold; the path is the same.
constexpr size_t kLargeTransfer = 16 * 1024 * 1024;
#else
constexpr size_t kLargeTransfer = 64 * 1024 * 1024;
#endif

TEST(QuicStreams, HostStreamLimitAllowsExactly258AtOnce) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto peers = co_await make_peers();
    asio::co_spawn(executor, echo_server(peers.server), asio::detached);
    auto connection = co_await dial(peers.client, peers.server_address(), peers.client_config);
    EXPECT_TRUE(connection.ok());
    if (!connection) co_return;

    std::vector<quic::Stream> streams;
    for (int i = 0; i < 258; ++i) {
      auto stream = co_await connection->open_stream();
      EXPECT_TRUE(stream.ok());
      if (!stream) co_return;
      EXPECT_TRUE(co_await stream->write(bytes(pattern(1000 + i, i))));
      streams.push_back(std::move(*stream));
    }
    // Every place is taken: another stream waits.
    auto blocked = co_await within(300ms, connection->open_stream());
    EXPECT_FALSE(blocked.has_value());

    // All 258 finish and echo at once.
    std::vector<std::unique_ptr<Spawned<bool>>> echoes;
    for (int i = 0; i < 258; ++i) {
      echoes.push_back(std::make_unique<Spawned<bool>>(
          executor, [](quic::Stream stream, int i) -> asio::awaitable<bool> {
            if (!co_await stream.finish()) co_return false;
            auto echoed = co_await read_to_end(stream);
            co_return echoed.ok() && *echoed == pattern(1000 + i, i);
          }(std::move(streams[i]), i)));
    }
    int matched = 0;
    for (auto& echo : echoes) matched += co_await echo->join();
    EXPECT_EQ(matched, 258);

    // The ended streams freed their places.
    auto next = co_await within(60s, connection->open_stream());
    EXPECT_TRUE(next.has_value() && next->ok());
    peers.server.close(4, "server shutdown");
  });
}

// Writes the whole text through write_now, waiting for room whenever the stream takes nothing;
// `owner`, when given, keeps the bytes alive for the stream to hold by reference.
asio::awaitable<core::Status> write_all_now(quic::Stream& stream, std::string_view text,
                                            std::shared_ptr<const void> owner = nullptr) {
  while (!text.empty()) {
    auto taken = owner ? co_await stream.write_now(owner, bytes(text))
                       : co_await stream.write_now(bytes(text));
    if (!taken) co_return std::move(taken).error();
    text.remove_prefix(*taken);
    if (*taken == 0) {
      if (auto ready = co_await stream.writable(); !ready) co_return ready;
    }
  }
  co_return core::ok();
}

// A stream to a host that echoes every stream; `stream` is null (the failure recorded) when the
// connection or the stream could not be made.
struct EchoStream {
  Peers peers;
  std::optional<quic::Connection> connection;
  std::shared_ptr<quic::Stream> stream;
};

asio::awaitable<EchoStream> open_echo_stream() {
  EchoStream out{co_await make_peers(), std::nullopt, nullptr};
  asio::co_spawn(co_await asio::this_coro::executor, echo_server(out.peers.server), asio::detached);
  auto dialled =
      co_await dial(out.peers.client, out.peers.server_address(), out.peers.client_config);
  EXPECT_TRUE(dialled.ok());
  if (!dialled) co_return out;
  out.connection.emplace(std::move(*dialled));
  auto opened = co_await out.connection->open_stream();
  EXPECT_TRUE(opened.ok());
  if (opened) out.stream = std::make_shared<quic::Stream>(std::move(*opened));
  co_return out;
}

// What has arrived, taken by read_arrived() until it gives something (looked at every
// millisecond; nothing only on a hang).
asio::awaitable<std::string> arrived(quic::Stream& stream, size_t most) {
  std::vector<uint8_t> buffer(most);
  for (int tries = 0; tries < 10000; ++tries) {
    auto n = co_await stream.read_arrived(buffer);
    EXPECT_TRUE(n.ok());
    if (!n) co_return std::string();
    if (*n > 0) co_return std::string(buffer.begin(), buffer.begin() + long(*n));
    asio::steady_timer tick(co_await asio::this_coro::executor, 1ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return std::string();
}

TEST(QuicStreams, ReadArrivedTakesWhatHasComeWithoutWaitingAndLeavesTheRestInOrder) {
  run([]() -> asio::awaitable<void> {
    auto echo = co_await open_echo_stream();
    if (!echo.stream) co_return;
    quic::Stream& stream = *echo.stream;
    std::vector<uint8_t> buffer(64);
    auto nothing = co_await stream.read_arrived(buffer);
    EXPECT_TRUE(nothing.ok() && *nothing == 0);

    EXPECT_TRUE(co_await stream.write(bytes("hello world")));
    EXPECT_EQ(co_await arrived(stream, 4), "hell");
    auto rest = co_await stream.read(buffer);
    EXPECT_TRUE(rest.ok());
    if (rest) EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + long(*rest)), "o world");

    // The end is read()'s to tell: read_arrived() finds nothing arrived.
    EXPECT_TRUE(co_await stream.finish());
    auto end = co_await stream.read(buffer);
    EXPECT_TRUE(end.ok() && *end == 0);
    auto after = co_await stream.read_arrived(buffer);
    EXPECT_TRUE(after.ok() && *after == 0);
    echo.peers.server.close(4, "server shutdown");
  });
}

TEST(QuicStreams, AFrameIsReadWholeWhenItsRestComesLaterAndCutWhenItNeverComes) {
  namespace wire = framing::shared_wire;
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto echo = co_await open_echo_stream();
    if (!echo.stream) co_return;
    auto stream = echo.stream;
    const std::string message = "{\"x\":" + std::string(2000, '1') + "}";
    const auto frame = wire::packed(message, 0, true);
    EXPECT_TRUE(frame.ok());
    if (!frame) co_return;
    const auto whole = frame->bytes();

    // Arrived whole, and arrived in two parts: the reader waits for the second.
    EXPECT_TRUE(co_await stream->write(whole));
    auto read = co_await wire::read_frame(*stream, wire::kCommandLimits, 10s);
    EXPECT_TRUE(read.ok() && *read && (*read)->message == message);
    Spawned<core::Result<std::optional<wire::DecodedFrame>>> reader(
        executor, wire::read_frame(*stream, wire::kCommandLimits, 10s));
    EXPECT_TRUE(co_await stream->write(whole.first(wire::kHeaderSize + 100)));
    asio::steady_timer pause(executor, 50ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_TRUE(co_await stream->write(whole.subspan(wire::kHeaderSize + 100)));
    auto parted = co_await reader.join();
    EXPECT_TRUE(parted.ok() && *parted && (*parted)->message == message);

    // A begun frame whose rest never comes is cut at its deadline.
    EXPECT_TRUE(co_await stream->write(whole.first(wire::kHeaderSize + 100)));
    auto cut = co_await wire::read_frame(*stream, wire::kCommandLimits, 200ms);
    EXPECT_FALSE(cut.ok());
    if (!cut) EXPECT_EQ(cut.error().message(), "shared terminal frame deadline exceeded");
    echo.peers.server.close(4, "server shutdown");
  });
}

TEST(QuicStreams, LargeTransferArrivesIntactBothWays) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto echo = co_await open_echo_stream();
    if (!echo.stream) co_return;
    auto& peers = echo.peers;
    auto stream = echo.stream;
    const std::string data = pattern(kLargeTransfer, 7);

    // The host echoes while the client still sends: both directions carry the whole of it at once.
    Spawned<core::Status> writer(executor, [](std::shared_ptr<quic::Stream> stream,
                                              const std::string& data) -> asio::awaitable<core::Status> {
      constexpr size_t kChunk = 256 * 1024;
      for (size_t at = 0; at < data.size(); at += kChunk) {
        auto written = co_await stream->write(bytes(std::string_view(data).substr(at, kChunk)));
        if (!written) co_return written;
      }
      co_return co_await stream->finish();
    }(stream, data));

    std::vector<uint8_t> buffer(128 * 1024);
    size_t received = 0;
    bool intact = true;
    for (;;) {
      auto n = co_await stream->read(buffer);
      EXPECT_TRUE(n.ok()) << "after " << received << " bytes: " << (n ? "" : n.error().report());
      if (!n || *n == 0) break;
      intact = intact && received + *n <= data.size() &&
               std::memcmp(buffer.data(), data.data() + received, *n) == 0;
      received += *n;
    }
    EXPECT_TRUE((co_await writer.join()).ok());
    EXPECT_EQ(received, data.size());
    EXPECT_TRUE(intact);
    peers.server.close(4, "server shutdown");
  });
}

// Streams that start with 'S' are accepted and never read; others are echoed.
asio::awaitable<void> stalling_server(quic::Endpoint server, std::shared_ptr<std::vector<quic::Stream>> stalled) {
  auto incoming = co_await server.accept();
  if (!incoming) co_return;
  auto connection = incoming->accept();
  if (!connection) co_return;
  for (;;) {
    auto stream = co_await connection->accept_stream();
    if (!stream) co_return;
    uint8_t first = 0;
    if (!co_await stream->read_exact(std::span(&first, 1))) co_return;
    if (first == 'S') {
      stalled->push_back(std::move(*stream));
      continue;
    }
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](quic::Stream stream) -> asio::awaitable<void> {
                     auto rest = co_await read_to_end(stream);
                     if (rest && co_await stream.write(bytes(*rest))) (void)co_await stream.finish();
                   }(std::move(*stream)),
                   asio::detached);
  }
}

// A client connected to a host whose streams are accepted but never read.
struct StallingHost {
  Peers peers;
  std::shared_ptr<std::vector<quic::Stream>> stalled;
  std::optional<quic::Connection> connection;
};

asio::awaitable<StallingHost> connect_to_stalling_host() {
  auto executor = co_await asio::this_coro::executor;
  auto peers = co_await make_peers();
  auto stalled = std::make_shared<std::vector<quic::Stream>>();
  asio::co_spawn(executor, stalling_server(peers.server, stalled), asio::detached);
  auto dialled = co_await dial(peers.client, peers.server_address(), peers.client_config);
  EXPECT_TRUE(dialled.ok());
  std::optional<quic::Connection> connection;
  if (dialled) connection.emplace(std::move(*dialled));
  co_return StallingHost{std::move(peers), std::move(stalled), std::move(connection)};
}

TEST(QuicStreams, StalledReaderHoldsTheWriterBack) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto host = co_await connect_to_stalling_host();
    if (!host.connection) co_return;
    auto& peers = host.peers;
    auto& stalled = host.stalled;
    auto& connection = host.connection;
    auto opened = co_await connection->open_stream();
    EXPECT_TRUE(opened.ok());
    if (!opened) co_return;
    auto stream = std::make_shared<quic::Stream>(std::move(*opened));

    const std::string data = "S" + pattern(1024 * 1024, 3);
    auto written = std::make_shared<size_t>(0);
    Spawned<core::Status> writer(executor, [](std::shared_ptr<quic::Stream> stream, const std::string& data,
                                              std::shared_ptr<size_t> written) -> asio::awaitable<core::Status> {
      for (size_t at = 0; at < data.size(); at += 4096) {
        auto chunk = std::string_view(data).substr(at, 4096);
        if (auto status = co_await stream->write(bytes(chunk)); !status) co_return status;
        *written += chunk.size();
      }
      co_return co_await stream->finish();
    }(stream, data, written));

    co_await sleep_for(500ms);
    // The host grants 32 KiB per stream: the writer has queued no more than that and waits.
    EXPECT_LE(*written, 32u * 1024 + 4096);
    EXPECT_GT(*written, 0u);

    // Once the host reads, everything arrives and the writer ends.
    EXPECT_EQ(stalled->size(), 1u);
    if (stalled->size() != 1) co_return;
    auto rest = co_await read_to_end(stalled->front());
    EXPECT_TRUE((co_await writer.join()).ok());
    EXPECT_TRUE(rest.ok());
    EXPECT_TRUE(rest.ok() && "S" + *rest == data);
    peers.server.close(4, "server shutdown");
  });
}

TEST(QuicStreams, WriteNowTakesWhatFitsAndWritableWaitsForRoom) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto host = co_await connect_to_stalling_host();
    if (!host.connection) co_return;
    auto& peers = host.peers;
    auto& stalled = host.stalled;
    auto& connection = host.connection;
    auto opened = co_await connection->open_stream();
    EXPECT_TRUE(opened.ok());
    if (!opened) co_return;
    auto stream = std::make_shared<quic::Stream>(std::move(*opened));

    // The host grants 32 KiB per stream: the first attempt takes that much and no more, the
    // next takes nothing, and neither waits.
    const std::string data = "S" + pattern(100 * 1024, 5);
    auto first = co_await stream->write_now(bytes(data));
    EXPECT_TRUE(first.ok());
    if (!first) co_return;
    EXPECT_GT(*first, 0u);
    EXPECT_LE(*first, 32u * 1024);
    size_t sent = *first;
    auto none = co_await stream->write_now(bytes(std::string_view(data).substr(sent)));
    EXPECT_TRUE(none.ok() && *none == 0);

    // A wait for room that is given up costs nothing.
    EXPECT_FALSE((co_await within(300ms, stream->writable())).has_value());

    // Once the host reads, room comes back and the rest goes out.
    EXPECT_EQ(stalled->size(), 1u);
    if (stalled->size() != 1) co_return;
    Spawned<core::Result<std::string>> reader(executor, read_to_end(stalled->front()));
    EXPECT_TRUE((co_await stream->writable()).ok());
    EXPECT_TRUE((co_await write_all_now(*stream, std::string_view(data).substr(sent))).ok());
    EXPECT_TRUE((co_await stream->finish()).ok());
    auto rest = co_await reader.join();
    EXPECT_TRUE(rest.ok() && "S" + *rest == data);
    peers.server.close(4, "server shutdown");
  });
}

// Frames shared by many connections are held by reference, not copied: interleaved with small
// copied writes they arrive exact and in order, and the stream lets go of every owner once the
// peer has acknowledged its bytes.
TEST(QuicStreams, SharedWritesArriveInOrderAndAreReleasedOnceAcknowledged) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto echo = co_await open_echo_stream();
    if (!echo.stream) co_return;
    auto& peers = echo.peers;
    auto stream = echo.stream;

    // Shared frames of many sizes (below and above the size kept by reference), each followed by
    // a small copied write; more than the send window, so some are taken in parts.
    std::vector<std::shared_ptr<const std::string>> frames;
    std::string expected;
    Spawned<core::Result<std::string>> reader(executor, read_to_end(*stream));
    for (int i = 0; i < 40; ++i) {
      auto frame = std::make_shared<const std::string>(pattern(size_t(i) * 3001 % 70000 + 1, i));
      frames.push_back(frame);
      const std::string small = "<" + std::to_string(i) + ">";
      using Write = std::pair<std::shared_ptr<const void>, std::string_view>;
      for (auto [owner, text] : {Write{frame, *frame}, Write{nullptr, small}}) {
        expected += text;
        auto written = co_await write_all_now(*stream, text, owner);
        EXPECT_TRUE(written.ok());
        if (!written) co_return;
      }
    }
    EXPECT_TRUE((co_await stream->finish()).ok());
    auto echoed = co_await reader.join();
    EXPECT_TRUE(echoed.ok() && *echoed == expected);
    EXPECT_TRUE((co_await stream->acknowledged()).ok());
    // Acknowledged: no frame is held by the stream any more.
    for (const auto& frame : frames) EXPECT_EQ(frame.use_count(), 1);
    peers.server.close(4, "server shutdown");
  });
}

TEST(QuicStreams, TwoStalledStreamsLeaveTheConnectionUsable) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto host = co_await connect_to_stalling_host();
    if (!host.connection) co_return;
    auto& peers = host.peers;
    auto& connection = host.connection;

    // Two streams whose host-side reader never reads fill their whole stream windows.
    std::vector<quic::Stream> tunnels;
    for (int i = 0; i < 2; ++i) {
      auto stream = co_await connection->open_stream();
      EXPECT_TRUE(stream.ok());
      if (!stream) co_return;
      auto filled = co_await within(300ms, stream->write(bytes("S" + pattern(64 * 1024, i))));
      EXPECT_FALSE(filled.has_value()); // held by the stream window
      tunnels.push_back(std::move(*stream));
    }
    co_await sleep_for(100ms);

    // A third stream still gets through: the connection window is not used up by the two.
    auto command = co_await connection->open_stream();
    EXPECT_TRUE(command.ok());
    if (!command) co_return;
    const std::string message = "E" + pattern(100 * 1024, 9);
    auto echoed = co_await within(
        60s, [](quic::Stream& stream, const std::string& message)
                    -> asio::awaitable<core::Result<std::string>> {
          CO_TRY_AWAIT(stream.write(bytes(message)));
          CO_TRY_AWAIT(stream.finish());
          co_return co_await read_to_end(stream);
        }(*command, message));
    EXPECT_TRUE(echoed.has_value() && echoed->ok() && **echoed == message.substr(1));
    peers.server.close(4, "server shutdown");
  });
}

asio::awaitable<core::Status> send_all(quic::Stream& stream, const std::string& data) {
  if (auto status = co_await stream.write(bytes(data)); !status) co_return status;
  co_return co_await stream.finish();
}

// Appends the stream's first byte to `finished` once the whole of it, `size` bytes, arrived.
asio::awaitable<core::Status> read_tagged(quic::Stream stream, size_t size, std::string* finished) {
  auto all = co_await read_to_end(stream);
  if (!all) co_return std::move(all).error();
  if (all->size() != size) co_return core::make_error("{} bytes arrived", all->size());
  finished->push_back(all->front());
  co_return core::ok();
}

TEST(QuicStreams, HigherPriorityTakesTheSendWindowFirst) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // The host's windows hold each whole transfer: only the client's 64 KiB send window, shared
    // by both streams, limits them.
    auto peers = co_await make_peers([](quic::ServerConfig& server, quic::ClientConfig&) {
      server.transport.stream_window = 4 * 1024 * 1024;
      server.transport.connection_window = 8 * 1024 * 1024;
    });
    Spawned accepted(executor, accept_connection(peers.server));
    auto connection = co_await dial(peers.client, peers.server_address(), peers.client_config);
    auto host = co_await accepted.join();
    EXPECT_TRUE(connection.ok() && host.ok());
    if (!connection || !host) co_return;

    // A tunnel-like stream below the default priority starts its long write first.
    auto low = co_await connection->open_stream();
    auto high = co_await connection->open_stream();
    EXPECT_TRUE(low.ok() && high.ok());
    if (!low || !high) co_return;
    low->set_priority(-1);
    const size_t size = 1 + 1024 * 1024;
    const std::string low_data = "L" + pattern(size - 1, 1);
    const std::string high_data = "H" + pattern(size - 1, 2);
    Spawned<core::Status> low_sent(executor, send_all(*low, low_data));
    Spawned<core::Status> high_sent(executor, send_all(*high, high_data));

    std::string finished;
    std::vector<std::unique_ptr<Spawned<core::Status>>> readers;
    for (int i = 0; i < 2; ++i) {
      auto stream = co_await host->accept_stream();
      EXPECT_TRUE(stream.ok());
      if (!stream) co_return;
      readers.push_back(std::make_unique<Spawned<core::Status>>(
          executor, read_tagged(std::move(*stream), size, &finished)));
    }
    EXPECT_TRUE((co_await low_sent.join()).ok());
    EXPECT_TRUE((co_await high_sent.join()).ok());
    for (auto& reader : readers) EXPECT_TRUE((co_await reader->join()).ok());
    // The later, higher-priority stream got the window as soon as it asked and ended first.
    EXPECT_EQ(finished, "HL");
    peers.server.close(4, "server shutdown");
  });
}


namespace receive_window {

// Writes `size` bytes of pattern 5 on the first stream the host accepts, counting what has left
// the writer; the host's send window is small, so the count follows the client's credit closely.
asio::awaitable<void> counting_sender(quic::Endpoint server, size_t size,
                                      std::shared_ptr<size_t> written) {
  auto connection = co_await accept_connection(server);
  if (!connection) co_return;
  auto stream = co_await connection->accept_stream();
  if (!stream) co_return;
  uint8_t first;
  if (!co_await stream->read_exact({&first, 1})) co_return;
  const std::string data = pattern(size, 5);
  for (size_t at = 0; at < data.size(); at += 4096) {
    auto chunk = std::string_view(data).substr(at, 4096);
    if (!co_await stream->write(bytes(chunk))) co_return;
    *written += chunk.size();
  }
  (void)co_await stream->finish();
}

// Waits until the sender has got at least `low` bytes out, then checks it stops below `high`.
// The wait ends only on a real hang: a loaded machine can take seconds to move a window's worth.
asio::awaitable<void> expect_held_between(const size_t& written, size_t low, size_t high) {
  for (int i = 0; i < 6000 && written < low; ++i) co_await sleep_for(10ms);
  co_await sleep_for(150ms);
  EXPECT_GE(written, low);
  EXPECT_LE(written, high);
}

} // namespace receive_window

TEST(QuicStreams, TheReceiveWindowSetIsTheOneThePeerIsHeldTo) {
  run([]() -> asio::awaitable<void> {
    using namespace receive_window;
    constexpr size_t kNarrow = 128 * 1024, kWide = 1024 * 1024, kTotal = 3 * 1024 * 1024;
    constexpr size_t kSlack = 16 * 1024 + 4096; // the host's send window and one chunk
    auto executor = co_await asio::this_coro::executor;
    auto peers = co_await make_peers([](quic::ServerConfig& server, quic::ClientConfig& client) {
      server.transport.send_window = 16 * 1024;
      // Only the connection's window may hold the sender back.
      client.transport.stream_window = 8 * 1024 * 1024;
      client.transport.connection_window = kNarrow;
    });
    auto written = std::make_shared<size_t>(0);
    asio::co_spawn(executor, counting_sender(peers.server, kTotal, written), asio::detached);
    auto connection = co_await dial(peers.client, peers.server_address(), peers.client_config);
    EXPECT_TRUE(connection.ok());
    if (!connection) co_return;
    auto stream = co_await connection->open_stream();
    EXPECT_TRUE(stream.ok());
    if (!stream) co_return;
    EXPECT_TRUE((co_await stream->write(bytes("S"))).ok());

    // The transport settings' window, then the wider one.
    co_await expect_held_between(*written, kNarrow, kNarrow + kSlack);
    connection->set_receive_window(kWide);
    co_await expect_held_between(*written, kWide, kWide + kSlack);

    // Narrowed with 1 MiB already granted: reading half of it grants nothing more, reading all
    // of it grants the narrow window beyond.
    connection->set_receive_window(kNarrow);
    std::string received(kWide, '\0');
    auto into = [&](size_t from, size_t size) {
      return std::span<uint8_t>(reinterpret_cast<uint8_t*>(received.data()) + from, size);
    };
    EXPECT_TRUE((co_await stream->read_exact(into(0, kWide / 2))).ok());
    co_await expect_held_between(*written, kWide, kWide + kSlack);
    EXPECT_TRUE((co_await stream->read_exact(into(kWide / 2, kWide / 2))).ok());
    co_await expect_held_between(*written, kWide + kNarrow, kWide + kNarrow + kSlack);

    auto rest = co_await read_to_end(*stream);
    EXPECT_TRUE(rest.ok());
    EXPECT_TRUE(rest.ok() && received + *rest == pattern(kTotal, 5));
    peers.server.close(4, "server shutdown");
  });
}

} // namespace
} // namespace quic_test
