#include "client/quic/connection_state.h"

#include <gnutls/crypto.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "client/framing/shared_wire.h"
#include "client/quic/endpoint_state.h"
#include "client/quic/stream.h"

namespace quic::detail {
namespace asio = boost::asio;

namespace {

// The upper bound of the path MTU search; also the size of every packet buffer.
constexpr size_t kMaxPacket = 1452;
// Packets written per flush before they go out together: one UDP_SEGMENT send carries at most
// 64 KiB.
constexpr size_t kMaxBatch = 40;
constexpr size_t kMaxSendTrain = kMaxBatch * kMaxPacket;
// At most this many vectors of one stream go into one packet.
constexpr size_t kMaxVectors = 16;
constexpr size_t kMaxReason = 512;
// Received stream bytes are kept in chunks of at least this size.
constexpr size_t kReceiveChunk = 16 * 1024;
// The earliest a connection's timer fires after it is set (see arm_timer).
constexpr ngtcp2_duration kTimerFloor = NGTCP2_MILLISECONDS;
// The most stream data a lone packet may bring and still be taken for a request that an answer
// will acknowledge (see on_datagrams): less than the smallest full packet.
constexpr size_t kLoneRequest = 1024;
// After input of a transfer (several packets at once, or a larger one), acknowledgements wait
// for no answer for this many times the answer wait.
constexpr ngtcp2_duration kTransferLinger = 4;

uint64_t as_ns(std::chrono::milliseconds ms) { return uint64_t(ms.count()) * NGTCP2_MILLISECONDS; }

// Whether the certificate check is why the TLS handshake failed here.
bool certificate_refused(gnutls_session_t session) {
  return session != nullptr && gnutls_session_get_verify_cert_status(session) != 0;
}

// Why the TLS handshake failed here: the certificate check's own words when that was the cause.
std::string tls_failure_reason(gnutls_session_t session, uint8_t alert) {
  if (unsigned status = session ? gnutls_session_get_verify_cert_status(session) : 0; status) {
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
      std::string out(reinterpret_cast<const char*>(text.data), text.size);
      gnutls_free(text.data);
      return "the host's certificate was refused: " + out;
    }
  }
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return std::string("the TLS handshake failed") + (name ? std::string(": ") + name : "");
}

} // namespace

ngtcp2_tstamp now_ts() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ConnectionState::ConnectionState(std::shared_ptr<EndpointState> endpoint, Strand strand,
                                 udp::endpoint remote, const TransportConfig& transport)
    : endpoint_(std::move(endpoint)), strand_(std::move(strand)), timer_(strand_), remote_(remote),
      transport_(transport), loopback_(framing::shared_wire::Link::to(remote.address()).loopback),
      keep_alive_(transport.keep_alive_for(remote.address())),
      connection_window_(transport.connection_window),
      connection_granted_(transport.connection_window), loss_random_(endpoint_->next_seed()) {
  std::memcpy(&local_addr_, endpoint_->local().data(), endpoint_->local().size());
  std::memcpy(&remote_addr_, remote.data(), remote.size());
  gnutls_rnd(GNUTLS_RND_NONCE, &key_, sizeof key_);
  ref_.get_conn = from_ref;
  ref_.user_data = this;
}

ConnectionState::~ConnectionState() {
  if (conn_) ngtcp2_conn_del(conn_);
}

void ConnectionState::fill_settings(ngtcp2_settings& settings,
                                    ngtcp2_transport_params& params) const {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.initial_rtt = NGTCP2_DEFAULT_INITIAL_RTT;
  settings.max_tx_udp_payload_size = kMaxPacket;
  if (loopback_) {
    // Whole loopback datagrams from the first packet on: no probing, no shaping down to 1200.
    settings.max_tx_udp_payload_size = kLoopbackDatagram;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }
  // Fixed windows: credit grows only as the application reads, never by auto-tuning.
  settings.max_window = 0;
  settings.max_stream_window = 0;

  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = transport_.stream_window;
  params.initial_max_stream_data_bidi_remote = transport_.stream_window;
  params.initial_max_stream_data_uni = transport_.stream_window;
  params.initial_max_data = transport_.connection_window;
  params.initial_max_streams_bidi = transport_.max_streams_bidi;
  params.initial_max_streams_uni = transport_.max_streams_uni;
  params.max_idle_timeout = as_ns(transport_.idle_timeout);
  params.max_datagram_frame_size = transport_.max_datagram_frame_size;
  params.max_udp_payload_size = loopback_ ? kLoopbackDatagram : kMaxDatagram;
}

ngtcp2_callbacks ConnectionState::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_connection_id;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_local_streams_bidi = on_extend_max_local_streams;
  cb.extend_max_local_streams_uni = on_extend_max_local_streams;
  cb.recv_datagram = on_recv_datagram;
  return cb;
}

core::Result<std::shared_ptr<ConnectionState>>
ConnectionState::server(std::shared_ptr<EndpointState> endpoint, const ServerConfig& config,
                        const ngtcp2_pkt_hd& initial, udp::endpoint remote,
                        const Retried* retried) {
  auto strand = asio::make_strand(endpoint->strand().get_inner_executor());
  auto state = std::make_shared<ConnectionState>(std::move(endpoint), std::move(strand), remote,
                                                 config.transport);
  state->is_server_ = true;
  state->alpn_ = config.tls->alpn;
  state->original_dcid_.assign(reinterpret_cast<const char*>(initial.dcid.data),
                               initial.dcid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  state->fill_settings(settings, params);
  params.original_dcid = initial.dcid;
  if (retried) {
    // The client answered our Retry: the transport parameters name both connection ids, and the
    // token tells ngtcp2 that the address is validated.
    params.original_dcid = retried->original_dcid;
    params.retry_scid = initial.dcid;
    params.retry_scid_present = 1;
    settings.token = {const_cast<uint8_t*>(retried->token.data()), retried->token.size()};
  }

  uint8_t scid_bytes[kCidLength];
  std::memcpy(scid_bytes, &state->key_, kKeyLength);
  gnutls_rnd(GNUTLS_RND_NONCE, scid_bytes + kKeyLength, kCidLength - kKeyLength);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, scid_bytes, kCidLength);

  ngtcp2_path path{{&state->local_addr_.sa, ngtcp2_socklen(state->endpoint_->local().size())},
                   {&state->remote_addr_.sa, ngtcp2_socklen(remote.size())},
                   nullptr};
  auto cb = callbacks(true);
  ngtcp2_conn* conn = nullptr;
  if (int rv = ngtcp2_conn_server_new(&conn, &initial.scid, &scid, &path, initial.version, &cb,
                                      &settings, &params, nullptr, state.get());
      rv != 0) {
    return core::Error(ngtcp2_strerror(rv)).context("start a QUIC server connection");
  }
  state->conn_ = conn;
  state->tls_policy_ = config.tls;
  state->tls_ = TRY(server_session(*config.tls, &state->ref_));
  ngtcp2_conn_set_tls_native_handle(conn, state->tls_.get());
  TRY(state->init(conn));
  return state;
}

core::Result<std::shared_ptr<ConnectionState>>
ConnectionState::client(std::shared_ptr<EndpointState> endpoint, const ClientConfig& config,
                        udp::endpoint remote, const std::string& server_name) {
  auto strand = asio::make_strand(endpoint->strand().get_inner_executor());
  auto state = std::make_shared<ConnectionState>(std::move(endpoint), std::move(strand), remote,
                                                 config.transport);
  state->alpn_ = config.tls->alpn;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  state->fill_settings(settings, params);

  uint8_t dcid_bytes[18];
  gnutls_rnd(GNUTLS_RND_NONCE, dcid_bytes, sizeof dcid_bytes);
  uint8_t scid_bytes[kCidLength];
  std::memcpy(scid_bytes, &state->key_, kKeyLength);
  gnutls_rnd(GNUTLS_RND_NONCE, scid_bytes + kKeyLength, kCidLength - kKeyLength);
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, dcid_bytes, sizeof dcid_bytes);
  ngtcp2_cid_init(&scid, scid_bytes, kCidLength);

  ngtcp2_path path{{&state->local_addr_.sa, ngtcp2_socklen(state->endpoint_->local().size())},
                   {&state->remote_addr_.sa, ngtcp2_socklen(remote.size())},
                   nullptr};
  auto cb = callbacks(false);
  ngtcp2_conn* conn = nullptr;
  if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                      &settings, &params, nullptr, state.get());
      rv != 0) {
    return core::Error(ngtcp2_strerror(rv)).context("start a QUIC client connection");
  }
  state->conn_ = conn;
  state->server_name_ = server_name;
  state->tls_policy_ = config.tls;
  state->tls_ = TRY(client_session(*config.tls, &state->ref_, state->server_name_));
  ngtcp2_conn_set_tls_native_handle(conn, state->tls_.get());
  TRY(state->init(conn));
  return state;
}

core::Status ConnectionState::init(ngtcp2_conn* conn) {
  // Left unset when off: ngtcp2 adds the timeout to the last packet's time, so UINT64_MAX would
  // wrap round into the past and spin the timer.
  if (keep_alive_.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn, as_ns(keep_alive_));
  return core::ok();
}

// ---------------------------------------------------------------------------------------------
// Packets in

void ConnectionState::start() { flush(); }

void ConnectionState::on_datagrams(std::vector<Datagram> datagrams) {
  if (phase_ == Phase::Closing) {
    // The peer has not seen our close yet: say it again.
    if (!close_packet_.empty() && !endpoint_->lose(loss_random_)) {
      ::sendto(endpoint_->fd(), close_packet_.data(), close_packet_.size(), MSG_DONTWAIT,
               &remote_addr_.sa, remote_.size());
    }
    return;
  }
  if (phase_ != Phase::Open) return;
  // One time for the whole read: the packets arrived together.
  const ngtcp2_tstamp ts = now_ts();
  // Whatever the input asks to send goes out in one flush at the end, not in flushes of its own.
  ++flush_deferral_;
  size_t data_packets = 0; // packets that brought stream data
  stream_bytes_in_ = 0;
  for (auto& datagram : datagrams) {
    ngtcp2_sockaddr_union from;
    std::memcpy(&from, datagram.from.data(), datagram.from.size());
    ngtcp2_path path{{&local_addr_.sa, ngtcp2_socklen(endpoint_->local().size())},
                     {&from.sa, ngtcp2_socklen(datagram.from.size())},
                     nullptr};
    ngtcp2_pkt_info info{};
    const size_t segment = datagram.segment ? datagram.segment : datagram.data.size();
    for (size_t off = 0; off < datagram.data.size(); off += segment) {
      const size_t n = std::min(segment, datagram.data.size() - off);
      const size_t stream_bytes = stream_bytes_in_;
      int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, datagram.data.data() + off, n, ts);
      data_packets += stream_bytes_in_ > stream_bytes;
      if (rv != 0) {
        --flush_deferral_;
        flush_due_ = false;
        fail(rv);
        return;
      }
    }
  }
  after_input();
  --flush_deferral_;
  flush_due_ = false;
  // ngtcp2 acknowledges at once every packet that does not follow the peer's last ack-eliciting
  // one, and an ACK sent alone by either side makes the other's next packet such a packet. In an
  // exchange of requests and their answers (a key and its echo), each side would then send an ACK
  // of its own just before the answer it is about to write: a second datagram and a second send
  // on the way of every answer, and the next ACK on the other side made immediate in turn. So a
  // lone small packet of stream data (a request), when nothing of ours waits to go, is not
  // acknowledged at once: the answer written within the transport's answer_wait carries the
  // ACK, and the timer sends it when none comes. Packets without stream data meanwhile (the
  // peer's own ACKs) keep it waiting. A second packet with stream data, several read at once, a
  // larger one, or any packet while such input came lately (a transfer) are acknowledged as
  // before, so that transfers keep their ACK clock and their credit.
  const auto wait = ngtcp2_duration(std::chrono::nanoseconds(transport_.answer_wait).count());
  if (data_packets > 1 || stream_bytes_in_ > kLoneRequest) last_transfer_ts_ = ts;
  const bool holding = ack_held_until_ != 0;
  if (wait > 0 && data_packets == (holding ? 0 : 1) && stream_bytes_in_ <= kLoneRequest &&
      ts - last_transfer_ts_ > kTransferLinger * wait && handshake_done_ &&
      blocked_packet_.empty() && !has_unsent()) {
    if (!holding) ack_held_until_ = ts + wait;
    arm_timer(ack_held_until_);
    return;
  }
  flush(ts);
}

bool ConnectionState::has_unsent() const {
  return std::any_of(senders_.begin(), senders_.end(),
                     [](const StreamState* s) { return s->has_unsent(); });
}

void ConnectionState::after_input() {
  pump_writers();
  auto serve = [this](std::deque<OpPtr<core::Result<Stream>>>& openers, bool uni) {
    while (!openers.empty()) {
      auto& op = openers.front();
      if (op->done()) {
        openers.pop_front();
        continue;
      }
      int64_t id = -1;
      int rv = uni ? ngtcp2_conn_open_uni_stream(conn_, &id, nullptr)
                   : ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
      if (rv != 0) {
        op->complete(core::Error(ngtcp2_strerror(rv)).context("open a QUIC stream"));
      } else {
        auto s = add_stream(id);
        // Nothing ever arrives on our own unidirectional stream: reads see an end.
        if (uni) s->peer_finished = true;
        op->complete(make_stream(std::move(s)));
      }
      openers.pop_front();
    }
  };
  serve(openers_, false);
  serve(uni_openers_, true);
}

// ---------------------------------------------------------------------------------------------
// Packets out

void ConnectionState::schedule_flush() {
  if (phase_ != Phase::Open) return;
  if (flush_deferral_ > 0) {
    flush_due_ = true;
    return;
  }
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

bool ConnectionState::send_packets(const uint8_t* data, size_t size, size_t segment,
                                   const ngtcp2_path& path) {
  auto blocked = [&](const uint8_t* rest, size_t left) {
    blocked_packet_.assign(rest, rest + left);
    blocked_segment_ = segment;
    std::memcpy(&blocked_to_, path.remote.addr, path.remote.addrlen);
    blocked_to_size_ = path.remote.addrlen;
    return false;
  };
  auto full = [] { return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS; };
  // The word that some peer's port took no packet (endpoint_state.cpp) fails the socket's next
  // send, whichever peer it goes to, without sending it: that send goes again.
  int refusals = 0;
  auto again = [&refusals] { return errno == EINTR || (errno == ECONNREFUSED && refusals++ < 4); };
  if (size > segment && endpoint_->segmentation() && !endpoint_->lossy()) {
    iovec iov{const_cast<uint8_t*>(data), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(path.remote.addr);
    msg.msg_namelen = path.remote.addrlen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto gso = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &gso, sizeof gso);
    for (;;) {
      if (::sendmsg(endpoint_->fd(), &msg, MSG_DONTWAIT) >= 0) return true;
      if (again()) continue;
      if (full()) return blocked(data, size);
      break;
    }
    // Refused (no segmentation offload on this path): one by one from now on.
    endpoint_->no_segmentation();
  }
  for (size_t off = 0; off < size; off += segment) {
    const size_t n = std::min(segment, size - off);
    if (endpoint_->lose(loss_random_)) continue;
    for (;;) {
      if (::sendto(endpoint_->fd(), data + off, n, MSG_DONTWAIT, path.remote.addr,
                   path.remote.addrlen) >= 0) {
        break;
      }
      if (again()) continue;
      if (full()) return blocked(data + off, size - off);
      // Any other failure is a lost datagram as far as QUIC is concerned.
      break;
    }
  }
  return true;
}

void ConnectionState::add_sender(StreamState& s) {
  if (s.in_send_list || !s.has_unsent()) return;
  s.in_send_list = true;
  senders_.push_back(&s);
}

StreamState* ConnectionState::next_sender(const std::vector<StreamState*>& skip) {
  StreamState* best = nullptr;
  for (size_t i = 0; i < senders_.size();) {
    StreamState* s = senders_[i];
    if (!s->has_unsent()) {
      s->in_send_list = false;
      senders_.erase(senders_.begin() + i);
      continue;
    }
    if ((!best || s->priority > best->priority) &&
        std::find(skip.begin(), skip.end(), s) == skip.end()) {
      best = s;
    }
    ++i;
  }
  return best;
}

template <class Work> void ConnectionState::then_flush(Work&& work) {
  ++flush_deferral_;
  work();
  if (--flush_deferral_ == 0 && flush_due_) {
    flush_due_ = false;
    flush();
  }
}

void ConnectionState::flush(ngtcp2_tstamp ts) {
  if (phase_ != Phase::Open) return;
  ack_held_until_ = 0;
  if (!blocked_packet_.empty()) {
    ngtcp2_path path{{}, {&blocked_to_.sa, blocked_to_size_}, nullptr};
    std::vector<uint8_t> packet = std::move(blocked_packet_);
    blocked_packet_.clear();
    if (!send_packets(packet.data(), packet.size(), blocked_segment_, path)) {
      arm_timer();
      return;
    }
  }
  if (ts == 0) ts = now_ts();
  const size_t largest = loopback_ ? kLoopbackDatagram : kMaxPacket;
  size_t payload = std::min(largest, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  size_t budget = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / payload);
  // Packets of one size go out together, at most kMaxSendTrain bytes in one send; a shorter one
  // ends the train, a longer one starts the next.
  const size_t train = std::clamp<size_t>(kMaxSendTrain / payload, 1, kMaxBatch);
  if (batch_.size() < train * payload) batch_.resize(train * payload);
  size_t batched = 0, segment = 0, packets = 0;
  bool train_ended = false;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  auto send_batch = [&] {
    const size_t bytes = batched;
    batched = packets = 0;
    train_ended = false;
    return bytes == 0 || send_packets(batch_.data(), bytes, segment, ps.path);
  };
  ngtcp2_pkt_info info{};
  std::vector<StreamState*> skip;

  size_t sent = 0;
  for (; sent < budget;) {
    if (batched > 0 && (train_ended || packets == train)) {
      if (!send_batch()) break;
    }
    uint8_t* out = batch_.data() + batched;
    StreamState* s = next_sender(skip);
    std::array<ngtcp2_vec, kMaxVectors> vectors;
    size_t count = 0;
    uint64_t total = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t id = -1;
    if (s) {
      id = s->id;
      // The unsent bytes [submitted, queued), straight from the blocks.
      uint64_t block_start = s->base;
      for (auto& block : s->blocks) {
        uint64_t block_end = block_start + block.size;
        if (block_end > s->submitted && count < kMaxVectors) {
          uint64_t from = std::max(block_start, s->submitted);
          vectors[count++] = {const_cast<uint8_t*>(block.data) + (from - block_start),
                              size_t(block_end - from)};
          total += block_end - from;
        }
        block_start = block_end;
      }
      if (s->finish_queued && s->submitted + total == s->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, out, payload, &accepted,
                                               flags, id, vectors.data(), count, ts);
    if (s && accepted >= 0) {
      s->submitted += uint64_t(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->submitted == s->queued) {
        s->finish_sent = true;
      }
      // Round robin among equals: the stream just served goes to the back.
      auto it = std::find(senders_.begin(), senders_.end(), s);
      if (it != senders_.end()) std::rotate(it, it + 1, senders_.end());
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED && !s->send_aborted) {
          // The peer asked us to stop sending (ngtcp2 has already reset the stream).
          s->aborted_by_peer = true;
          s->send_aborted = 0;
          drop_send_buffer(*s);
          pump_writers();
        }
        skip.push_back(s);
        continue;
      }
      fail(int(n));
      return;
    }
    if (n == 0) break;
    ++sent;
    if (batched > 0 && size_t(n) > segment) {
      // Longer than the train's packets: the train leaves first, this one starts the next. When
      // the socket is full this one is dropped, a loss that QUIC repairs like any other.
      if (!send_batch()) break;
      std::memmove(batch_.data(), out, size_t(n));
    }
    if (batched == 0) segment = size_t(n);
    train_ended = size_t(n) < segment;
    batched += size_t(n);
    ++packets;
  }
  const bool sent_out = send_batch();
  const bool sent_all = sent_out && sent == budget;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  // The send quantum is spent and packets may be waiting: carry on after whatever else is queued
  // on the strand (acknowledgements read meanwhile, other writers) rather than on a timer, which
  // costs a system call to set and a wake-up; ngtcp2 holds packets back itself while pacing
  // needs it.
  if (sent_all) schedule_flush();
  arm_timer();
}

void ConnectionState::arm_timer(ngtcp2_tstamp not_before) {
  ngtcp2_tstamp expiry = UINT64_MAX;
  if (phase_ == Phase::Open) {
    expiry = ngtcp2_conn_get_expiry(conn_);
    if (!blocked_packet_.empty()) expiry = std::min(expiry, now_ts() + NGTCP2_MILLISECONDS);
  } else if (phase_ != Phase::Gone) {
    expiry = close_deadline_;
  }
  if (expiry == UINT64_MAX) return;
  // No sooner than the floor: on a short path ngtcp2 asks for the ACK delay timer a few
  // microseconds ahead (an eighth of the round trip), and firing it would send an ACK alone per
  // packet received, one wake-up and one datagram each, where an answer written a moment later
  // carries it. The peer allows up to its max_ack_delay; loss timers are never finer than a
  // millisecond; pacing lets a packet go up to a millisecond early.
  expiry = std::max({expiry, now_ts() + kTimerFloor, not_before});
  if (timer_armed_ && timer_deadline_ <= expiry) return;
  timer_armed_ = true;
  timer_deadline_ = expiry;
  uint64_t generation = ++timer_generation_;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code) {
    if (generation != self->timer_generation_) return;
    self->timer_armed_ = false;
    ++self->timer_wakeups_;
    self->on_timer();
  });
}

void ConnectionState::on_timer() {
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    if (now_ts() >= close_deadline_) {
      finalize();
    } else {
      arm_timer();
    }
    return;
  }
  if (phase_ != Phase::Open) return;
  const ngtcp2_tstamp now = now_ts();
  if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
    fail(rv);
    return;
  }
  // A timer set before an ACK was held (pacing, the delayed-ACK floor) must not send it alone
  // while its answer may still come; whatever else is due goes with it at the end of the wait.
  if (ack_held_until_ > now) {
    arm_timer(ack_held_until_);
    return;
  }
  flush(now);
}

// ---------------------------------------------------------------------------------------------
// The end

void ConnectionState::fail(int liberr) {
  ngtcp2_connection_close_error ccerr;
  switch (liberr) {
  case NGTCP2_ERR_DRAINING: {
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    CloseInfo info{.origin = CloseInfo::Origin::Peer,
                   .application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION,
                   .code = ccerr.error_code,
                   .reason = std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen)};
    enter_closed(std::move(info), Phase::Draining, nullptr);
    return;
  }
  case NGTCP2_ERR_IDLE_CLOSE:
    enter_closed({.origin = CloseInfo::Origin::Idle, .reason = "no packet within the idle timeout"},
                 Phase::Gone, nullptr);
    return;
  case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
    enter_closed({.origin = CloseInfo::Origin::Idle, .reason = "the handshake timed out"},
                 Phase::Gone, nullptr);
    return;
  case NGTCP2_ERR_DROP_CONN:
    enter_closed({.reason = "the connection was dropped"}, Phase::Gone, nullptr);
    return;
  case NGTCP2_ERR_CRYPTO: {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    enter_closed({.code = ccerr.error_code,
                  .reason = tls_failure_reason(tls_.get(), alert),
                  .certificate_refused = certificate_refused(tls_.get())},
                 Phase::Closing, &ccerr);
    return;
  }
  default:
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    enter_closed({.code = ccerr.error_code,
                  .reason = failure_reason_.empty() ? ngtcp2_strerror(liberr) : failure_reason_},
                 Phase::Closing, &ccerr);
  }
}

void ConnectionState::close(const CloseInfo& info) {
  if (phase_ != Phase::Open) return;
  CloseInfo local = info;
  if (local.reason.size() > kMaxReason) local.reason.resize(kMaxReason);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, local.code, nullptr, 0);
  enter_closed(std::move(local), Phase::Closing, &ccerr);
}

void ConnectionState::endpoint_closed(const CloseInfo& info) {
  close(info);
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) finalize();
}

void ConnectionState::abandon(const CloseInfo& info) {
  if (phase_ == Phase::Open) enter_closed(info, Phase::Gone, nullptr);
}

void ConnectionState::loop_ended() {
  abandon({.reason = "the event loop ended"});
  finalize();
}

void ConnectionState::peer_gone() {
  if (!loopback_) return;
  abandon({.origin = CloseInfo::Origin::Gone,
           .reason = handshake_done_ ? "its port takes no more packets"
                                     : "nothing listens at its port"});
}

void ConnectionState::enter_closed(CloseInfo info, Phase phase,
                                   const ngtcp2_connection_close_error* given) {
  if (phase_ != Phase::Open) return;
  close_info_ = std::move(info);
  if (phase == Phase::Closing) {
    // The reason travels from the kept close info, whose text outlives this call.
    ngtcp2_connection_close_error ccerr = *given;
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      ccerr.reason = reinterpret_cast<uint8_t*>(close_info_->reason.data());
      ccerr.reasonlen = close_info_->reason.size();
    }
    std::array<uint8_t, kMaxPacket> buffer;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buffer.data(),
                                                        buffer.size(), &ccerr, now_ts());
    if (n > 0) {
      close_packet_.assign(buffer.data(), buffer.data() + n);
      send_packet(close_packet_.data(), close_packet_.size(), ps.path);
      blocked_packet_.clear();
    } else {
      phase = Phase::Gone;
    }
  }
  // A connection that never completed its handshake is said to be closed once and goes at once:
  // lingering would keep its TLS session and buffers for three probe timeouts, seconds before
  // any round trip was measured, and a crowd that starts handshakes it never finishes would
  // pile them up faster than any bound on handshakes in flight lets them go.
  if (!handshake_done_) phase = Phase::Gone;
  phase_ = phase;

  auto error = closed_error(*close_info_);
  for (auto& op : handshake_waiters_) op->complete(error);
  handshake_waiters_.clear();
  for (auto& op : acceptors_) op->complete(error);
  acceptors_.clear();
  for (auto& op : openers_) op->complete(error);
  openers_.clear();
  for (auto& op : uni_openers_) op->complete(error);
  uni_openers_.clear();
  for (auto& op : uni_acceptors_) op->complete(error);
  uni_acceptors_.clear();
  uni_incoming_.clear();
  for (auto& op : datagram_waiters_) op->complete(error);
  datagram_waiters_.clear();
  for (auto& w : writers_) {
    w.stream->writing = false;
    w.op->complete(error);
  }
  writers_.clear();
  for (auto& [id, s] : streams_) {
    complete_reader(*s);
    complete_acknowledged(*s);
  }
  incoming_.clear();
  for (auto& op : close_waiters_) op->complete(*close_info_);
  close_waiters_.clear();

  if (phase_ == Phase::Gone || endpoint_->closing()) {
    finalize();
  } else {
    // Long enough for the peer to see our close or finish its own (three probe timeouts).
    close_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
    arm_timer();
  }
}

void ConnectionState::finalize() {
  if (removed_) return;
  removed_ = true;
  phase_ = Phase::Gone;
  ++timer_generation_;
  timer_.cancel();
  senders_.clear();
  for (auto& [id, s] : streams_) s->in_send_list = false;
  streams_.clear();
  asio::post(endpoint_->strand(),
             [endpoint = endpoint_, self = shared_from_this()] { endpoint->remove(self); });
}

// ---------------------------------------------------------------------------------------------
// Application operations

void ConnectionState::wait_handshake(OpPtr<core::Status> op) {
  if (handshake_done_) return op->complete(core::ok());
  if (close_info_) return op->complete(closed_error(*close_info_));
  handshake_waiters_.push_back(std::move(op));
}

void ConnectionState::wait_closed(OpPtr<CloseInfo> op) {
  if (close_info_) return op->complete(*close_info_);
  close_waiters_.push_back(std::move(op));
}

void ConnectionState::open_stream(OpPtr<core::Result<Stream>> op) {
  if (close_info_) return op->complete(closed_error(*close_info_));
  openers_.push_back(std::move(op));
  after_input();
  schedule_flush();
}

void ConnectionState::accept_stream(OpPtr<core::Result<Stream>> op) {
  if (close_info_) return op->complete(closed_error(*close_info_));
  acceptors_.push_back(std::move(op));
  feed_acceptors();
}

void ConnectionState::open_uni_stream(OpPtr<core::Result<Stream>> op) {
  if (close_info_) return op->complete(closed_error(*close_info_));
  uni_openers_.push_back(std::move(op));
  after_input();
  schedule_flush();
}

void ConnectionState::accept_uni_stream(OpPtr<core::Result<Stream>> op) {
  if (close_info_) return op->complete(closed_error(*close_info_));
  uni_acceptors_.push_back(std::move(op));
  feed_acceptors();
}

void ConnectionState::feed_acceptors() {
  auto feed = [this](std::deque<OpPtr<core::Result<Stream>>>& acceptors,
                     std::deque<std::shared_ptr<StreamState>>& incoming) {
    while (!acceptors.empty() && !incoming.empty()) {
      if (!acceptors.front()->done()) {
        acceptors.front()->complete(make_stream(std::move(incoming.front())));
        incoming.pop_front();
      }
      acceptors.pop_front();
    }
  };
  feed(acceptors_, incoming_);
  feed(uni_acceptors_, uni_incoming_);
}

void ConnectionState::receive_datagram(OpPtr<core::Result<std::vector<uint8_t>>> op) {
  if (close_info_) return op->complete(closed_error(*close_info_));
  datagram_waiters_.push_back(std::move(op));
  feed_datagrams();
}

void ConnectionState::feed_datagrams() {
  while (!datagram_waiters_.empty() && !datagrams_.empty()) {
    if (!datagram_waiters_.front()->done()) {
      datagram_bytes_ -= datagrams_.front().size();
      datagram_waiters_.front()->complete(std::move(datagrams_.front()));
      datagrams_.pop_front();
    }
    datagram_waiters_.pop_front();
  }
}

std::shared_ptr<StreamState> ConnectionState::add_stream(int64_t id) {
  auto s = std::make_shared<StreamState>(id);
  streams_[id] = s;
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  return s;
}

Stream ConnectionState::make_stream(std::shared_ptr<StreamState> s) {
  return Stream(shared_from_this(), std::move(s));
}

void ConnectionState::credit(StreamState& s, uint64_t bytes) {
  s.consumed += bytes;
  if (phase_ != Phase::Open || bytes == 0) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, bytes);
  consumed_on_connection(bytes);
  // While an ACK waits for an answer, the credit goes with it (or with the timer's flush): a
  // flush now would send the ACK alone.
  if (ack_held_until_ == 0) schedule_flush();
}

void ConnectionState::consumed_on_connection(uint64_t bytes) {
  connection_consumed_ += bytes;
  grant_connection_credit();
}

// The peer may send up to what was consumed plus the window. QUIC cannot take back credit already
// granted, so a narrower window takes effect by granting nothing more until reads catch up.
void ConnectionState::grant_connection_credit() {
  const uint64_t limit = connection_consumed_ + connection_window_;
  if (limit <= connection_granted_) return;
  ngtcp2_conn_extend_max_offset(conn_, limit - connection_granted_);
  connection_granted_ = limit;
}

void ConnectionState::set_receive_window(uint64_t bytes) {
  connection_window_ = bytes;
  if (phase_ != Phase::Open || !conn_) return;
  grant_connection_credit();
  schedule_flush();
}

void ConnectionState::read(const std::shared_ptr<StreamState>& s, std::span<uint8_t> into,
                           OpPtr<core::Result<size_t>> op) {
  then_flush([&] {
    if (s->reader && !s->reader->done()) {
      return op->complete(core::make_error("a read is already pending on this stream"));
    }
    s->reader = std::move(op);
    s->read_into = into;
    complete_reader(*s);
  });
}

void ConnectionState::read_arrived(const std::shared_ptr<StreamState>& s,
                                   std::span<uint8_t> into, OpPtr<core::Result<size_t>> op) {
  then_flush([&] {
    if (s->reader && !s->reader->done()) {
      return op->complete(core::make_error("a read is already pending on this stream"));
    }
    op->complete(take_arrived(*s, into));
  });
}

size_t ConnectionState::take_arrived(StreamState& s, std::span<uint8_t> into) {
  size_t copied = 0;
  while (copied < into.size() && !s.received.empty()) {
    auto& chunk = s.received.front();
    size_t n = std::min(chunk.size() - s.front_read, into.size() - copied);
    std::memcpy(into.data() + copied, chunk.data() + s.front_read, n);
    copied += n;
    s.front_read += n;
    if (s.front_read == chunk.size()) {
      s.received.pop_front();
      s.front_read = 0;
    }
  }
  s.buffered -= copied;
  if (copied > 0) credit(s, copied);
  return copied;
}

void ConnectionState::complete_reader(StreamState& s) {
  if (!s.reader) return;
  if (s.reader->done()) {
    s.reader.reset();
    return;
  }
  auto answer = [&](core::Result<size_t> result) {
    s.reader->complete(std::move(result));
    s.reader.reset();
  };
  if (s.buffered > 0 && !s.read_into.empty()) return answer(take_arrived(s, s.read_into));
  if (s.read_into.empty() || (s.peer_finished && s.buffered == 0)) return answer(size_t(0));
  if (s.peer_reset) {
    return answer(core::Error::with_payload(
        StreamAborted{*s.peer_reset},
        fmt::format("the peer reset the stream (code {})", *s.peer_reset)));
  }
  if (s.read_stopped) return answer(core::make_error("reading this stream was stopped"));
  if (close_info_) return answer(closed_error(*close_info_));
}

std::optional<core::Error> ConnectionState::send_refusal(const StreamState& s) const {
  if (close_info_) return closed_error(*close_info_);
  if (s.send_aborted) {
    if (s.aborted_by_peer) {
      return core::Error::with_payload(StreamAborted{*s.send_aborted},
                                       "the peer stopped reading the stream");
    }
    return core::make_error("the stream was reset");
  }
  if (s.finish_queued) return core::make_error("the stream is already finished");
  if (s.closed) return core::make_error("the stream is closed");
  return std::nullopt;
}

void ConnectionState::write(const std::shared_ptr<StreamState>& s,
                            std::span<const uint8_t> data, OpPtr<core::Status> op) {
  then_flush([&] {
    if (auto refusal = send_refusal(*s)) return op->complete(std::move(*refusal));
    if (s->writing) return op->complete(core::make_error("a write is already pending on this stream"));
    if (data.empty()) return op->complete(core::ok());
    s->writing = true;
    writers_.push_back(Writer{s.get(), s, data, 0, std::move(op)});
    pump_writers();
  });
}

std::pair<uint64_t, uint64_t> ConnectionState::send_room(const StreamState& s) const {
  // Room in the connection's send window, and no more than the peer lets this stream send, so
  // that one stalled stream cannot fill the window for all the others.
  uint64_t window_room = transport_.send_window > unacked_ ? transport_.send_window - unacked_ : 0;
  uint64_t stream_limit = s.submitted + ngtcp2_conn_get_max_stream_data_left(conn_, s.id);
  uint64_t stream_room = stream_limit > s.queued ? stream_limit - s.queued : 0;
  return {window_room, stream_room};
}

void ConnectionState::write_now(const std::shared_ptr<StreamState>& s,
                                std::span<const uint8_t> data, std::shared_ptr<const void> owner,
                                OpPtr<core::Result<size_t>> op) {
  then_flush([&] {
    // A cancelled attempt takes nothing: its caller never learns of bytes it would have queued.
    if (op->done()) return;
    if (auto refusal = send_refusal(*s)) return op->complete(std::move(*refusal));
    if (s->writing) return op->complete(core::make_error("a write is already pending on this stream"));
    auto [window_room, stream_room] = send_room(*s);
    size_t n = size_t(std::min<uint64_t>({window_room, stream_room, data.size()}));
    if (n > 0) {
      append(*s, data.first(n), owner);
      schedule_flush();
    }
    op->complete(n);
  });
}

void ConnectionState::wait_writable(const std::shared_ptr<StreamState>& s,
                                    OpPtr<core::Status> op) {
  if (auto refusal = send_refusal(*s)) return op->complete(std::move(*refusal));
  writers_.push_back(Writer{s.get(), s, {}, 0, std::move(op), true});
  pump_writers();
}

void ConnectionState::pump_writers() {
  // Room in the send window goes to higher priorities first, else a low-priority stream with a
  // long write (a tunnel) would fill the window ahead of everything else; equals keep their turn.
  std::stable_sort(writers_.begin(), writers_.end(), [](const Writer& a, const Writer& b) {
    return a.stream->priority > b.stream->priority;
  });
  bool queued = false;
  for (auto it = writers_.begin(); it != writers_.end();) {
    Writer& w = *it;
    StreamState& s = *w.stream;
    std::optional<core::Error> refusal;
    if (!w.op->done()) refusal = send_refusal(s);
    if (w.op->done() || refusal) {
      if (!w.room_only) s.writing = false;
      if (refusal) w.op->complete(std::move(*refusal));
      it = writers_.erase(it);
      continue;
    }
    auto [window_room, stream_room] = send_room(s);
    if (w.room_only) {
      if (window_room > 0 && stream_room > 0) {
        w.op->complete(core::ok());
        it = writers_.erase(it);
        continue;
      }
      if (window_room == 0) break;
      ++it;
      continue;
    }
    size_t n = size_t(std::min<uint64_t>({window_room, stream_room, w.data.size() - w.done}));
    if (n > 0) {
      append(s, w.data.subspan(w.done, n));
      w.done += n;
      queued = true;
    }
    if (w.done == w.data.size()) {
      s.writing = false;
      w.op->complete(core::ok());
      it = writers_.erase(it);
      continue;
    }
    if (window_room == n) break; // the window is full: later writers wait too
    ++it;
  }
  if (queued) schedule_flush();
}

void ConnectionState::append(StreamState& s, std::span<const uint8_t> bytes,
                             const std::shared_ptr<const void>& owner) {
  unacked_ += bytes.size();
  s.queued += bytes.size();
  if (owner && bytes.size() >= kShareFrom) {
    s.blocks.push_back(SendBlock{.owner = owner, .data = bytes.data(), .size = bytes.size()});
    bytes = {};
  }
  while (!bytes.empty()) {
    if (s.blocks.empty() || !s.blocks.back().has_room()) {
      auto& block = s.blocks.emplace_back();
      if (!spare_buffers_.empty()) {
        block.buffer = std::move(spare_buffers_.back());
        spare_buffers_.pop_back();
      } else {
        block.buffer.reset(new uint8_t[SendBlock::kCapacity]);
      }
      block.data = block.buffer.get();
    }
    auto& block = s.blocks.back();
    size_t n = std::min(bytes.size(), SendBlock::kCapacity - block.size);
    std::memcpy(block.buffer.get() + block.size, bytes.data(), n);
    block.size += n;
    bytes = bytes.subspan(n);
  }
  add_sender(s);
}

void ConnectionState::recycle(SendBlock& block) {
  // A few buffers kept spare save an allocation (and the first touch of fresh pages) per block
  // of a steady stream, without holding the memory of a burst long after it.
  constexpr size_t kSpareBuffers = 8;
  if (block.buffer && spare_buffers_.size() < kSpareBuffers) {
    spare_buffers_.push_back(std::move(block.buffer));
  }
}

void ConnectionState::drop_send_buffer(StreamState& s) {
  // The bytes stay allocated until the stream closes (ngtcp2 may still point at them), but no
  // longer count against the send window.
  unacked_ -= s.queued - s.acked;
  s.acked = s.queued;
}

void ConnectionState::finish(const std::shared_ptr<StreamState>& s, OpPtr<core::Status> op) {
  then_flush([&] {
    if (s->finish_queued && !s->send_aborted && !close_info_) return op->complete(core::ok());
    if (auto refusal = send_refusal(*s)) return op->complete(std::move(*refusal));
    if (s->writing) return op->complete(core::make_error("a write is still pending on this stream"));
    s->finish_queued = true;
    add_sender(*s);
    schedule_flush();
    op->complete(core::ok());
  });
}

void ConnectionState::wait_acknowledged(const std::shared_ptr<StreamState>& s,
                                        OpPtr<core::Status> op) {
  s->ack_waiters.push_back(std::move(op));
  complete_acknowledged(*s);
}

void ConnectionState::complete_acknowledged(StreamState& s) {
  if (s.ack_waiters.empty()) return;
  std::optional<core::Status> answer;
  if (s.acked >= s.queued && !s.send_aborted) {
    answer = core::ok();
  } else if (close_info_) {
    answer = closed_error(*close_info_);
  } else if (s.send_aborted) {
    answer = core::make_error("the stream was reset before its bytes were acknowledged");
  } else if (s.closed) {
    answer = core::make_error("the stream closed before its bytes were acknowledged");
  }
  if (!answer) return;
  for (auto& op : s.ack_waiters) op->complete(*answer);
  s.ack_waiters.clear();
}

void ConnectionState::reset(StreamState& s, uint64_t code) {
  if (phase_ != Phase::Open || s.closed || s.send_aborted) return;
  if (s.finish_sent && s.acked == s.queued) return;
  ngtcp2_conn_shutdown_stream_write(conn_, s.id, code);
  s.send_aborted = code;
  drop_send_buffer(s);
  complete_acknowledged(s);
  pump_writers();
  schedule_flush();
}

void ConnectionState::stop(StreamState& s, uint64_t code) {
  if (phase_ != Phase::Open || s.closed) return;
  if (!s.peer_finished && !s.peer_reset && !s.read_stopped) {
    ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
    s.read_stopped = true;
  }
  // Bytes that will never be read still free their share of the connection's window.
  if (s.buffered > 0) {
    consumed_on_connection(s.buffered);
    s.consumed += s.buffered;
    s.buffered = 0;
    s.received.clear();
    s.front_read = 0;
  }
  complete_reader(s);
  schedule_flush();
}

void ConnectionState::set_priority(StreamState& s, int priority) { s.priority = priority; }

void ConnectionState::release(StreamState& s) {
  if (phase_ != Phase::Open || s.closed) return;
  if (!s.finish_queued) reset(s, 0);
  stop(s, 0);
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks

ngtcp2_conn* ConnectionState::from_ref(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionState*>(ref->user_data)->conn_;
}

void ConnectionState::on_rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, length);
}

int ConnectionState::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token,
                                          size_t length, void* user_data) {
  auto& c = self(user_data);
  if (length < kKeyLength || length > NGTCP2_MAX_CIDLEN) return NGTCP2_ERR_CALLBACK_FAILURE;
  std::memcpy(cid->data, &c.key_, kKeyLength);
  gnutls_rnd(GNUTLS_RND_NONCE, cid->data + kKeyLength, length - kKeyLength);
  cid->datalen = length;
  gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

int ConnectionState::on_handshake_completed(ngtcp2_conn*, void* user_data) {
  auto& c = self(user_data);
  if (!c.alpn_.empty() && !alpn_agreed(c.tls_.get(), c.alpn_)) {
    c.failure_reason_ = "the peer did not agree on the application protocol";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.peer_certificates_ = detail::peer_certificates(c.tls_.get());
  c.handshake_done_ = true;
  for (auto& op : c.handshake_waiters_) op->complete(core::ok());
  c.handshake_waiters_.clear();
  return 0;
}

int ConnectionState::on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t, uint64_t,
                                         const uint8_t* data, size_t size, void* user_data,
                                         void* stream) {
  auto& c = self(user_data);
  auto* s = static_cast<StreamState*>(stream);
  if (!s) return 0;
  if (s->read_stopped) {
    c.consumed_on_connection(size);
    s->consumed += size;
    return 0;
  }
  if (size > 0) {
    // Into the last chunk while it has room (it never moves: front_read stays valid), so that a
    // stream of full packets costs an allocation per many of them, not one each.
    auto* last = s->received.empty() ? nullptr : &s->received.back();
    if (last && last->capacity() - last->size() >= size) {
      last->insert(last->end(), data, data + size);
    } else {
      auto& chunk = s->received.emplace_back();
      chunk.reserve(std::max(size, kReceiveChunk));
      chunk.assign(data, data + size);
    }
    s->buffered += size;
    c.stream_bytes_in_ += size;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->peer_finished = true;
  c.complete_reader(*s);
  return 0;
}

int ConnectionState::on_acked_stream_data(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t size,
                                          void* user_data, void* stream) {
  auto& c = self(user_data);
  auto* s = static_cast<StreamState*>(stream);
  if (!s || s->send_aborted) return 0;
  uint64_t end = offset + size;
  if (end > s->acked) {
    c.unacked_ -= end - s->acked;
    s->acked = end;
    s->delivered.store(end, std::memory_order_relaxed);
  }
  while (!s->blocks.empty() && s->base + s->blocks.front().size <= s->acked &&
         s->base + s->blocks.front().size <= s->submitted) {
    s->base += s->blocks.front().size;
    c.recycle(s->blocks.front());
    s->blocks.pop_front();
  }
  c.complete_acknowledged(*s);
  return 0;
}

int ConnectionState::on_stream_open(ngtcp2_conn*, int64_t id, void* user_data) {
  auto& c = self(user_data);
  if (ngtcp2_is_bidi_stream(id)) {
    c.incoming_.push_back(c.add_stream(id));
  } else {
    auto s = c.add_stream(id);
    // The peer's unidirectional stream: this side never sends on it.
    s->finish_queued = s->finish_sent = true;
    c.uni_incoming_.push_back(std::move(s));
  }
  c.feed_acceptors();
  return 0;
}

int ConnectionState::on_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code,
                                     void* user_data, void* stream) {
  auto& c = self(user_data);
  auto* s = static_cast<StreamState*>(stream);
  if (!s) return 0;
  s->closed = true;
  if (!s->peer_finished && !s->peer_reset && !s->read_stopped) {
    s->peer_reset = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  }
  if (!s->send_aborted) c.drop_send_buffer(*s);
  s->blocks.clear();
  if (s->in_send_list) {
    c.senders_.erase(std::remove(c.senders_.begin(), c.senders_.end(), s), c.senders_.end());
    s->in_send_list = false;
  }
  c.complete_reader(*s);
  c.complete_acknowledged(*s);
  // The peer's stream ended: it may open another.
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    if (ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  c.streams_.erase(id);
  return 0;
}

int ConnectionState::on_stream_reset(ngtcp2_conn*, int64_t, uint64_t final_size, uint64_t code,
                                     void* user_data, void* stream) {
  auto& c = self(user_data);
  auto* s = static_cast<StreamState*>(stream);
  if (!s) return 0;
  s->peer_reset = code;
  // The peer counted every byte up to the final size against the connection's window; what the
  // application will now never read is credited back here.
  if (final_size > s->consumed) {
    c.consumed_on_connection(final_size - s->consumed);
    s->consumed = final_size;
  }
  s->received.clear();
  s->buffered = 0;
  s->front_read = 0;
  c.complete_reader(*s);
  return 0;
}

int ConnectionState::on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t size,
                                      void* user_data) {
  auto& c = self(user_data);
  // Datagrams are unreliable by nature: beyond the buffer they are dropped, not queued.
  if (c.datagram_bytes_ + size > c.transport_.datagram_buffer) return 0;
  c.datagrams_.emplace_back(data, data + size);
  c.datagram_bytes_ += size;
  c.feed_datagrams();
  return 0;
}

int ConnectionState::on_extend_max_local_streams(ngtcp2_conn*, uint64_t, void*) {
  // Waiting openers are served after the packet that raised the limit.
  return 0;
}

} // namespace quic::detail
