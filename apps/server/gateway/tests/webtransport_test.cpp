// The gateway's HTTP/3 layer and its WebTransport endpoint: varints, SETTINGS and header blocks
// as tables, then browser sessions on 127.0.0.1 through the test client: admission by path and
// origin, the application and search streams, the client limit, and peers that send what HTTP/3
// forbids.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include "apps/server/gateway/browser_transport/browser_transport.h"
#include "apps/server/gateway/browser_transport/handshakes.h"
#include "apps/server/gateway/browser_transport/webtransport_session.h"
#include "apps/server/gateway/tests/support/browser_streams.h"
#include "apps/server/gateway/tests/support/gateway_fixture.h"
#include "apps/server/gateway/tests/support/webtransport_client.h"
#include "apps/server/gateway/webtransport/h3_wire.h"
#include "apps/server/tests/support/replica_screens.h"
#include "core/events/files_events.h"
#include "core/events/session_events.h"

namespace gateway::test {
namespace {

namespace asio = boost::asio;
namespace wt = webtransport;
namespace event = core::shared::event;
namespace command = core::shared::command;

std::string hex(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

TEST(H3Wire, VarintsInTheirShortestFormAndBack) {
  const struct Case {
    std::uint64_t value;
    std::string encoded;
  } cases[] = {
      {0, "00"},
      {37, "25"},
      {63, "3f"},
      {64, "4040"},
      {15293, "7bbd"},
      {16383, "7fff"},
      {16384, "80004000"},
      {494878333, "9d7f3e7d"},
      {1073741823, "bfffffff"},
      {1073741824, "c000000040000000"},
      {151288809941952652, "c2197c5eff14e88c"},
      {wt::kMaxVarint, "ffffffffffffffff"},
  };
  for (const Case &c : cases) {
    std::string out;
    wt::put_varint(out, c.value);
    EXPECT_EQ(hex(out), c.encoded) << c.value;
    const std::string bytes = unhex(c.encoded);
    const auto read = wt::get_varint(bytes_of(bytes));
    ASSERT_TRUE(read.has_value()) << c.encoded;
    EXPECT_EQ(read->value, c.value);
    EXPECT_EQ(read->length, bytes.size());
    // Cut short anywhere, it is not there yet.
    EXPECT_FALSE(wt::get_varint(bytes_of(bytes).first(bytes.size() - 1)).has_value()) << c.encoded;
  }
  // A longer form than needed still reads.
  const std::string padded = unhex("4025");
  EXPECT_EQ(wt::get_varint(bytes_of(padded))->value, 37u);
}

TEST(H3Wire, SettingsAreCheckedAsTheyAreRead) {
  const std::string announced = wt::settings_payload(wt::local_settings());
  const auto read = wt::parse_settings(announced);
  ASSERT_TRUE(read.ok()) << read.error().report();
  EXPECT_EQ(*read, wt::local_settings());
  EXPECT_EQ(wt::setting(*read, wt::kSettingEnableWebTransport), 1u);
  EXPECT_EQ(wt::setting(*read, 0x1234), std::nullopt);

  const struct Case {
    const char *name;
    std::string payload;
    std::string error; // empty: accepted
  } cases[] = {
      {"empty", "", ""},
      {"unknown ids are kept", unhex("4f4f07"), ""},
      {"truncated value", unhex("0840"), "truncated HTTP/3 SETTINGS"},
      {"repeated", unhex("08010801"), "repeated HTTP/3 setting 8"},
      {"HTTP/2 setting", unhex("0201"), "HTTP/2 setting 2 in HTTP/3 SETTINGS"},
      {"flag of 2", unhex("3302"), "invalid value 2 of HTTP/3 setting 51"},
  };
  for (const Case &c : cases) {
    const auto parsed = wt::parse_settings(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error().message(), c.error) << c.name;
    EXPECT_EQ(wt::h3_code(parsed.error()), wt::kH3SettingsError) << c.name;
  }
}

TEST(H3Wire, HeaderBlocksRoundTripAndBadOnesFail) {
  const wt::Headers headers{{":method", "CONNECT"},
                            {":protocol", "webtransport"},
                            {":path", "/hosts/h1/terminal"},
                            {"origin", "http://localhost:8091"},
                            {"x-long", std::string(3000, 'v')}};
  const auto block = wt::encode_headers(headers);
  ASSERT_TRUE(block.ok()) << block.error().report();
  const auto decoded = wt::decode_headers(*block);
  ASSERT_TRUE(decoded.ok()) << decoded.error().report();
  EXPECT_EQ(*decoded, headers);

  for (const std::string &bad : {unhex("0000ff"), unhex("0100d1"), unhex("00"), std::string()}) {
    const auto failed = wt::decode_headers(bad);
    ASSERT_FALSE(failed.ok()) << hex(bad);
    EXPECT_EQ(wt::h3_code(failed.error()), wt::kQpackDecompressionFailed) << hex(bad);
  }
}

// A WebTransport endpoint over a local host, on an event loop of its own.
struct Endpoint {
  EventLoop loop;
  LocalHost local;
  asio::thread_pool blocking{1};
  std::unique_ptr<browser_transport::BrowserTransport> transport;

  explicit Endpoint(std::size_t max_clients = 32) {
    auto bound = browser_transport::BrowserTransport::bind(
        loop.context().get_executor(),
        {{asio::ip::make_address("127.0.0.1"), 0}, kToken, {"https://listed.example"},
         max_clients},
        local.hosts, blocking.get_executor());
    if (!bound) throw std::runtime_error(bound.error().report());
    transport = std::move(*bound);
  }
  ~Endpoint() {
    const core::Status stopped = loop.run(transport->shutdown());
    EXPECT_TRUE(stopped.ok());
  }

  std::uint16_t port() const { return transport->local_addr().port; }
  const std::string &der() const { return transport->certificate_der(); }

  template <class T> T run(asio::awaitable<T> task) { return loop.run(std::move(task)); }
  void run(asio::awaitable<void> task) {
    loop.run([](asio::awaitable<void> task) -> asio::awaitable<bool> {
      co_await std::move(task);
      co_return true;
    }(std::move(task)));
  }
};

TEST(WebTransportBind, ChecksItsSettingsInOrder) {
  EventLoop loop;
  LocalHost local;
  asio::thread_pool blocking{1};
  const auto loopback = asio::ip::make_address("127.0.0.1");
  asio::ip::udp::socket taken(loop.context(), asio::ip::udp::endpoint(loopback, 0));
  const std::string in_use =
      fmt::format("bind browser HTTP/3 endpoint on 127.0.0.1:{}: Address already in use; stop "
                  "what holds it, or give another address with --webtransport-listen",
                  taken.local_endpoint().port());
  const struct Case {
    std::string token;
    std::size_t max_clients;
    std::vector<std::string> origins;
    std::uint16_t port;
    std::string error;
  } cases[] = {
      {std::string(63, 'a'), 0, {"https://a.example"}, 0,
       "a valid browser authentication token is required"},
      {std::string(64, 'A'), 1025, {"https://a.example"}, 0,
       "a valid browser authentication token is required"},
      {kToken, 0, {"https://a.example"}, 0, "max browser clients must be between 1 and 1024"},
      {kToken, 1025, {"https://a.example"}, 0, "max browser clients must be between 1 and 1024"},
      {kToken, 1024, {}, 0, "at least one browser origin is required"},
      {kToken, 1, {"https://a.example"}, taken.local_endpoint().port(), in_use},
  };
  for (const Case &c : cases) {
    auto bound = browser_transport::BrowserTransport::bind(
        loop.context().get_executor(), {{loopback, c.port}, c.token, c.origins, c.max_clients},
        local.hosts, blocking.get_executor());
    ASSERT_FALSE(bound.ok()) << c.error;
    EXPECT_EQ(bound.error().message(), c.error);
  }
}

TEST(WebTransportBind, PublishesTheDigestOfAFortnightCertificate) {
  EventLoop loop;
  LocalHost local;
  asio::thread_pool blocking{1};
  auto bound = browser_transport::BrowserTransport::bind(
      loop.context().get_executor(),
      {{asio::ip::make_address("127.0.0.1"), 0}, kToken, {"https://a.example"}, 1024}, local.hosts,
      blocking.get_executor());
  ASSERT_TRUE(bound.ok()) << bound.error().report();
  const std::string &der = (*bound)->certificate_der();
  browser_transport::CertificateHash digest{};
  ASSERT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest.data()), 0);
  EXPECT_EQ(digest, (*bound)->certificate_hash());

  gnutls_x509_crt_t certificate;
  ASSERT_EQ(gnutls_x509_crt_init(&certificate), 0);
  gnutls_datum_t datum{reinterpret_cast<unsigned char *>(const_cast<char *>(der.data())),
                       static_cast<unsigned>(der.size())};
  ASSERT_EQ(gnutls_x509_crt_import(certificate, &datum, GNUTLS_X509_FMT_DER), 0);
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(certificate) -
                gnutls_x509_crt_get_activation_time(certificate),
            1209600);
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(certificate, nullptr), GNUTLS_PK_ECDSA);
  std::vector<std::string> names;
  for (unsigned i = 0;; ++i) {
    std::array<char, 64> name{};
    std::size_t size = name.size();
    const int type = gnutls_x509_crt_get_subject_alt_name(certificate, i, name.data(), &size, nullptr);
    if (type < 0) break;
    if (type == GNUTLS_SAN_IPADDRESS) {
      std::array<char, 64> text{};
      inet_ntop(size == 4 ? AF_INET : AF_INET6, name.data(), text.data(), text.size());
      names.emplace_back(text.data());
    } else {
      names.emplace_back(name.data(), size);
    }
  }
  gnutls_x509_crt_deinit(certificate);
  EXPECT_EQ(names, (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
  EXPECT_TRUE(loop.run((*bound)->shutdown()).ok());
}

// The next host frame on a stream as an event.
asio::awaitable<core::Result<ServerEvent>> next_event(quic::Stream &stream) {
  // The gateway's own reader, lent the stream for this read (an alias that owns nothing).
  const std::shared_ptr<quic::Stream> lent(std::shared_ptr<quic::Stream>(), &stream);
  browser_transport::QuicByteReader reader(lent);
  auto body = co_await browser_transport::read_frame_body(reader);
  if (!body.ok()) co_return std::move(body).error();
  if (!*body) co_return core::Error("the stream ended");
  co_return event_of(HostFrame{0, std::move(**body)});
}

// Opens a session on `path` and its application stream, sends HELLO and reads the first event.
struct Session {
  std::unique_ptr<WebTransportClient> client;
  quic::Stream stream;
  std::string first; // the first event's name
};

asio::awaitable<core::Result<Session>> open_session(std::uint16_t port, std::string der,
                                                    std::string origin) {
  Session session;
  auto client = co_await WebTransportClient::connect(port, der);
  if (!client.ok()) co_return std::move(client).error();
  session.client = std::move(client).value();
  auto status = co_await session.client->request("/terminal", std::move(origin));
  if (!status.ok()) co_return std::move(status).error();
  if (*status != 200) co_return core::Error(fmt::format("status {}", *status));
  auto stream = co_await session.client->open_stream();
  if (!stream.ok()) co_return std::move(stream).error();
  session.stream = std::move(stream).value();
  CO_TRY_AWAIT(write_all(session.stream, browser_frame_of(ClientCommand(browser_hello(kToken)))));
  auto first = co_await next_event(session.stream);
  if (!first.ok()) co_return std::move(first).error();
  session.first = first->name();
  co_return std::move(session);
}

TEST(WebTransport, ALoopbackPageGetsASessionAndItsSearchStream) {
  Endpoint endpoint;
  endpoint.run([&]() -> asio::awaitable<void> {
    auto session = co_await open_session(endpoint.port(), endpoint.der(), "http://localhost:8091");
    if (!session.ok()) {
      ADD_FAILURE() << session.error().report();
      co_return;
    }
    EXPECT_EQ(session->first, "Welcome");

    // The second stream carries searches and their answers only.
    auto search = co_await session->client->open_stream();
    if (!search.ok()) {
      ADD_FAILURE() << search.error().report();
      co_return;
    }
    command::FindFolders find;
    find.request = 9;
    find.limit = 5;
    auto sent = co_await write_all(*search, browser_frame_of(ClientCommand(find)));
    EXPECT_TRUE(sent.ok());
    while (true) {
      auto answer = co_await next_event(*search);
      if (!answer.ok()) {
        ADD_FAILURE() << answer.error().report();
        break;
      }
      if (const auto *folders = std::get_if<event::Folders>(&answer->value)) {
        EXPECT_EQ(folders->request, 9u);
        break;
      }
    }

    // A third stream ends the session: "browser session ended" with code 1.
    auto third = co_await session->client->open_stream();
    EXPECT_TRUE(third.ok());
    const quic::CloseInfo closed = co_await session->client->connection().closed();
    EXPECT_EQ(closed.origin, quic::CloseInfo::Origin::Peer);
    EXPECT_EQ(closed.code, 1u);
    EXPECT_EQ(closed.reason, "browser session ended");
    co_await session->client->close();
  }());
}

// What ends a session besides the browser's own close: anything more it opens, and an
// application stream that never comes.
TEST(WebTransport, SessionsEndWithAnExplicitClose) {
  Endpoint endpoint;
  const auto closed_by = [&](std::function<asio::awaitable<void>(Session &)> act) {
    return endpoint.run([&]() -> asio::awaitable<core::Result<quic::CloseInfo>> {
      auto session = co_await open_session(endpoint.port(), endpoint.der(), "http://localhost");
      if (!session.ok()) co_return std::move(session).error();
      co_await act(*session);
      quic::CloseInfo info = co_await session->client->connection().closed();
      co_await session->client->close();
      co_return info;
    }());
  };
  const auto uni = closed_by([](Session &session) -> asio::awaitable<void> {
    auto stream = co_await session.client->connection().open_uni_stream();
    EXPECT_TRUE(stream.ok());
    std::string prefix;
    wt::put_varint(prefix, wt::kWebTransportUniStream);
    wt::put_varint(prefix, 0);
    EXPECT_TRUE((co_await write_all(*stream, std::move(prefix))).ok());
    // The prefix alone ends the session: the host may close the connection before the stream's
    // end is sent, and then the finish fails. What counts is how the connection closed.
    (void)co_await stream->finish();
  });
  ASSERT_TRUE(uni.ok()) << uni.error().report();
  EXPECT_EQ(uni->code, 1u);
  EXPECT_EQ(uni->reason, "browser session ended");

  const auto missing = endpoint.run([&]() -> asio::awaitable<core::Result<quic::CloseInfo>> {
    auto client = co_await WebTransportClient::connect(endpoint.port(), endpoint.der());
    if (!client.ok()) co_return std::move(client).error();
    auto status = co_await (*client)->request("/terminal", std::nullopt);
    EXPECT_EQ(status.ok() ? *status : 0, 200);
    quic::CloseInfo info = co_await (*client)->connection().closed();
    co_await (*client)->close();
    co_return info;
  }());
  ASSERT_TRUE(missing.ok()) << missing.error().report();
  EXPECT_EQ(missing->code, 1u);
  EXPECT_EQ(missing->reason, "application stream missing");
}

TEST(WebTransport, AdmitsByPathFirstThenByOrigin) {
  Endpoint endpoint;
  const struct Case {
    std::string path;
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {"/terminal", "http://127.0.0.1:8080", 200},
      {"/terminal", "https://[::1]", 200},
      {"/terminal", std::nullopt, 200},
      {"/terminal", "https://listed.example", 200},
      {"/terminal", "https://evil.example", 403},
      {"/terminal", "https://LISTED.example", 403},
      {"/terminal", "null", 403},
      {"/nowhere", "https://evil.example", 404},
      {"/hosts/unknown/terminal", "http://localhost", 404},
      {"/connect/terminal", "http://localhost", 404},
  };
  for (const Case &c : cases) {
    const auto status = endpoint.run([&]() -> asio::awaitable<core::Result<int>> {
      auto client = co_await WebTransportClient::connect(endpoint.port(), endpoint.der());
      if (!client.ok()) co_return std::move(client).error();
      auto answered = co_await (*client)->request(c.path, c.origin);
      co_await (*client)->close();
      co_return answered;
    }());
    ASSERT_TRUE(status.ok()) << c.path << ": " << status.error().report();
    EXPECT_EQ(*status, c.status) << c.path << " " << c.origin.value_or("(none)");
  }
}

TEST(WebTransport, RefusesConnectionsOverTheLimitBeforeTheirHandshake) {
  Endpoint endpoint(1);
  auto first = endpoint.run(open_session(endpoint.port(), endpoint.der(), "http://localhost"));
  ASSERT_TRUE(first.ok()) << first.error().report();
  const auto refused = endpoint.run(WebTransportClient::connect(endpoint.port(), endpoint.der()));
  ASSERT_FALSE(refused.ok());
  const auto *info = refused.error().find<quic::CloseInfo>();
  ASSERT_NE(info, nullptr) << refused.error().report();
  EXPECT_FALSE(info->application);
  EXPECT_EQ(info->code, 0x2u) << "CONNECTION_REFUSED";

  // Once the first session ends, its place is free again.
  endpoint.run(first->client->close());
  first->stream = quic::Stream();
  for (int attempt = 0;; ++attempt) {
    auto again = endpoint.run(open_session(endpoint.port(), endpoint.der(), "http://localhost"));
    if (again.ok()) {
      EXPECT_EQ(again->first, "Welcome");
      endpoint.run(again->client->close());
      break;
    }
    ASSERT_LT(attempt, 600) << "the place never came back: " << again.error().report();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A link on 127.0.0.1 between a client and the endpoint at `to`: what the client sends goes on
// at once; what the endpoint sends goes on at most `rate` bytes a second
// once `throttle` was called, waiting in a queue of at most `queue` bytes, past which a datagram
// is lost as on a congested link.
class SlowLink {
public:
  SlowLink(std::uint16_t to, std::size_t queue)
      : outer_(context_, {asio::ip::make_address("127.0.0.1"), 0}),
        inner_(context_, {asio::ip::make_address("127.0.0.1"), 0}), timer_(context_),
        queue_(queue) {
    inner_.connect({asio::ip::make_address("127.0.0.1"), to});
    from_client();
    from_endpoint();
    thread_ = std::thread([this] { context_.run(); });
  }
  ~SlowLink() {
    asio::post(context_, [this] {
      outer_.close();
      inner_.close();
      timer_.cancel();
    });
    thread_.join();
  }
  std::uint16_t port() const { return outer_.local_endpoint().port(); }
  void throttle(std::size_t rate) {
    asio::post(context_, [this, rate] { rate_ = rate; });
  }
  std::size_t lost() const { return lost_; }

private:
  void from_client() {
    outer_.async_receive_from(asio::buffer(up_), client_, [this](auto ec, std::size_t n) {
      if (ec) return;
      boost::system::error_code ignored;
      inner_.send(asio::buffer(up_.data(), n), 0, ignored);
      from_client();
    });
  }
  void from_endpoint() {
    inner_.async_receive(asio::buffer(down_), [this](auto ec, std::size_t n) {
      if (ec) return;
      if (queued_ + n > queue_) {
        ++lost_;
      } else {
        waiting_.emplace_back(down_.begin(), down_.begin() + static_cast<std::ptrdiff_t>(n));
        queued_ += n;
        if (!sending_) send_next();
      }
      from_endpoint();
    });
  }
  // Sends the first datagram that waits, and the next once the link has carried it.
  void send_next() {
    sending_ = !waiting_.empty();
    if (!sending_) return;
    const std::vector<char> datagram = std::move(waiting_.front());
    waiting_.pop_front();
    queued_ -= datagram.size();
    boost::system::error_code ignored;
    outer_.send_to(asio::buffer(datagram), client_, 0, ignored);
    if (rate_ == 0) return send_next();
    timer_.expires_after(std::chrono::microseconds(datagram.size() * 1000000 / rate_));
    timer_.async_wait([this](auto ec) {
      if (!ec) send_next();
    });
  }

  asio::io_context context_;
  asio::ip::udp::socket outer_;
  asio::ip::udp::socket inner_;
  asio::steady_timer timer_;
  asio::ip::udp::endpoint client_;
  std::array<char, 65536> up_{};
  std::array<char, 65536> down_{};
  std::deque<std::vector<char>> waiting_;
  std::size_t queue_;
  std::size_t queued_ = 0;
  std::size_t rate_ = 0;
  bool sending_ = false;
  std::atomic<std::size_t> lost_{0};
  std::thread thread_;
};

// A browser on a slow link whose terminal prints 100 long lines a second: for a minute the
// host's output outruns the link, and the browser's credit for the stream comes only every half
// minute or so, while what was sent arrives, and is acknowledged, all along; the session stays,
// and shows the terminal's latest lines as they come through. (QUIC packets between two ends of
// this machine are 16 KiB, which a 2 KB/s link would carry in 8 s each: this link carries 8 KB/s.)
TEST(WebTransport, ABrowserOnASlowLinkKeepsItsTerminal) {
  constexpr auto kRead = std::chrono::seconds(60);
  Endpoint endpoint;
  // A link that loses nothing: what the endpoint sends waits its turn, however long.
  SlowLink link(endpoint.port(), 16 << 20);
  endpoint.run([&]() -> asio::awaitable<void> {
    auto session = co_await open_session(link.port(), endpoint.der(), "http://localhost:8091");
    if (!session.ok()) {
      ADD_FAILURE() << session.error().report();
      co_return;
    }
    terminal_host::test::ReplicaScreens screens;
    std::optional<core::Error> ended;
    std::size_t events = 0;
    // The next event, its replica applied; none once the session has ended.
    auto next = [&]() -> asio::awaitable<std::optional<ServerEvent>> {
      auto shown = co_await next_event(session->stream);
      if (!shown.ok()) {
        ended = std::move(shown).error();
        co_return std::nullopt;
      }
      ++events;
      EXPECT_TRUE(screens.apply(*shown).ok());
      co_return std::move(*shown);
    };
    command::Create create;
    create.size = core::terminal::TerminalSize{200, 50, 8, 16};
    EXPECT_TRUE((co_await write_all(session->stream, browser_frame_of(ClientCommand(create)))).ok());
    std::optional<std::uint64_t> id;
    while (!id) {
      auto shown = co_await next();
      if (!shown) {
        ADD_FAILURE() << ended->report();
        co_return;
      }
      if (const auto *created = std::get_if<event::Created>(&shown->value)) {
        id = created->session.id;
      }
    }
    core::terminal::KeyInput enter;
    enter.key = "Enter";
    for (const ClientCommand &typed :
         {ClientCommand(command::Input{
              *id, core::terminal::TextInput{"while :; do for i in 1 2 3 4 5 6 7 8 9 10; do "
                                             "printf 'slow line %s %0180d\\n' $i 0; done; "
                                             "sleep 0.1; done"}}),
          ClientCommand(command::Input{*id, enter})}) {
      EXPECT_TRUE((co_await write_all(session->stream, browser_frame_of(typed))).ok());
    }
    link.throttle(8192);
    const auto began = std::chrono::steady_clock::now();
    events = 0;
    while (std::chrono::steady_clock::now() - began < kRead) {
      if (!co_await next()) break;
    }
    const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - began);
    const std::string screen = screens.screen(*id);
    const std::size_t last = screen.rfind("slow line");
    std::cout << "a WebTransport session on an 8 KB/s link: "
              << (ended ? "dropped (" + ended->joined(": ") + ")" : std::string("kept")) << " after "
              << lasted.count() << " s, " << events << " events, " << link.lost()
              << " datagrams lost on the link; the screen's last line: \""
              << (last == std::string::npos ? "" : screen.substr(last, 14)) << "…\"\n";
    EXPECT_FALSE(ended) << ended->report() << " after " << lasted.count() << " s";
    EXPECT_NE(last, std::string::npos) << screen;
    co_await session->client->close();
  }());
}

TEST(WebTransport, SilentConnectionsKeepNoSignedInSessionOut) {
  Endpoint endpoint(2);
  // More sessions than the limit that never send their HELLO: they hold no place of it.
  std::vector<std::unique_ptr<WebTransportClient>> silent;
  for (int i = 0; i < 10; ++i) {
    endpoint.run([&]() -> asio::awaitable<void> {
      auto client = co_await WebTransportClient::connect(endpoint.port(), endpoint.der());
      if (!client.ok()) co_return;
      auto status = co_await (*client)->request("/terminal", "http://localhost");
      if (status.ok() && *status == 200) silent.push_back(std::move(client).value());
    }());
  }
  auto session = endpoint.run(open_session(endpoint.port(), endpoint.der(), "http://localhost"));
  ASSERT_TRUE(session.ok()) << session.error().report();
  EXPECT_EQ(session->first, "Welcome");
  endpoint.run(session->client->close());
  for (auto &client : silent)
    endpoint.run(client->close());
}

// `count` client Initials, each the first packet of a connection of its own (its own connection
// ids, a whole ClientHello) to the endpoint's certificate, caught on a socket of the test.
std::vector<std::string> client_initials(asio::any_io_executor executor, const std::string &der,
                                         std::size_t count) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(sink, reinterpret_cast<const sockaddr *>(&address), sizeof address);
  ::getsockname(sink, reinterpret_cast<sockaddr *>(&address), &size);
  const timeval hang{60, 0};
  ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
  auto config = *quic::client_config_trusting({tls::Der(der.begin(), der.end())}, "h3");
  auto dialer = *quic::Endpoint::client(executor, {loopback, 0});
  std::vector<quic::Connection> connecting;
  std::set<std::string> seen;
  std::vector<std::string> initials;
  std::string datagram(65536, '\0');
  // In batches, so that the socket's buffer holds every first packet of a batch (a client on
  // loopback sends its Initial in a datagram of up to 16 KiB).
  while (initials.size() < count) {
    const std::size_t batch = std::min<std::size_t>(8, count - initials.size());
    for (std::size_t i = 0; i < batch; ++i) {
      connecting.push_back(
          *dialer.connect({loopback, ntohs(address.sin_port)}, "localhost", config));
    }
    for (std::size_t got = 0; got < batch;) {
      const ssize_t n = ::recv(sink, datagram.data(), datagram.size(), 0);
      if (n <= 0) throw std::runtime_error("no client Initial came");
      // A resent Initial has the connection ids of the first: one of each connection.
      const auto dcid_length = static_cast<std::size_t>(static_cast<unsigned char>(datagram[5]));
      if (!seen.insert(datagram.substr(6, dcid_length)).second) continue;
      initials.push_back(datagram.substr(0, static_cast<std::size_t>(n)));
      ++got;
    }
  }
  // Until its connections are gone: one still sending its Initial when the loop ends would be
  // left behind.
  dialer.close(0, "");
  connecting.clear();
  asio::co_spawn(executor, dialer.wait_idle(), asio::use_future).wait_for(std::chrono::minutes(1));
  ::close(sink);
  return initials;
}

// What the endpoint answered to a flood: the datagrams that were a Retry, and the others.
struct FloodAnswers {
  std::size_t retries = 0;
  std::size_t others = 0;
};

TEST(WebTransport, ASessionOpensDuringAHandshakeFlood) {
  Endpoint endpoint;
  const std::uint16_t port = endpoint.port();
  constexpr std::size_t kInitials = 600;
  const std::vector<std::string> initials =
      client_initials(endpoint.loop.context().get_executor(), endpoint.der(), kInitials);
  // 8 addresses × 8 ports.
  std::vector<int> flooders;
  for (std::uint32_t host = 2; host < 10; ++host) {
    for (int i = 0; i < 8; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7f000000u + host);
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from), 0);
      flooders.push_back(fd);
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Far faster than the endpoint offers handshakes unvalidated, for about a second.
  std::atomic<std::size_t> sent{0};
  const auto began = std::chrono::steady_clock::now();
  std::jthread flood([&] {
    for (std::size_t i = 0; i < initials.size(); ++i) {
      ::sendto(flooders[i % flooders.size()], initials[i].data(), initials[i].size(), 0,
               reinterpret_cast<const sockaddr *>(&to), sizeof to);
      ++sent;
      if (i % 6 == 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  while (sent.load() < kInitials / 4)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto session = endpoint.run(open_session(port, endpoint.der(), "http://localhost"));
  ASSERT_TRUE(session.ok()) << session.error().report();
  EXPECT_EQ(session->first, "Welcome");
  endpoint.run(session->client->close());
  flood.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // Past the allowance (a burst of `kValidateAbove`, then as many a second), an Initial was
  // answered with a Retry (a long header of type 3): no TLS work, nothing kept. However slowly a
  // loaded machine sent the flood, that is most of it.
  static_assert(kInitials > 6 * browser_transport::kValidateAbove);
  const std::size_t expected = kInitials / 4;
  FloodAnswers answers;
  std::string datagram(65536, '\0');
  const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (answers.retries < expected && std::chrono::steady_clock::now() < patience) {
    std::vector<pollfd> polled;
    for (const int fd : flooders)
      polled.push_back({fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
    for (const pollfd &ready : polled) {
      while (true) {
        const ssize_t n = ::recv(ready.fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        const auto first = static_cast<unsigned char>(datagram[0]);
        ++((first & 0xb0) == 0xb0 ? answers.retries : answers.others);
      }
    }
  }
  for (const int fd : flooders)
    ::close(fd);
  EXPECT_GE(answers.retries, expected)
      << answers.others << " other answers to a flood of " << seconds << " s";
}

// A crowd that answers the endpoint's Retry tokens: `addresses` loopback addresses from
// 127.0.0.2 on, `ports` sockets each, every socket starting a connection every `every` on a
// thread of its own (with no `every`, a socket holds one connection at a time and starts the next
// as soon as the endpoint ends it). Each connection completes its handshake and then says nothing,
// until the endpoint ends it. The flood stops when dropped: every connection is closed.
class ValidatedFlood {
public:
  ValidatedFlood(std::uint16_t port, const std::string &der, std::uint32_t addresses, int ports,
                 std::chrono::milliseconds every) {
    auto config = *quic::client_config_trusting({tls::Der(der.begin(), der.end())}, "h3");
    config.transport = browser_transport::browser_transport_settings();
    config.transport.max_streams_bidi = 0;
    const asio::ip::udp::endpoint server{asio::ip::make_address("127.0.0.1"), port};
    for (std::uint32_t host = 2; host < 2 + addresses; ++host) {
      for (int i = 0; i < ports; ++i) {
        auto lane = quic::Endpoint::client(context_.get_executor(),
                                           {asio::ip::address_v4(0x7f000000u + host), 0});
        if (!lane) throw std::runtime_error(lane.error().report());
        lanes_.push_back(*lane);
        asio::co_spawn(context_, start(*lane, server, config, every), asio::detached);
      }
    }
    thread_ = std::thread([this] { context_.run(); });
  }
  ~ValidatedFlood() {
    stopping_ = true;
    for (quic::Endpoint &lane : lanes_)
      lane.close(0, "");
    // Until every connection of every lane is gone: one left would keep its endpoint alive.
    std::atomic<bool> idle{false};
    asio::co_spawn(
        context_,
        [this]() -> asio::awaitable<void> {
          for (quic::Endpoint &lane : lanes_)
            (void)co_await lane.wait_idle();
        },
        [&idle](std::exception_ptr) { idle = true; });
    const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while ((!idle.load() || lanes_running_.load() > 0) &&
           std::chrono::steady_clock::now() < patience)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    work_.reset();
    context_.stop();
    thread_.join();
  }

  std::size_t handshakes() const { return handshakes_.load(); }

private:
  asio::awaitable<void> start(quic::Endpoint lane, asio::ip::udp::endpoint server,
                              quic::ClientConfig config, std::chrono::milliseconds every) {
    ++lanes_running_;
    asio::steady_timer timer(context_);
    while (!stopping_) {
      auto connection = lane.connect(server, "localhost", config);
      if (every.count() == 0) {
        if (connection) co_await hold(std::move(*connection));
        timer.expires_after(std::chrono::milliseconds(20));
      } else {
        if (connection) asio::co_spawn(context_, hold(std::move(*connection)), asio::detached);
        timer.expires_after(every);
      }
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    --lanes_running_;
  }
  asio::awaitable<void> hold(quic::Connection connection) {
    if ((co_await connection.handshake()).ok()) ++handshakes_;
    co_await connection.closed();
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::vector<quic::Endpoint> lanes_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> lanes_running_{0};
  std::atomic<std::size_t> handshakes_{0};
  std::thread thread_;
};

// Past the endpoint's allowance every newcomer proves its address with a Retry, and this crowd
// does: each of its connections gets a whole handshake. Its handshakes in flight stay within
// their bound (a handshake costs a TLS session and a connection's buffers), and a browser's
// sessions open meanwhile.
TEST(WebTransport, ACrowdThatAnswersRetryTokensHoldsFewHandshakesAndSessionsStillOpen) {
  Endpoint endpoint;
  // More addresses than the bound has room for at their full shares.
  constexpr std::uint32_t kAddresses = 48;
  static_assert(kAddresses * browser_transport::Handshakes::kPerPeer >
                browser_transport::Handshakes::kHandshakes);
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> most{0};
  std::jthread sampler([&] {
    while (sampling.load()) {
      most = std::max(most.load(), endpoint.transport->handshakes_in_flight());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  {
    ValidatedFlood flood(endpoint.port(), endpoint.der(), kAddresses, 2,
                         std::chrono::milliseconds(500));
    const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (flood.handshakes() < 2 * browser_transport::Handshakes::kHandshakes &&
           std::chrono::steady_clock::now() < patience)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(flood.handshakes(), 2 * browser_transport::Handshakes::kHandshakes)
        << "the crowd did not get its handshakes";
    for (int i = 0; i < 3; ++i) {
      auto session = endpoint.run(open_session(endpoint.port(), endpoint.der(), "http://localhost"));
      ASSERT_TRUE(session.ok()) << "session " << i << ": " << session.error().report();
      EXPECT_EQ(session->first, "Welcome");
      endpoint.run(session->client->close());
    }
  }
  sampling = false;
  sampler.join();
  EXPECT_LE(most.load(), browser_transport::Handshakes::kHandshakes);
  EXPECT_GT(most.load(), browser_transport::Handshakes::kHandshakes / 2)
      << "the crowd never pressed on the bound";
}

// A link between a client on 127.0.0.1 and the endpoint at `to`, `delay` long each way: a browser
// a round trip of twice that away. Its end toward the endpoint is bound to `from`.
class DistantLink {
public:
  DistantLink(std::uint16_t to, std::chrono::milliseconds delay,
              const std::string &from = "127.0.0.1")
      : outer_(context_, {asio::ip::make_address("127.0.0.1"), 0}),
        inner_(context_, {asio::ip::make_address(from), 0}), delay_(delay) {
    inner_.connect({asio::ip::make_address("127.0.0.1"), to});
    from_client();
    from_endpoint();
    thread_ = std::thread([this] { context_.run(); });
  }
  ~DistantLink() {
    asio::post(context_, [this] {
      stopped_ = true;
      outer_.close();
      inner_.close();
    });
    thread_.join();
  }
  std::uint16_t port() const { return outer_.local_endpoint().port(); }

private:
  // Sends `datagram` once the link's delay has passed.
  template <class Send> void later(std::vector<char> datagram, Send send) {
    auto timer = std::make_shared<asio::steady_timer>(context_, delay_);
    timer->async_wait([this, timer, datagram = std::move(datagram), send](auto ec) {
      if (!ec && !stopped_) send(datagram);
    });
  }
  void from_client() {
    outer_.async_receive_from(asio::buffer(up_), client_, [this](auto ec, std::size_t n) {
      if (ec) return;
      later({up_.begin(), up_.begin() + static_cast<std::ptrdiff_t>(n)},
            [this](const std::vector<char> &datagram) {
              boost::system::error_code ignored;
              inner_.send(asio::buffer(datagram), 0, ignored);
            });
      from_client();
    });
  }
  void from_endpoint() {
    inner_.async_receive(asio::buffer(down_), [this](auto ec, std::size_t n) {
      if (ec) return;
      later({down_.begin(), down_.begin() + static_cast<std::ptrdiff_t>(n)},
            [this](const std::vector<char> &datagram) {
              boost::system::error_code ignored;
              outer_.send_to(asio::buffer(datagram), client_, 0, ignored);
            });
      from_endpoint();
    });
  }

  asio::io_context context_;
  asio::ip::udp::socket outer_;
  asio::ip::udp::socket inner_;
  std::chrono::milliseconds delay_;
  asio::ip::udp::endpoint client_;
  std::array<char, 65536> up_{};
  std::array<char, 65536> down_{};
  bool stopped_ = false;
  std::thread thread_;
};

// More addresses than the endpoint has handshake places, each holding one handshake that it
// completes and then leaves silent, and starting another as soon as the endpoint ends it: a
// browser 0.5 s away whose first session is open opens its next ones.
TEST(WebTransportCrowds, ABrowserFarAwayOpensMoreSessionsBesideStrangersHoldingOneHandshakeEach) {
  Endpoint endpoint;
  const std::string origin = "http://localhost";
  // The browser's first session, opened before the crowd came: it vouches for its address.
  auto first = endpoint.run(open_session(endpoint.port(), endpoint.der(), origin));
  ASSERT_TRUE(first.ok()) << first.error().report();
  constexpr std::uint32_t kAddresses = 300;
  static_assert(kAddresses > browser_transport::Handshakes::kHandshakes);
  ValidatedFlood crowd(endpoint.port(), endpoint.der(), kAddresses, 1,
                       std::chrono::milliseconds(0));
  const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (crowd.handshakes() < browser_transport::Handshakes::kHandshakes &&
         std::chrono::steady_clock::now() < patience)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(crowd.handshakes(), browser_transport::Handshakes::kHandshakes)
      << "the crowd did not get its handshakes";
  const auto sessions_through = [&](DistantLink &link) {
    auto session = endpoint.run(open_session(link.port(), endpoint.der(), origin));
    if (!session.ok() || session->first != "Welcome") return false;
    endpoint.run(session->client->close());
    return true;
  };
  int opened = 0;
  {
    DistantLink far(endpoint.port(), std::chrono::milliseconds(250));
    for (int i = 0; i < 10; ++i) opened += sessions_through(far);
  }
  std::cout << "beside " << kAddresses << " x 1 held handshakes (" << crowd.handshakes()
            << " made): a browser 0.5 s away with a session open opened " << opened
            << " of 10 more\n";
  EXPECT_GE(opened, 9);
  endpoint.run(first->client->close());
}

// What a peer sends on a stream of its own choosing, and the close it earns.
struct Misbehaviour {
  const char *name;
  bool unidirectional;
  std::string bytes;
  std::uint64_t code;
  std::string reason;
};

std::string request_bytes(const wt::Headers &headers) {
  return wt::frame(wt::kHeadersFrame, *wt::encode_headers(headers));
}

TEST(WebTransport, PeersBreakingHttp3GetAClearConnectionError) {
  Endpoint endpoint;
  std::string settings_first;
  wt::put_varint(settings_first, wt::kControlStream);
  std::string goaway_first = settings_first + wt::frame(wt::kGoawayFrame, unhex("00"));
  std::string http2_setting = settings_first + wt::frame(wt::kSettingsFrame, unhex("0201"));
  std::string data_on_control = settings_first + wt::frame(wt::kSettingsFrame, "") +
                                wt::frame(wt::kDataFrame, "x");
  std::string push;
  wt::put_varint(push, wt::kPushStream);
  std::string huge;
  wt::put_varint(huge, wt::kHeadersFrame);
  wt::put_varint(huge, 1 << 20);
  const Misbehaviour cases[] = {
      {"control stream without SETTINGS", true, goaway_first, wt::kH3MissingSettings,
       "the HTTP/3 control stream did not begin with SETTINGS"},
      {"HTTP/2 setting", true, http2_setting, wt::kH3SettingsError,
       "HTTP/2 setting 2 in HTTP/3 SETTINGS"},
      {"DATA on the control stream", true, data_on_control, wt::kH3FrameUnexpected,
       "unexpected HTTP/3 frame 0 on the control stream"},
      {"push stream", true, push, wt::kH3StreamCreationError,
       "an HTTP/3 push stream was not asked for"},
      {"DATA before the headers", false, wt::frame(wt::kDataFrame, "hello"),
       wt::kH3FrameUnexpected, "unexpected HTTP/3 frame 0 before the request headers"},
      {"bad header block", false, wt::frame(wt::kHeadersFrame, unhex("0000ff")),
       wt::kQpackDecompressionFailed, "invalid HTTP/3 header block"},
      {"oversized frame", false, huge, wt::kH3ExcessiveLoad, "HTTP/3 frame too large"},
      {"no :path", false,
       request_bytes({{":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"},
                      {":authority", "localhost"}}),
       wt::kH3MessageError, "malformed WebTransport session request"},
      {"plain GET", false,
       request_bytes({{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"},
                      {":path", "/terminal"}}),
       wt::kH3RequestRejected, "only WebTransport sessions are served here"},
  };
  for (const Misbehaviour &c : cases) {
    const auto closed = endpoint.run([&]() -> asio::awaitable<core::Result<quic::CloseInfo>> {
      auto client = co_await WebTransportClient::connect(endpoint.port(), endpoint.der(), true);
      if (!client.ok()) co_return std::move(client).error();
      core::Result<quic::Stream> stream = core::Error("not opened");
      if (c.unidirectional) {
        stream = co_await (*client)->connection().open_uni_stream();
      } else {
        stream = co_await (*client)->connection().open_stream();
      }
      if (!stream.ok()) co_return std::move(stream).error();
      CO_TRY_AWAIT(write_all(*stream, c.bytes));
      quic::CloseInfo info = co_await (*client)->connection().closed();
      co_await (*client)->close();
      co_return info;
    }());
    ASSERT_TRUE(closed.ok()) << c.name << ": " << closed.error().report();
    EXPECT_EQ(closed->origin, quic::CloseInfo::Origin::Peer) << c.name;
    EXPECT_EQ(closed->code, c.code) << c.name;
    EXPECT_EQ(closed->reason, c.reason) << c.name;
  }
  // The endpoint serves on as before.
  auto session = endpoint.run(open_session(endpoint.port(), endpoint.der(), "http://localhost"));
  ASSERT_TRUE(session.ok()) << session.error().report();
  EXPECT_EQ(session->first, "Welcome");
  endpoint.run(session->client->close());
}

} // namespace
} // namespace gateway::test
