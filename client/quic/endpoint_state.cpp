#include "client/quic/endpoint_state.h"

#include <gnutls/crypto.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "client/quic/endpoint.h"

namespace quic::detail {
namespace asio = boost::asio;

namespace {

// Datagrams read from the socket before they are handed on, per wake-up; with receive offload,
// trains of datagrams (each up to 64 KiB).
constexpr int kReadBatch = 64;
constexpr int kOffloadReadBatch = 16;
constexpr size_t kMaxTrain = 64 * 1024;
static_assert(kMaxDatagram >= 1200 && kLoopbackDatagram <= kMaxTrain);
// Connections offered to the application and not yet decided; beyond this, new ones are ignored.
constexpr size_t kMaxOffered = 256;
// Extra Initial packets kept for an offered connection (a ClientHello split over packets).
constexpr size_t kMaxOfferedPackets = 8;
// How long a client may take to send our Retry token back.
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;
// The connection id a Retry gives the client to use: longer than ours, so that it never routes
// to a connection by its key.
constexpr size_t kRetryCidLength = 18;
static_assert(kRetryCidLength != kCidLength && kRetryCidLength <= NGTCP2_MAX_CIDLEN);

const ngtcp2_sockaddr* address_of(const boost::asio::ip::udp::endpoint& endpoint) {
  return reinterpret_cast<const ngtcp2_sockaddr *>(endpoint.data());
}

// The endpoints of one loop. An endpoint and its connections hold each other until the loop has
// run each connection's last steps (its close, its removal from the endpoint); a loop stopped and
// destroyed before then runs none of them, so when it shuts down it lets go of what they hold.
class LoopEndpoints : public asio::execution_context::service {
public:
  static asio::execution_context::id id;

  explicit LoopEndpoints(asio::execution_context& context) : service(context) {}

  void add(std::weak_ptr<EndpointState> endpoint) {
    std::lock_guard lock(mutex_);
    std::erase_if(endpoints_, [](const auto& known) { return known.expired(); });
    endpoints_.push_back(std::move(endpoint));
  }

private:
  // No thread runs the loop any more; what the endpoints let go ends with the loop's queues.
  void shutdown() override {
    std::vector<std::weak_ptr<EndpointState>> endpoints;
    {
      std::lock_guard lock(mutex_);
      endpoints.swap(endpoints_);
    }
    for (const auto& endpoint : endpoints) {
      if (const auto live = endpoint.lock()) live->loop_ended();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<EndpointState>> endpoints_;
};

asio::execution_context::id LoopEndpoints::id;

} // namespace

EndpointState::EndpointState(Strand strand, udp::socket socket, std::optional<ServerConfig> server)
    : strand_(std::move(strand)), socket_(std::move(socket)), server_(std::move(server)),
      allowance_at_(std::chrono::steady_clock::now()) {
  boost::system::error_code ec;
  local_ = socket_.local_endpoint(ec);
  if (server_ && server_->retry_above) {
    unvalidated_allowance_ = *server_->retry_above;
    // Without randomness no token is ever issued: every new connection is then offered as it
    // would be without validation.
    if (gnutls_rnd(GNUTLS_RND_KEY, token_secret_.data(), token_secret_.size()) != 0) {
      server_->retry_above.reset();
    }
  }
}

bool EndpointState::lose(std::minstd_rand& random) const {
  double ratio = loss_.load(std::memory_order_relaxed);
  if (ratio <= 0) return false;
  return std::uniform_real_distribution<double>(0, 1)(random) < ratio;
}

void EndpointState::start() {
  auto& loop = asio::query(strand_.get_inner_executor(), asio::execution::context);
  asio::use_service<LoopEndpoints>(loop).add(weak_from_this());
  set_offload(true);
  // The kernel's word that a datagram sent found no socket at its port (ICMP port unreachable)
  // is queued on the socket, with the address it was sent to; it is otherwise dropped on a
  // socket that sends to many peers.
  int on = 1;
  ::setsockopt(socket_.native_handle(), SOL_IP, IP_RECVERR, &on, sizeof on);
  if (local_.address().is_v6()) {
    ::setsockopt(socket_.native_handle(), SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
  }
  asio::co_spawn(
      strand_, [self = shared_from_this()]() { return self->receive_loop(); }, asio::detached);
}

asio::awaitable<void> EndpointState::receive_loop() {
  auto keep = shared_from_this();
  // One recvmmsg takes many datagrams per wake-up; with receive offload each slot may hold a
  // whole train of them, so the slots are as large as a train can be.
  std::vector<uint8_t> buffer;
  std::array<mmsghdr, kReadBatch> messages{};
  std::array<iovec, kReadBatch> vectors{};
  std::array<sockaddr_storage, kReadBatch> senders{};
  using Control = std::array<char, CMSG_SPACE(sizeof(int))>;
  alignas(cmsghdr) std::array<Control, kReadBatch> controls{};
  while (!(closed_ && by_key_.empty())) {
    auto [ec] = co_await socket_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const bool gro = receive_offload_;
    const int slots = gro ? kOffloadReadBatch : kReadBatch;
    // Without receive offload a slot holds one datagram: of a peer across a network, or the larger
    // one of a peer on this machine.
    const size_t slot = gro ? kMaxTrain : std::max(kMaxDatagram, kLoopbackDatagram);
    if (buffer.size() != size_t(slots) * slot) buffer.assign(size_t(slots) * slot, 0);
    std::vector<std::pair<std::shared_ptr<ConnectionState>, std::vector<Datagram>>> batches;
    for (int i = 0; i < slots; ++i) {
      vectors[i] = {buffer.data() + size_t(i) * slot, slot};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof senders[i];
      messages[i].msg_hdr.msg_control = controls[i].data();
      messages[i].msg_hdr.msg_controllen = controls[i].size();
    }
    int got = ::recvmmsg(socket_.native_handle(), messages.data(), unsigned(slots), MSG_DONTWAIT,
                         nullptr);
    // A wake-up without datagrams is a queued error (which keeps the socket ready until taken).
    if (got <= 0) take_errors();
    for (int i = 0; i < got; ++i) {
      auto& header = messages[i].msg_hdr;
      // A datagram larger than any peer of ours sends (the transport parameters say so) is cut:
      // dropped, as the network would.
      if (header.msg_flags & MSG_TRUNC) continue;
      udp::endpoint from;
      if (header.msg_namelen > from.capacity()) continue;
      std::memcpy(from.data(), &senders[i], header.msg_namelen);
      from.resize(header.msg_namelen);
      size_t segment = 0;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&header); cm; cm = CMSG_NXTHDR(&header, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cm), sizeof size);
          if (size > 0 && size_t(size) < messages[i].msg_len) segment = size_t(size);
        }
      }
      const uint8_t* data = static_cast<const uint8_t*>(vectors[i].iov_base);
      route(Datagram{std::vector<uint8_t>(data, data + messages[i].msg_len), from, segment},
            batches);
    }
    // Named copies, not structured bindings: clang 14 (the fuzz build) cannot capture those.
    // Every connection but the last is handed to its strand to run beside this loop; the last
    // (most often the only one) runs here and now when its strand is idle, which saves a thread
    // wake-up per packet on a quiet endpoint.
    for (size_t i = 0; i < batches.size(); ++i) {
      auto connection = batches[i].first;
      auto deliver = [connection, datagrams = std::move(batches[i].second)]() mutable {
        connection->on_datagrams(std::move(datagrams));
      };
      if (i + 1 < batches.size()) {
        asio::post(connection->strand(), std::move(deliver));
      } else {
        asio::dispatch(connection->strand(), std::move(deliver));
      }
    }
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void EndpointState::take_errors() {
  for (;;) {
    sockaddr_storage to{};
    std::array<uint8_t, 512> payload{};
    iovec vector{payload.data(), payload.size()};
    alignas(cmsghdr) std::array<char, 512> control{};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    if (::recvmsg(socket_.native_handle(), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    bool refused = false;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&message); cm; cm = CMSG_NXTHDR(&message, cm)) {
      const bool v4 = cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVERR;
      const bool v6 = cm->cmsg_level == SOL_IPV6 && cm->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err error{};
      std::memcpy(&error, CMSG_DATA(cm), sizeof error);
      refused = refused || error.ee_errno == ECONNREFUSED;
    }
    if (!refused || message.msg_namelen > sizeof to) continue;
    udp::endpoint peer;
    if (message.msg_namelen > peer.capacity()) continue;
    std::memcpy(peer.data(), &to, message.msg_namelen);
    peer.resize(message.msg_namelen);
    for (const auto& [key, connection] : by_key_) {
      if (connection->remote() != peer) continue;
      asio::post(connection->strand(), [connection = connection] { connection->peer_gone(); });
    }
  }
}

void EndpointState::set_offload(bool on) {
  segmentation_.store(on, std::memory_order_relaxed);
  int value = on ? 1 : 0;
  // Where the kernel has no receive offload, datagrams keep coming one per slot.
  receive_offload_ =
      on && ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &value, sizeof value) == 0;
  if (!on) ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &value, sizeof value);
}

void EndpointState::route(
    Datagram datagram,
    std::vector<std::pair<std::shared_ptr<ConnectionState>, std::vector<Datagram>>>& out) {
  const auto& bytes = datagram.data;
  const size_t first = datagram.first_size();
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, bytes.data(), first, kCidLength) != 0) return;
  bool long_header = (bytes[0] & 0x80) != 0;
  std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);

  std::shared_ptr<ConnectionState> connection;
  if (long_header) {
    if (auto it = by_original_dcid_.find(dcid); it != by_original_dcid_.end()) connection = it->second;
  }
  if (!connection && vc.dcidlen == kCidLength) {
    CidKey key;
    std::memcpy(&key, vc.dcid, kKeyLength);
    if (auto it = by_key_.find(key); it != by_key_.end()) connection = it->second;
  }
  if (connection) {
    for (auto& [c, list] : out) {
      if (c == connection) {
        list.push_back(std::move(datagram));
        return;
      }
    }
    out.emplace_back(std::move(connection), std::vector<Datagram>{}).second.push_back(std::move(datagram));
    return;
  }

  if (!server_ || closed_ || !long_header) return;
  if (auto it = offered_.find(dcid); it != offered_.end()) {
    if (it->second.packets.size() < kMaxOfferedPackets) it->second.packets.push_back(std::move(datagram));
    return;
  }
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, bytes.data(), first) != 0) return;
  udp::endpoint remote = datagram.from;
  std::shared_ptr<Retried> retried;
  if (server_->retry_above && header.type == NGTCP2_PKT_INITIAL) {
    if (header.token.len > 0 && header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      // Our token comes back: from the address it was given to and within its life, or the
      // attempt is closed with INVALID_TOKEN as RFC 9000 asks.
      retried = std::make_shared<Retried>();
      if (ngtcp2_crypto_verify_retry_token(
              &retried->original_dcid, header.token.base, header.token.len, token_secret_.data(),
              token_secret_.size(), header.version, address_of(remote),
              ngtcp2_socklen(remote.size()), &header.dcid, kRetryTokenLife, now_ts()) != 0) {
        send_close(header, remote, NGTCP2_INVALID_TOKEN);
        return;
      }
      retried->token.assign(header.token.base, header.token.base + header.token.len);
    } else if (!offer_unvalidated()) {
      send_retry(header, remote);
      return;
    }
  }
  if (offered_.size() >= kMaxOffered) return;
  header.token = {};
  Offered offered{header, remote, {}, std::move(retried)};
  offered.packets.push_back(std::move(datagram));
  offered_.emplace(dcid, std::move(offered));
  offers_.push_back(std::move(dcid));
  feed_acceptors();
}

void EndpointState::feed_acceptors() {
  while (!acceptors_.empty() && !offers_.empty()) {
    auto it = offered_.find(offers_.front());
    if (it == offered_.end()) {
      offers_.pop_front();
      continue;
    }
    if (!acceptors_.front()->done()) {
      acceptors_.front()->complete(Incoming(shared_from_this(),
                                            std::make_shared<ngtcp2_pkt_hd>(it->second.header),
                                            it->first, it->second.remote, it->second.retried));
      offers_.pop_front();
    }
    acceptors_.pop_front();
  }
}

void EndpointState::accept(OpPtr<core::Result<Incoming>> op) {
  if (closed_) return op->complete(core::make_error("the QUIC endpoint is closed"));
  acceptors_.push_back(std::move(op));
  feed_acceptors();
}

void EndpointState::admit(const std::string& original_dcid,
                          std::shared_ptr<ConnectionState> connection) {
  auto it = offered_.find(original_dcid);
  if (closed_ || it == offered_.end()) {
    asio::post(connection->strand(), [connection] {
      connection->abandon({.reason = "the QUIC endpoint is closed"});
    });
    return;
  }
  std::vector<Datagram> packets = std::move(it->second.packets);
  offered_.erase(it);
  by_key_[connection->key()] = connection;
  by_original_dcid_[original_dcid] = connection;
  asio::post(connection->strand(), [connection, packets = std::move(packets)]() mutable {
    connection->on_datagrams(std::move(packets));
  });
}

void EndpointState::refuse(const std::string& original_dcid) {
  auto it = offered_.find(original_dcid);
  if (it == offered_.end()) return;
  send_close(it->second.header, it->second.remote, NGTCP2_CONNECTION_REFUSED);
  offered_.erase(it);
}

void EndpointState::send_close(const ngtcp2_pkt_hd& header, const udp::endpoint& to,
                               uint64_t error) {
  uint8_t buffer[1200];
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      buffer, sizeof buffer, header.version, &header.scid, &header.dcid, error, nullptr, 0);
  if (n > 0) ::sendto(fd(), buffer, size_t(n), MSG_DONTWAIT, to.data(), to.size());
}

bool EndpointState::offer_unvalidated() {
  if (!server_->retry_above) return true;
  // A bucket of one second's allowance, refilled at the allowed rate.
  const double rate = *server_->retry_above;
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - allowance_at_).count();
  allowance_at_ = now;
  unvalidated_allowance_ = std::min(rate, unvalidated_allowance_ + elapsed * rate);
  if (unvalidated_allowance_ < 1) return false;
  unvalidated_allowance_ -= 1;
  return true;
}

void EndpointState::send_retry(const ngtcp2_pkt_hd& header, const udp::endpoint& to) {
  uint8_t cid_bytes[kRetryCidLength];
  if (gnutls_rnd(GNUTLS_RND_NONCE, cid_bytes, sizeof cid_bytes) != 0) return;
  ngtcp2_cid retry_scid;
  ngtcp2_cid_init(&retry_scid, cid_bytes, sizeof cid_bytes);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const ngtcp2_ssize token_size = ngtcp2_crypto_generate_retry_token(
      token, token_secret_.data(), token_secret_.size(), header.version, address_of(to),
      ngtcp2_socklen(to.size()), &retry_scid, &header.dcid, now_ts());
  if (token_size < 0) return;
  uint8_t buffer[1200];
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(buffer, sizeof buffer, header.version, &header.scid, &retry_scid,
                                &header.dcid, token, size_t(token_size));
  if (n > 0) ::sendto(fd(), buffer, size_t(n), MSG_DONTWAIT, to.data(), to.size());
}

void EndpointState::add(std::shared_ptr<ConnectionState> connection) {
  if (closed_) {
    asio::post(connection->strand(), [connection] {
      connection->abandon({.reason = "the QUIC endpoint is closed"});
    });
    return;
  }
  by_key_[connection->key()] = connection;
  asio::post(connection->strand(), [connection] { connection->start(); });
}

void EndpointState::remove(const std::shared_ptr<ConnectionState>& connection) {
  if (auto it = by_key_.find(connection->key()); it != by_key_.end() && it->second == connection) {
    by_key_.erase(it);
  }
  if (!connection->original_dcid().empty()) {
    auto it = by_original_dcid_.find(connection->original_dcid());
    if (it != by_original_dcid_.end() && it->second == connection) by_original_dcid_.erase(it);
  }
  check_idle();
}

void EndpointState::wait_idle(OpPtr<core::Status> op) {
  if (by_key_.empty()) return op->complete(core::ok());
  idle_waiters_.push_back(std::move(op));
}

void EndpointState::check_idle() {
  if (!by_key_.empty()) return;
  for (auto& op : idle_waiters_) op->complete(core::ok());
  idle_waiters_.clear();
  if (closed_) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
}

void EndpointState::loop_ended() {
  closed_ = true;
  closing_.store(true, std::memory_order_relaxed);
  const auto connections = std::exchange(by_key_, {});
  const auto offered = std::exchange(by_original_dcid_, {});
  for (const auto& [key, connection] : connections) connection->loop_ended();
  for (const auto& [dcid, connection] : offered) connection->loop_ended();
  acceptors_.clear();
  idle_waiters_.clear();
  offers_.clear();
  offered_.clear();
}

void EndpointState::close(uint64_t code, const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  closing_.store(true, std::memory_order_relaxed);
  for (auto& op : acceptors_) op->complete(core::make_error("the QUIC endpoint is closed"));
  acceptors_.clear();
  offers_.clear();
  offered_.clear();
  CloseInfo info{.origin = CloseInfo::Origin::Local, .application = true, .code = code, .reason = reason};
  for (auto& entry : by_key_) {
    auto connection = entry.second;
    asio::post(connection->strand(), [connection, info] { connection->endpoint_closed(info); });
  }
  check_idle();
}

} // namespace quic::detail
