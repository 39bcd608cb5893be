#pragma once
// The shared state of an endpoint: its socket, the routing of datagrams to connections, and the
// connections offered to the application but not yet accepted or refused. Strand only, except the
// socket descriptor and the test loss ratio, which connections read from their own strands.

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/quic/config.h"
#include "client/quic/connection_state.h"
#include "client/quic/op.h"

namespace quic {
class Incoming;
}

namespace quic::detail {

// What an Initial that came back with a Retry token of this endpoint proved: the client's first
// Destination Connection ID, and the token itself.
struct Retried {
  ngtcp2_cid original_dcid{};
  std::vector<uint8_t> token;
};

class EndpointState : public std::enable_shared_from_this<EndpointState> {
public:
  using udp = boost::asio::ip::udp;

  EndpointState(Strand strand, udp::socket socket, std::optional<ServerConfig> server);

  const Strand& strand() const { return strand_; }
  const udp::endpoint& local() const { return local_; }
  int fd() { return socket_.native_handle(); }
  // Whether a datagram should be dropped on its way out (test hook).
  bool lose(std::minstd_rand& random) const;
  bool lossy() const { return loss_.load(std::memory_order_relaxed) > 0; }
  // Whether the kernel takes a train of equal packets in one send (UDP_SEGMENT); turned off for
  // good on the first refusal.
  bool segmentation() const { return segmentation_.load(std::memory_order_relaxed); }
  void no_segmentation() { segmentation_.store(false, std::memory_order_relaxed); }
  // Sending trains in one call and receiving them whole, where the kernel offers both; off makes
  // one system call per datagram each way (test hook). Strand only.
  void set_offload(bool on);
  void set_loss(double ratio) { loss_.store(ratio, std::memory_order_relaxed); }
  unsigned next_seed() { return seed_.fetch_add(1, std::memory_order_relaxed); }
  // Once the endpoint closes, its connections need not linger to repeat their close.
  bool closing() const { return closing_.load(std::memory_order_relaxed); }

  void start();

  // Strand only.
  void accept(OpPtr<core::Result<Incoming>> op);
  void wait_idle(OpPtr<core::Status> op);
  void close(uint64_t code, const std::string& reason);
  // The loop is ending with no thread left to run it: lets go of the connections and the waits,
  // sending nothing.
  void loop_ended();
  void add(std::shared_ptr<ConnectionState> connection);
  void remove(const std::shared_ptr<ConnectionState>& connection);
  // An application decision about an offered connection.
  void admit(const std::string& original_dcid, std::shared_ptr<ConnectionState> connection);
  void refuse(const std::string& original_dcid);
  void forget(const std::string& original_dcid) { offered_.erase(original_dcid); }
  const std::optional<ServerConfig>& server_config() const { return server_; }

private:
  struct Offered {
    ngtcp2_pkt_hd header{};
    udp::endpoint remote;
    std::vector<Datagram> packets;
    std::shared_ptr<const Retried> retried;
  };

  boost::asio::awaitable<void> receive_loop();
  void route(Datagram datagram,
             std::vector<std::pair<std::shared_ptr<ConnectionState>, std::vector<Datagram>>>& out);
  void feed_acceptors();
  // Takes the errors the kernel queued for datagrams sent: a peer on this machine whose port
  // takes no packets any more is gone.
  void take_errors();
  void check_idle();
  // Whether a new connection without a Retry token may be offered now, or must prove its
  // address first (`ServerConfig::retry_above`).
  bool offer_unvalidated();
  void send_retry(const ngtcp2_pkt_hd& header, const udp::endpoint& to);
  void send_close(const ngtcp2_pkt_hd& header, const udp::endpoint& to, uint64_t error);

  Strand strand_;
  udp::socket socket_;
  udp::endpoint local_;
  std::optional<ServerConfig> server_;
  std::atomic<double> loss_{0};
  std::atomic<unsigned> seed_{1};
  std::atomic<bool> closing_{false};
  std::atomic<bool> segmentation_{true};
  bool receive_offload_ = false;

  // The key of this endpoint's Retry tokens: random, per process.
  std::array<uint8_t, 32> token_secret_{};
  // New connections without a token still allowed now, and when that was last reckoned.
  double unvalidated_allowance_ = 0;
  std::chrono::steady_clock::time_point allowance_at_;

  bool closed_ = false;
  std::unordered_map<CidKey, std::shared_ptr<ConnectionState>> by_key_;
  std::unordered_map<std::string, std::shared_ptr<ConnectionState>> by_original_dcid_;
  std::unordered_map<std::string, Offered> offered_;
  std::deque<std::string> offers_; // not yet handed to the application
  std::deque<OpPtr<core::Result<Incoming>>> acceptors_;
  std::vector<OpPtr<core::Status>> idle_waiters_;
};

} // namespace quic::detail
