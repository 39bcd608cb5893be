#pragma once
// The live state of Kamal servers: one sampler per distinct server for the whole host, however
// many windows watch it. A sampler runs the sampling script over ssh every period (a full sample
// every fifth, or when a watcher joins), publishes each sample to its watchers untouched, backs
// off while the server fails, and ends once nobody has watched it for a while.
//
//   auto watch = pollers->watch(server, settings, executor);
//   while (co_await watch.samples.changed()) show(watch.samples.get());

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/server/terminal_host/kamal/settings.h"
#include "core/async/watch.h"
#include "core/kamal/records.h"

namespace terminal_host::kamal {

// The script a server's sh runs for one sample, and the one that follows container logs.
std::string_view sample_script();
std::string_view log_script();

namespace poller {

inline constexpr std::size_t kMaxPollers = 64;
inline constexpr std::size_t kOutputLimit = 256 * 1024;
inline constexpr std::string_view kTooManyServers =
    "Too many servers are watched on this host. Close another Kamal block.";

// One sample, shared by every watcher once published.
struct Sample {
  // The script's output (lossy UTF-8); empty when the sample failed.
  std::string output;
  std::optional<std::string> error;
  // Which keys this host offers, on a refusal of public-key authentication only.
  std::optional<core::kamal::KamalKeys> keys;
  // Milliseconds since the Unix epoch when the sample ended.
  std::uint64_t at = 0;
};
using SampleRef = std::shared_ptr<const Sample>;

// "user@host", or the host alone.
std::string server_label(const core::kamal::KamalServer &server);
// The remote command of one sample.
std::string sample_command(bool full, std::chrono::milliseconds window);

// One watcher of a server: its samples (none until the first) and its share of the watch.
struct Watch {
  core::async::WatchReceiver<SampleRef> samples;
  std::shared_ptr<void> lease;
};

class Poller;

// The samplers of a host, by server (all five fields compared).
class Pollers : public std::enable_shared_from_this<Pollers> {
public:
  explicit Pollers(std::size_t limit = kMaxPollers) : limit_(limit) {}
  // The one table of the whole host.
  static const std::shared_ptr<Pollers> &host();

  // Joins the server's sampler (asking it for a full sample) or starts one on `executor`; when
  // the table is full, a watch whose one sample says so.
  Watch watch(const core::kamal::KamalServer &server, const Settings &settings,
              const boost::asio::any_io_executor &executor);
  std::size_t size() const;

private:
  friend class Poller;
  friend boost::asio::awaitable<void> run(std::shared_ptr<Pollers>, core::kamal::KamalServer,
                                          std::shared_ptr<Poller>, Settings);
  // Removes the server's entry when it is this very sampler's; with `only_idle`, only while it
  // has no watcher. Whether it was removed.
  bool remove(const core::kamal::KamalServer &server, const Poller *poller, bool only_idle);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::vector<std::pair<core::kamal::KamalServer, std::shared_ptr<Poller>>> entries_;
};

// The sampler of one server until it ends by itself.
boost::asio::awaitable<void> run(std::shared_ptr<Pollers> pollers, core::kamal::KamalServer server,
                                 std::shared_ptr<Poller> poller, Settings settings);

// One sample: the script over ssh under the time limit, worded as a failure when it fails.
boost::asio::awaitable<Sample> run_probe(const core::kamal::KamalServer &server, bool full,
                                         const Settings &settings);

} // namespace poller
} // namespace terminal_host::kamal
