// Loopback bulk throughput and small-message round trips over the QUIC endpoint (ngtcp2 with
// GnuTLS, the native service's transport settings), against TCP with TLS 1.3 (OpenSSL through
// Asio's ssl stream) moving the same bytes. Host and client run on one io_context with two
// threads; each side keeps to its own strand.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "client/quic/endpoint.h"
#include "client/tls/certificates.h"
#include "client/tls/dev_cert.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using asio::ip::udp;

// Both bulk benchmarks ask for this many bytes per iteration, 67,108,864, which the hosts send as
// 256 chunks of 256 KiB.
constexpr size_t kBulkBytes = 64 * 1024 * 1024;
// Client and TLS host must agree on this size, because the TLS echo loop waits for exactly this
// many bytes before it answers.
constexpr size_t kMessage = 64;
// One iteration is 1000 round trips, so a reported time in milliseconds reads directly as
// microseconds per round trip.
constexpr int kRoundTrips = 1000;

// Turns a failed result into an exception. Thrown inside a task given to Loop::wait, it surfaces
// on the thread that waits.
template <class T> T check(core::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().report());
  return std::move(*result);
}

tls::CertifiedKey certificate() {
  // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
  // real folder name afterwards.
  std::string folder = (std::filesystem::temp_directory_path() / "quic-bench-XXXXXX").string();
  if (!mkdtemp(folder.data())) throw std::runtime_error("temporary folder");
  auto cert = std::filesystem::path(folder) / "localhost.pem";
  auto key = std::filesystem::path(folder) / "localhost.key";
  auto made = tls::init_dev_cert(cert, key);
  if (!made) throw std::runtime_error(made.error().report());
  auto pair = check(tls::load_certified_key(cert, key));
  // The files can go once both are loaded, because the callers use only the PEM text held in the
  // returned pair.
  std::filesystem::remove_all(folder);
  return pair;
}

// An io_context with two threads for the benchmark's lifetime.
struct Loop {
  asio::io_context context{2};
  // Keeps run() from returning while nothing is pending, as between two waits; otherwise the
  // threads would end and later tasks would never run.
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::vector<std::thread> threads;

  Loop() {
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([this] { context.run(); });
  }
  // stop() makes run() return even while coroutines such as the accept loops are still suspended,
  // so the joins do not wait for them. The threads must be joined before the context they run on
  // is destroyed.
  ~Loop() {
    work.reset();
    context.stop();
    for (auto &t : threads)
      t.join();
  }
  // With two threads running the context, handlers of one coroutine could otherwise overlap; a
  // strand runs them one at a time.
  auto strand() { return asio::make_strand(context); }

  // Runs `task` on a strand of its own and waits for it.
  template <class F> void wait(F task) {
    // The promise lives on the caller's stack and the handler refers to it, which holds because
    // this function blocks until the handler has set it. Tasks may capture the caller's locals by
    // reference for the same reason.
    std::promise<void> done;
    asio::co_spawn(strand(), std::move(task), [&](std::exception_ptr e) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value();
      }
    });
    // get() rethrows whatever the task threw, here on the calling thread.
    done.get_future().get();
  }
};

std::vector<uint8_t> filler(size_t size) {
  std::vector<uint8_t> out(size);
  // 131 is odd, so the low byte takes all 256 values before it repeats: 0, 131, 6 (262 - 256), 137
  // and so on.
  for (size_t i = 0; i < size; ++i)
    out[i] = uint8_t(i * 131);
  return out;
}

// --- QUIC -------------------------------------------------------------------------------------

// Each stream starts with 8 bytes: a size to send back (then finished), or 0 for an echo.
asio::awaitable<void> quic_stream(quic::Stream stream) {
  // The size travels as raw bytes in the machine's own order, which works because both ends run in
  // this process.
  uint64_t size = 0;
  if (!co_await stream.read_exact(std::span(reinterpret_cast<uint8_t *>(&size), sizeof size)))
    co_return;
  if (size == 0) {
    std::vector<uint8_t> buffer(kMessage);
    for (;;) {
      // A read may return less than a whole message; exactly the bytes that came are sent back.
      // Zero bytes means the client finished its side.
      auto n = co_await stream.read(buffer);
      if (!n || *n == 0) break;
      if (!co_await stream.write(std::span(buffer.data(), *n))) co_return;
    }
  } else {
    // Built once and then only read, so all streams can share it.
    static const std::vector<uint8_t> chunk = filler(256 * 1024);
    // `sent` grows by a full chunk even when the last write is shorter. For a size of 300,000 the
    // writes are 262,144 and 37,856 bytes, and `sent` ends at 524,288, past the size, which stops
    // the loop.
    for (uint64_t sent = 0; sent < size; sent += chunk.size()) {
      if (!co_await stream.write(
              std::span(chunk.data(), std::min<uint64_t>(chunk.size(), size - sent))))
        co_return;
    }
  }
  (void)co_await stream.finish();
}

asio::awaitable<void> quic_host(quic::Endpoint endpoint) {
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) co_return;
    auto connection = incoming->accept();
    // One connection that fails to be accepted does not end the loop; only a failing endpoint
    // accept does.
    if (!connection) continue;
    // The connection is passed as a parameter, not captured: the lambda object is gone after this
    // statement, while parameters live in the coroutine's own frame.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](quic::Connection connection) -> asio::awaitable<void> {
          for (;;) {
            auto stream = co_await connection.accept_stream();
            if (!stream) co_return;
            asio::co_spawn(co_await asio::this_coro::executor, quic_stream(std::move(*stream)),
                           asio::detached);
          }
        }(std::move(*connection)),
        asio::detached);
  }
}

// `loop` is declared first so that it is destroyed last, after the endpoints and the connection
// that were given its executor.
struct QuicPair {
  Loop loop;
  quic::Endpoint host;
  quic::Endpoint client;
  quic::Connection connection;

  // `receive_window`: the client's receive windows (stream and connection), when not the
  // native client's own.
  explicit QuicPair(uint64_t receive_window = 0) {
    // The one self-made certificate serves both sides: the host presents it and the client takes
    // its chain as what to trust.
    auto pair = certificate();
    auto server_config = check(quic::server_config(pair, quic::kAlpn, quic::kStreamLimit));
    auto client_config = check(quic::client_config_from_pem(pair.cert_chain_pem, quic::kAlpn));
    if (receive_window != 0) {
      client_config.transport.stream_window = receive_window;
      client_config.transport.connection_window = receive_window;
    }
    auto executor = loop.context.get_executor();
    // Port 0 lets the system pick a free port; the client learns it from host.local_address()
    // below.
    host = check(quic::Endpoint::server(
        executor, udp::socket(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        server_config));
    client =
        check(quic::Endpoint::client(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0)));
    asio::co_spawn(loop.strand(), quic_host(host), asio::detached);
    connection = check(client.connect(host.local_address(), "localhost", client_config));
    loop.wait([this]() -> asio::awaitable<void> {
      auto handshake = co_await connection.handshake();
      if (!handshake) throw std::runtime_error("QUIC handshake: " + handshake.error().report());
    });
  }
  ~QuicPair() {
    // The destructor body runs before any member is destroyed, so the loop's threads are still
    // there to carry out the wait for the host to go idle.
    host.close(4, "server shutdown");
    loop.wait([this]() -> asio::awaitable<void> { (void)co_await host.wait_idle(); });
  }
};

void BM_QuicBulk(benchmark::State &state) {
  // Argument 0: the native client's windows; otherwise that many MiB, which shows how much of
  // the gap to TCP is the window rather than the per-packet work.
  QuicPair pair(uint64_t(state.range(0)) * 1024 * 1024);
  // The handshake was done in QuicPair's constructor, so the timed part covers only opening a
  // stream, the request and the transfer.
  for (auto _ : state) {
    pair.loop.wait([&]() -> asio::awaitable<void> {
      auto stream = check(co_await pair.connection.open_stream());
      uint64_t size = kBulkBytes;
      // Finishing closes only the client's sending direction; the answer still arrives on the same
      // stream.
      if (!co_await stream.write(std::span(reinterpret_cast<uint8_t *>(&size), sizeof size)) ||
          !co_await stream.finish()) {
        throw std::runtime_error("request");
      }
      std::vector<uint8_t> buffer(256 * 1024);
      size_t received = 0;
      for (;;) {
        size_t n = check(co_await stream.read(buffer));
        // The host finishes the stream after its last chunk, which shows here as a read of zero
        // bytes.
        if (n == 0) break;
        received += n;
      }
      if (received != kBulkBytes) throw std::runtime_error("short transfer");
    });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBulkBytes));
}
// The work runs on the loop's threads while this one blocks, so its own CPU time would say little;
// real time is what counts.
BENCHMARK(BM_QuicBulk)->Arg(0)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_QuicRoundTrip(benchmark::State &state) {
  QuicPair pair;
  quic::Stream stream;
  pair.loop.wait([&]() -> asio::awaitable<void> {
    stream = check(co_await pair.connection.open_stream());
    // A zero header puts the host's side of this stream into echo mode, and all iterations then
    // reuse the stream.
    uint64_t echo = 0;
    (void)co_await stream.write(std::span(reinterpret_cast<uint8_t *>(&echo), sizeof echo));
  });
  std::vector<uint8_t> message = filler(kMessage), reply(kMessage);
  for (auto _ : state) {
    pair.loop.wait([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRoundTrips; ++i) {
        // The next message leaves only after the whole reply is in, so this measures latency, with
        // no messages in flight side by side.
        if (!co_await stream.write(message) || !co_await stream.read_exact(reply)) {
          throw std::runtime_error("round trip");
        }
      }
    });
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRoundTrips);
}
BENCHMARK(BM_QuicRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// --- TCP with TLS 1.3 ---------------------------------------------------------------------------

using TlsStream = ssl::stream<tcp::socket>;

ssl::context tls13(ssl::context::method method) {
  ssl::context context(method);
  // The method alone would also allow older protocol versions; the minimum pins both sides to TLS
  // 1.3.
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_3_VERSION);
  return context;
}

// The coroutine owns a share of the stream, which keeps it alive for the session. Asio errors
// arrive as exceptions, so a closed connection is what ends these loops.
asio::awaitable<void> tls_session(std::shared_ptr<TlsStream> stream) {
  co_await stream->async_handshake(ssl::stream_base::server, asio::use_awaitable);
  for (;;) {
    uint64_t size = 0;
    co_await asio::async_read(*stream, asio::buffer(&size, sizeof size), asio::use_awaitable);
    if (size == 0) {
      std::vector<uint8_t> buffer(kMessage);
      // Once in echo mode the session never reads a size header again; the connection stays an
      // echo until it fails.
      for (;;) {
        co_await asio::async_read(*stream, asio::buffer(buffer), asio::use_awaitable);
        co_await asio::async_write(*stream, asio::buffer(buffer), asio::use_awaitable);
      }
    }
    static const std::vector<uint8_t> chunk = filler(256 * 1024);
    for (uint64_t sent = 0; sent < size; sent += chunk.size()) {
      co_await asio::async_write(
          *stream, asio::buffer(chunk.data(), std::min<uint64_t>(chunk.size(), size - sent)),
          asio::use_awaitable);
    }
  }
}

struct TlsPair {
  Loop loop;
  ssl::context server_context = tls13(ssl::context::tls_server);
  ssl::context client_context = tls13(ssl::context::tls_client);
  // The constructor also binds and starts listening, so the client can connect even if the accept
  // coroutine has not run yet.
  tcp::acceptor acceptor{loop.context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<TlsStream> client;

  TlsPair() {
    auto pair = certificate();
    server_context.use_certificate_chain(asio::buffer(pair.cert_chain_pem));
    server_context.use_private_key(asio::buffer(pair.key_pem), ssl::context::pem);
    client_context.add_certificate_authority(asio::buffer(pair.cert_chain_pem));
    client_context.set_verify_mode(ssl::verify_peer);
    asio::co_spawn(
        loop.strand(),
        [this]() -> asio::awaitable<void> {
          auto socket =
              co_await acceptor.async_accept(asio::make_strand(loop.context), asio::use_awaitable);
          // Without this, Nagle's algorithm could hold back small writes until earlier data is
          // acknowledged and distort the round trips. The client sets it too.
          socket.set_option(tcp::no_delay(true));
          co_await tls_session(std::make_shared<TlsStream>(std::move(socket), server_context));
        },
        asio::detached);
    auto strand = loop.strand();
    client = std::make_shared<TlsStream>(strand, client_context);
    client->set_verify_callback(ssl::host_name_verification("localhost"));
    // The server name goes out in the client's first handshake message, so it must be set before
    // the handshake starts.
    SSL_set_tlsext_host_name(client->native_handle(), "localhost");
    loop.wait([this]() -> asio::awaitable<void> {
      co_await client->next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      client->next_layer().set_option(tcp::no_delay(true));
      co_await client->async_handshake(ssl::stream_base::client, asio::use_awaitable);
    });
  }
};

void BM_TlsTcpBulk(benchmark::State &state) {
  TlsPair pair;
  std::vector<uint8_t> buffer(256 * 1024);
  for (auto _ : state) {
    pair.loop.wait([&]() -> asio::awaitable<void> {
      uint64_t size = kBulkBytes;
      co_await asio::async_write(*pair.client, asio::buffer(&size, sizeof size),
                                 asio::use_awaitable);
      size_t received = 0;
      // The connection stays open between iterations, so no end of stream marks the end of a
      // transfer; the client counts bytes instead and caps each read at what is still due.
      while (received < kBulkBytes) {
        received += co_await pair.client->async_read_some(
            asio::buffer(buffer.data(), std::min(buffer.size(), kBulkBytes - received)),
            asio::use_awaitable);
      }
    });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBulkBytes));
}
BENCHMARK(BM_TlsTcpBulk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_TlsTcpRoundTrip(benchmark::State &state) {
  TlsPair pair;
  // Sent once, before timing starts: the session treats everything after these eight zero bytes as
  // messages to echo.
  pair.loop.wait([&]() -> asio::awaitable<void> {
    uint64_t echo = 0;
    co_await asio::async_write(*pair.client, asio::buffer(&echo, sizeof echo), asio::use_awaitable);
  });
  std::vector<uint8_t> message = filler(kMessage), reply(kMessage);
  for (auto _ : state) {
    pair.loop.wait([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRoundTrips; ++i) {
        co_await asio::async_write(*pair.client, asio::buffer(message), asio::use_awaitable);
        co_await asio::async_read(*pair.client, asio::buffer(reply), asio::use_awaitable);
      }
    });
  }
  // Counts round trips, not iterations, so the rate shown is round trips per second.
  state.SetItemsProcessed(int64_t(state.iterations()) * kRoundTrips);
}
BENCHMARK(BM_TlsTcpRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

} // namespace
