#include "apps/server/terminal_host/listening/connection_listening.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/host/blocking_call.h"

namespace terminal_host::listening {
namespace {

namespace asio = boost::asio;

// The host-wide scan permits: a queue with room for two tokens. Holding a token in the queue is
// holding a permit; taking one out releases it.
struct Permits {
  static constexpr std::size_t kScans = 2;
  std::pair<core::async::QueueSender<char>, core::async::QueueReceiver<char>> queue =
      core::async::make_bounded<char>(kScans);
};

Permits &permits() {
  static Permits instance;
  return instance;
}

struct PermitRelease {
  ~PermitRelease() { permits().queue.second.try_recv(); }
};

asio::awaitable<void> run_scan(core::async::QueueSender<ListeningAnswer> sender,
                               std::uint32_t request, Shells shells, ProgramName program_name,
                               asio::any_io_executor blocking) {
  if (!co_await permits().queue.first.send('s')) co_return;
  PermitRelease release;
  auto ports = co_await core::host::blocking_call(
      blocking, [&shells, &program_name] { return scan(shells, program_name); });
  // The permit is held until the answer is queued; a closed connection drops it. (The answer is
  // built before the co_await: GCC 12 mishandles temporaries inside co_await expressions.)
  ListeningAnswer answer;
  answer.request = request;
  if (ports) answer.ports = std::move(*ports);
  co_await sender.send(std::move(answer));
}

} // namespace

ConnectionListening::ConnectionListening(asio::any_io_executor executor, Source source)
    : executor_(std::move(executor)), source_(std::move(source)) {}

void ConnectionListening::start(std::uint32_t request) {
  if (running_) {
    pending_.push_back(request);
    return;
  }
  start_scan({request});
}

void ConnectionListening::start_scan(std::vector<std::uint32_t> requests) {
  running_ = true;
  const std::uint32_t last = requests.back();
  requests.pop_back();
  batch_ = std::move(requests);
  Shells shells = source_.shells ? source_.shells() : Shells{};
  asio::co_spawn(
      executor_,
      run_scan(channel_.first, last, std::move(shells), source_.program_name, source_.blocking),
      asio::detached);
}

asio::awaitable<std::optional<ListeningAnswer>> ConnectionListening::next() {
  if (ready_.empty()) {
    auto answer = co_await channel_.second.recv();
    if (!answer) co_return std::nullopt;
    running_ = false;
    // A request a newer one joined while a scan ran is answered with the newer result.
    for (const std::uint32_t request : std::exchange(batch_, {})) {
      ready_.push_back(ListeningAnswer{request, answer->ports});
    }
    ready_.push_back(std::move(*answer));
    if (!pending_.empty()) start_scan(std::exchange(pending_, {}));
  }
  ListeningAnswer first = std::move(ready_.front());
  ready_.pop_front();
  co_return first;
}

} // namespace terminal_host::listening
