#pragma once
// The state of one QUIC connection: the ngtcp2 connection, its TLS session, its streams and the
// operations waiting on them. Everything here runs on the connection's strand; the handles
// (`Connection`, `Stream`) only post work to it.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/quic/close_info.h"
#include "client/quic/config.h"
#include "client/quic/op.h"
#include "client/quic/tls_session.h"

namespace quic {
class Stream;
}

namespace quic::detail {

class EndpointState;
struct Retried;

template <> struct OpFailure<CloseInfo> {
  static CloseInfo make(std::string message) {
    return CloseInfo{.origin = CloseInfo::Origin::Local, .reason = std::move(message)};
  }
};

template <> struct OpFailure<std::optional<CloseInfo>> {
  static std::optional<CloseInfo> make(std::string) { return std::nullopt; }
};

// A count asked of a connection that could not answer: nothing counted.
template <> struct OpFailure<uint64_t> {
  static uint64_t make(std::string) { return 0; }
};

// Our connection ids: a fixed per-connection key that routes packets, then random bytes.
inline constexpr size_t kCidLength = 16;
inline constexpr size_t kKeyLength = 8;
using CidKey = uint64_t;

// What one receive brought from one sender: a datagram, or with receive offload a train of
// datagrams of `segment` bytes each (the last may be shorter) in one buffer.
struct Datagram {
  std::vector<uint8_t> data;
  boost::asio::ip::udp::endpoint from;
  size_t segment = 0; // 0: one datagram

  // The first datagram's length, the one whose header routes the train.
  size_t first_size() const { return segment && segment < data.size() ? segment : data.size(); }
};

ngtcp2_tstamp now_ts();

// The largest datagram this endpoint accepts from a peer across a network (announced to peers as
// max_udp_payload_size).
inline constexpr size_t kMaxDatagram = 2048;
// Between two ends on this machine there is no path MTU to find: the loopback device carries
// datagrams of 64 KiB whole, and fewer, larger packets cut every cost that counts packets
// (packet writing and protection, system calls, acknowledgements, wake-ups).
inline constexpr size_t kLoopbackDatagram = 16 * 1024;

// Stream data handed to ngtcp2 must stay where it is until acknowledged. Small writes are copied
// into buffers of the connection's own that are only appended to and taken back whole; a larger
// write of bytes that never change (a frame encoded once and queued on many connections) is kept
// by reference to its owner instead of copied.
struct SendBlock {
  static constexpr size_t kCapacity = 16 * 1024;
  // A copy buffer of kCapacity bytes, or none when `owner` keeps the bytes alive.
  std::unique_ptr<uint8_t[]> buffer;
  std::shared_ptr<const void> owner;
  const uint8_t* data = nullptr;
  size_t size = 0;

  bool has_room() const { return buffer && size < kCapacity; }
};

// Shared writes from this size on are kept by reference; smaller ones are copied, so that a train
// of small frames still fills packets from a few blocks.
inline constexpr size_t kShareFrom = 2048;

struct StreamState {
  explicit StreamState(int64_t stream_id) : id(stream_id) {}

  int64_t id;
  int priority = 0;

  // Receiving: in-order bytes not yet read, and whether the peer finished or reset.
  std::deque<std::vector<uint8_t>> received;
  size_t front_read = 0;     // bytes of received.front() already read
  uint64_t buffered = 0;     // bytes received and not yet read
  uint64_t consumed = 0;     // bytes read (credited back to the peer)
  bool peer_finished = false;
  std::optional<uint64_t> peer_reset;
  bool read_stopped = false; // we stopped reading
  OpPtr<core::Result<size_t>> reader;
  std::span<uint8_t> read_into;

  // Sending: bytes [base, base + queued_in_blocks) sit in blocks; [acked, submitted) are in flight.
  std::deque<SendBlock> blocks;
  uint64_t base = 0;
  uint64_t queued = 0;
  uint64_t submitted = 0;
  uint64_t acked = 0;
  // `acked`, for a reader off the connection's strand.
  std::atomic<uint64_t> delivered{0};
  bool finish_queued = false;
  bool finish_sent = false;
  std::optional<uint64_t> send_aborted; // reset by us, or stopped by the peer
  bool aborted_by_peer = false;
  bool writing = false;
  bool in_send_list = false;

  bool closed = false;
  // Waiting until every queued byte is acknowledged.
  std::vector<OpPtr<core::Status>> ack_waiters;

  bool has_unsent() const {
    return !send_aborted && (submitted < queued || (finish_queued && !finish_sent));
  }
};

class ConnectionState : public std::enable_shared_from_this<ConnectionState> {
public:
  using udp = boost::asio::ip::udp;

  static core::Result<std::shared_ptr<ConnectionState>>
  server(std::shared_ptr<EndpointState> endpoint, const ServerConfig& config,
         const ngtcp2_pkt_hd& initial, udp::endpoint remote, const Retried* retried = nullptr);
  static core::Result<std::shared_ptr<ConnectionState>>
  client(std::shared_ptr<EndpointState> endpoint, const ClientConfig& config, udp::endpoint remote,
         const std::string& server_name);

  ConnectionState(std::shared_ptr<EndpointState> endpoint, Strand strand, udp::endpoint remote,
                  const TransportConfig& transport);
  ~ConnectionState();

  const Strand& strand() const { return strand_; }
  CidKey key() const { return key_; }
  const std::string& original_dcid() const { return original_dcid_; }
  const udp::endpoint& remote() const { return remote_; }
  // Set once the handshake completed, before its waiters resume.
  const std::vector<std::vector<uint8_t>>& peer_certificates() const { return peer_certificates_; }
  // Strand only: how the connection closed, once it has.
  const std::optional<CloseInfo>& close_info() const { return close_info_; }
  // Strand only: how many times the connection's timer has fired.
  uint64_t timer_wakeups() const { return timer_wakeups_; }
  // The quiet after which the connection sends a PING (zero: never), chosen by where the peer is.
  std::chrono::milliseconds keep_alive() const { return keep_alive_; }

  // Strand only.
  void on_datagrams(std::vector<Datagram> datagrams);
  void start();
  // Closes with an application code and reason.
  void close(const CloseInfo& info);
  // The endpoint closes: close with its code, without lingering afterwards.
  void endpoint_closed(const CloseInfo& info);
  // Drops a connection that never got going, sending nothing.
  void abandon(const CloseInfo& info);
  // The loop is ending with no thread left to run it: ends what waits on the connection and lets
  // go of its streams at once, sending nothing, lingering or not.
  void loop_ended();
  // The peer's port took no packet we sent: a peer on this machine is gone (its program ended),
  // or, before the handshake completed, nothing listens there yet (a host starting, or
  // restarting on its port). Either way the connection ends at once, sending nothing; a client
  // that connects tries again with a connection of its own (`shared_client::shake_hands`), so
  // that the host is reached as soon as it listens. Across a network the word is not trusted (it
  // is easily forged, and routes come back): the idle timeout ends such a connection.
  void peer_gone();

  void wait_handshake(OpPtr<core::Status> op);
  void wait_closed(OpPtr<CloseInfo> op);
  void open_stream(OpPtr<core::Result<Stream>> op);
  void accept_stream(OpPtr<core::Result<Stream>> op);
  void open_uni_stream(OpPtr<core::Result<Stream>> op);
  void accept_uni_stream(OpPtr<core::Result<Stream>> op);
  void receive_datagram(OpPtr<core::Result<std::vector<uint8_t>>> op);

  void read(const std::shared_ptr<StreamState>& s, std::span<uint8_t> into,
            OpPtr<core::Result<size_t>> op);
  void read_arrived(const std::shared_ptr<StreamState>& s, std::span<uint8_t> into,
                    OpPtr<core::Result<size_t>> op);
  void write(const std::shared_ptr<StreamState>& s, std::span<const uint8_t> data,
             OpPtr<core::Status> op);
  // `owner`, when given, keeps `data` alive and unchanged: the stream may hold it by reference
  // until the bytes are acknowledged rather than copy them.
  void write_now(const std::shared_ptr<StreamState>& s, std::span<const uint8_t> data,
                 std::shared_ptr<const void> owner, OpPtr<core::Result<size_t>> op);
  void wait_writable(const std::shared_ptr<StreamState>& s, OpPtr<core::Status> op);
  void finish(const std::shared_ptr<StreamState>& s, OpPtr<core::Status> op);
  void wait_acknowledged(const std::shared_ptr<StreamState>& s, OpPtr<core::Status> op);
  void reset(StreamState& s, uint64_t code);
  void stop(StreamState& s, uint64_t code);
  void set_priority(StreamState& s, int priority);
  // The connection-level receive window: the peer may send this many bytes beyond what the
  // application has read.
  void set_receive_window(uint64_t bytes);
  // The application dropped its handle: abandon what it left unfinished.
  void release(StreamState& s);

private:
  enum class Phase { Open, Closing, Draining, Gone };

  struct Writer {
    StreamState* stream;
    std::shared_ptr<StreamState> keep;
    std::span<const uint8_t> data;
    size_t done = 0;
    OpPtr<core::Status> op;
    // Waits only for room (wait_writable): appends nothing.
    bool room_only = false;
  };

  core::Status init(ngtcp2_conn* conn);
  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const;

  // Packets out. `ts` is the time of the packets just read, so that acknowledging them waits
  // for the ACK delay (an answer written meanwhile carries it); zero means now.
  void flush(ngtcp2_tstamp ts = 0);
  // A flush soon: at the end of the running `then_flush` or input, else posted to the strand.
  void schedule_flush();
  // Runs an application operation; what it leaves to send goes out before it returns.
  template <class Work> void then_flush(Work&& work);
  bool send_packet(const uint8_t* data, size_t size, const ngtcp2_path& path) {
    return send_packets(data, size, size, path);
  }
  // Sends `size` bytes of packets of `segment` bytes each (the last may be shorter) to the
  // path's peer: one system call for all of them where the kernel segments UDP itself. False when
  // the socket is full: what is left waits in blocked_packet_ for the next flush.
  bool send_packets(const uint8_t* data, size_t size, size_t segment, const ngtcp2_path& path);
  StreamState* next_sender(const std::vector<StreamState*>& skip);
  void add_sender(StreamState& s);
  // Sets the timer for ngtcp2's next expiry, and no sooner than `not_before`.
  void arm_timer(ngtcp2_tstamp not_before = 0);
  bool has_unsent() const;
  void on_timer();

  // Errors and the end.
  void fail(int liberr);
  void enter_closed(CloseInfo info, Phase phase, const ngtcp2_connection_close_error* ccerr);
  void finalize();

  // Waiters.
  void after_input();
  void pump_writers();
  // Bytes the stream may queue now: room in the connection's window and in the stream's limit.
  std::pair<uint64_t, uint64_t> send_room(const StreamState& s) const;
  void feed_acceptors();
  void feed_datagrams();
  void complete_reader(StreamState& s);
  // Moves up to `into.size()` arrived bytes of `s` into `into`, crediting the peer; their count.
  size_t take_arrived(StreamState& s, std::span<uint8_t> into);
  void complete_acknowledged(StreamState& s);
  void credit(StreamState& s, uint64_t bytes);
  void consumed_on_connection(uint64_t bytes);
  void grant_connection_credit();
  std::optional<core::Error> send_refusal(const StreamState& s) const;
  // Queues the bytes on the stream: copied, or kept by reference to `owner` when there is one
  // and the write is large enough.
  void append(StreamState& s, std::span<const uint8_t> bytes,
              const std::shared_ptr<const void>& owner = nullptr);
  // Copy buffers of acknowledged blocks, kept for the next writes (at most kSpareBuffers).
  void recycle(SendBlock& block);
  std::shared_ptr<StreamState> add_stream(int64_t id);
  Stream make_stream(std::shared_ptr<StreamState> s);
  void drop_send_buffer(StreamState& s);

  // ngtcp2 callbacks.
  static ConnectionState& self(void* user_data) { return *static_cast<ConnectionState*>(user_data); }
  static int on_handshake_completed(ngtcp2_conn*, void* user_data);
  static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset,
                                 const uint8_t* data, size_t size, void* user_data, void* stream);
  static int on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t size,
                                  void* user_data, void* stream);
  static int on_stream_open(ngtcp2_conn*, int64_t id, void* user_data);
  static int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code,
                             void* user_data, void* stream);
  static int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t code,
                             void* user_data, void* stream);
  static int on_extend_max_local_streams(ngtcp2_conn*, uint64_t max, void* user_data);
  static int on_recv_datagram(ngtcp2_conn*, uint32_t flags, const uint8_t* data, size_t size,
                              void* user_data);
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length,
                                  void* user_data);
  static void on_rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*);
  static ngtcp2_conn* from_ref(ngtcp2_crypto_conn_ref* ref);
  static ngtcp2_callbacks callbacks(bool server);

  std::shared_ptr<EndpointState> endpoint_;
  Strand strand_;
  boost::asio::steady_timer timer_;
  udp::endpoint remote_;
  TransportConfig transport_;
  bool is_server_ = false;
  // Both ends on this machine: packets of kLoopbackDatagram.
  bool loopback_ = false;
  std::chrono::milliseconds keep_alive_;
  std::string alpn_;
  // The name a client checks the host's certificate against. GnuTLS keeps a pointer to it, not a
  // copy, so it lives here as long as the session.
  std::string server_name_;

  ngtcp2_conn* conn_ = nullptr;
  // The credentials the session checks and presents with: GnuTLS keeps a pointer to them, not a
  // copy, so the connection holds them as long as its session, however soon the configuration
  // it was made with goes. Declared before the session, so it is let go after it.
  std::shared_ptr<const TlsPolicy> tls_policy_;
  TlsSession tls_;
  ngtcp2_crypto_conn_ref ref_{};
  CidKey key_ = 0;
  std::string original_dcid_;
  ngtcp2_sockaddr_union local_addr_{};
  ngtcp2_sockaddr_union remote_addr_{};

  Phase phase_ = Phase::Open;
  bool handshake_done_ = false;
  bool removed_ = false;
  std::optional<CloseInfo> close_info_;
  std::string failure_reason_; // set by a callback that refuses, read when the call fails
  std::vector<uint8_t> close_packet_;
  ngtcp2_tstamp close_deadline_ = 0;

  std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::vector<StreamState*> senders_; // streams with bytes or a finish to send
  uint64_t unacked_ = 0;              // stream bytes written and not acknowledged
  // Connection-level flow control: bytes the application read (or that will never be read), the
  // window, and the offset granted to the peer so far.
  uint64_t connection_consumed_ = 0;
  uint64_t connection_window_ = 0;
  uint64_t connection_granted_ = 0;
  std::deque<Writer> writers_;        // waiting for room in the send window
  std::deque<std::shared_ptr<StreamState>> incoming_;
  std::deque<OpPtr<core::Result<Stream>>> acceptors_;
  std::deque<OpPtr<core::Result<Stream>>> openers_;
  // Unidirectional streams: the peer's not yet accepted, and the application's waits.
  std::deque<std::shared_ptr<StreamState>> uni_incoming_;
  std::deque<OpPtr<core::Result<Stream>>> uni_acceptors_;
  std::deque<OpPtr<core::Result<Stream>>> uni_openers_;
  // Received datagrams not yet taken, their total size, and the waits for them.
  std::deque<std::vector<uint8_t>> datagrams_;
  uint64_t datagram_bytes_ = 0;
  std::deque<OpPtr<core::Result<std::vector<uint8_t>>>> datagram_waiters_;
  std::vector<OpPtr<core::Status>> handshake_waiters_;
  std::vector<OpPtr<CloseInfo>> close_waiters_;
  std::vector<std::vector<uint8_t>> peer_certificates_;

  bool flush_posted_ = false;
  int flush_deferral_ = 0;   // running work that flushes once it is done
  bool flush_due_ = false;   // that work asked for a flush
  size_t stream_bytes_in_ = 0;       // stream data the input being read brought
  ngtcp2_tstamp ack_held_until_ = 0; // an ACK waits for an answer to carry it (see on_datagrams)
  ngtcp2_tstamp last_transfer_ts_ = 0; // the last input of a transfer (see on_datagrams)
  bool timer_armed_ = false;
  uint64_t timer_generation_ = 0;
  ngtcp2_tstamp timer_deadline_ = 0;
  uint64_t timer_wakeups_ = 0;
  std::vector<uint8_t> blocked_packet_; // datagrams the socket could not take yet
  size_t blocked_segment_ = 0;          // their size (the last may be shorter)
  std::vector<uint8_t> batch_;          // packets written by one flush, sent together
  std::vector<std::unique_ptr<uint8_t[]>> spare_buffers_;
  ngtcp2_sockaddr_union blocked_to_{};
  ngtcp2_socklen blocked_to_size_ = 0;
  std::minstd_rand loss_random_;
};

} // namespace quic::detail
