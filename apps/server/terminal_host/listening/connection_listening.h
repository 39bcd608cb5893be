#pragma once
// One connection's listening-port scans: at most one runs at a time for the connection (the
// requests that arrive meanwhile are remembered and answered together by the next scan, each
// with its own event) and at most two run at once on the whole host, since each walks all of
// /proc.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "apps/server/terminal_host/listening/listening.h"
#include "core/async/queue.h"

namespace terminal_host::listening {

// The `Listening` event's content: the request it answers and its rows.
struct ListeningAnswer {
  std::uint32_t request = 0;
  std::vector<ListeningPort> ports;
  bool operator==(const ListeningAnswer &) const = default;
};

class ConnectionListening {
public:
  struct Source {
    // The terminals' shells, copied out of the session manager when a scan starts.
    std::function<Shells()> shells;
    // Names the program of a process (the owner of a listening socket).
    ProgramName program_name;
    // Where the /proc walk runs: the blocking pool, never an event-loop thread.
    boost::asio::any_io_executor blocking;
  };

  // Scan tasks run on `executor` (the connection's).
  ConnectionListening(boost::asio::any_io_executor executor, Source source);

  // Starts a scan for `request`, or remembers it while one runs. Never fails: a scan that fails
  // answers with no rows.
  void start(std::uint32_t request);
  // The next answer, for the connection to send; the remembered requests start their scan here.
  // Waits while no scan has finished; none once the channel is closed.
  boost::asio::awaitable<std::optional<ListeningAnswer>> next();

private:
  void start_scan(std::vector<std::uint32_t> requests);

  boost::asio::any_io_executor executor_;
  Source source_;
  // Room for one answer: a connection has at most one scan in flight.
  std::pair<core::async::QueueSender<ListeningAnswer>, core::async::QueueReceiver<ListeningAnswer>>
      channel_ = core::async::make_bounded<ListeningAnswer>(1);
  // Requests that came while a scan ran; the next scan answers them all.
  std::vector<std::uint32_t> pending_;
  // The requests the running scan answers besides its own (the last of its batch).
  std::vector<std::uint32_t> batch_;
  // Answers of a finished batch not yet taken by `next`.
  std::deque<ListeningAnswer> ready_;
  bool running_ = false;
};

} // namespace terminal_host::listening
