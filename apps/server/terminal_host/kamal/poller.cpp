/*
 * Samples each watched server from one coroutine that runs a script over ssh in a loop and hands
 * the results to its watchers. Pollers::watch joins an existing entry or adds one and spawns
 * run(), which probes, publishes and sleeps until the next tick. A Poller is the state the two
 * sides share: watchers raise its full flag and hold counted leases, and the loop reads both.
 * Joining and idle removal happen under the table's mutex, so nobody can join a sampler that has
 * just decided to end.
 */
#include "apps/server/terminal_host/kamal/poller.h"

#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "apps/server/terminal_host/kamal/ssh.h"
#include "core/text/fit_text.h"
#include "kamal_scripts.h"

namespace terminal_host::kamal {

std::string_view sample_script() { return kSampleScript; }
std::string_view log_script() { return kLogScript; }

namespace poller {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using core::kamal::KamalServer;

// A time before 1970 gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string ended_with(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

bool refused_keys(const std::optional<std::string> &error) {
  return error && error->find("Permission denied") != std::string::npos &&
         error->find("publickey") != std::string::npos;
}

asio::awaitable<void> sleep_until(asio::steady_timer &timer, Clock::time_point when) {
  timer.expires_at(when);
  // as_tuple hands back the error code as a value, so a cancelled wait returns here instead of
  // throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

} // namespace

// The sampler's state shared with its watchers: the latest sample, the ask for a full one, and
// how many watch it.
class Poller {
public:
  Poller() : Poller(core::async::make_watch<SampleRef>(nullptr)) {}

  Watch subscribe() {
    watchers_->fetch_add(1);
    auto count = watchers_;
    // The deleter owns the counter through its copied shared_ptr, so a lease that outlives the
    // Poller still has something to decrement.
    std::shared_ptr<void> lease(static_cast<void *>(count.get()),
                                [count](void *) { count->fetch_sub(1); });
    return Watch{sender_.subscribe(), std::move(lease)};
  }
  bool watched() const { return watchers_->load() > 0; }
  void ask_full() { full_.store(true); }
  // Reading and clearing are one atomic step, so an ask arriving in between can't be lost.
  bool take_full() { return full_.exchange(false); }
  bool full_asked() const { return full_.load(); }
  void publish(Sample sample) { sender_.send(std::make_shared<const Sample>(std::move(sample))); }

private:
  explicit Poller(std::pair<core::async::WatchSender<SampleRef>, core::async::WatchReceiver<SampleRef>> ends)
      : sender_(std::move(ends.first)) {}

  core::async::WatchSender<SampleRef> sender_;
  std::atomic<bool> full_{false};
  std::shared_ptr<std::atomic<std::size_t>> watchers_ = std::make_shared<std::atomic<std::size_t>>(0);
};

std::string server_label(const KamalServer &server) {
  return server.user.empty() ? server.host : server.user + "@" + server.host;
}

// A 3000 ms window gives "sh -s -- quick 3s". With -s the shell reads the script from standard
// input, which run_probe fills, and the last two words become its parameters.
std::string sample_command(bool full, std::chrono::milliseconds window) {
  return fmt::format("sh -s -- {} {}s", full ? "full" : "quick",
                     std::chrono::duration_cast<std::chrono::seconds>(window).count());
}

const std::shared_ptr<Pollers> &Pollers::host() {
  static const auto pollers = std::make_shared<Pollers>();
  return pollers;
}

std::size_t Pollers::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Settings and executor matter only for the watcher that starts the sampler; later ones join it as
// it runs.
Watch Pollers::watch(const KamalServer &server, const Settings &settings,
                     const asio::any_io_executor &executor) {
  std::lock_guard lock(mutex_);
  for (auto &[watched, poller] : entries_) {
    if (watched == server) {
      poller->ask_full();
      return poller->subscribe();
    }
  }
  if (entries_.size() >= limit_) {
    Sample refused;
    refused.error = std::string(kTooManyServers);
    refused.at = epoch_ms();
    auto [sender, receiver] =
        core::async::make_watch<SampleRef>(std::make_shared<const Sample>(std::move(refused)));
    return Watch{std::move(receiver), nullptr};
  }
  auto poller = std::make_shared<Poller>();
  entries_.emplace_back(server, poller);
  // Subscribing before the spawn lets the loop's first pass see a watcher and probe at once rather
  // than take the idle branch.
  Watch watch = poller->subscribe();
  asio::co_spawn(executor, run(shared_from_this(), server, poller, settings), asio::detached);
  return watch;
}

bool Pollers::remove(const KamalServer &server, const Poller *poller, bool only_idle) {
  std::lock_guard lock(mutex_);
  const auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const auto &e) {
    return e.second.get() == poller && e.first == server;
  });
  if (entry == entries_.end() || (only_idle && poller->watched())) return false;
  entries_.erase(entry);
  return true;
}

asio::awaitable<Sample> run_probe(const KamalServer &server, bool full, const Settings &settings) {
  auto command = ssh::command(settings.programs, server, sample_command(full, settings.timing.period));
  command.input = std::string(sample_script());
  // ssh may exit before it has read the whole script, as when a login is refused; its status and
  // error text are then what count.
  command.input_may_fail = true;
  command.output_limit = kOutputLimit;
  command.error_limit = ssh::kErrorsKept;
  command.time_limit = settings.timing.probe_limit;
  auto done = co_await process::run(std::move(command));
  Sample sample;
  const std::string label = ssh::label(server_label(server));
  if (!done.ok()) {
    const auto *failure = done.error().find<process::Failure>();
    const auto stage = failure ? failure->stage : process::Stage::wait;
    if (stage == process::Stage::time_limit) {
      // Adding 999 ms rounds up to whole seconds: 15000 ms gives 15, and 200 ms gives 1 rather
      // than 0.
      const auto limit = std::chrono::duration_cast<std::chrono::seconds>(
          settings.timing.probe_limit + std::chrono::milliseconds(999));
      sample.error = fmt::format("{} did not answer within {} seconds.", label, limit.count());
    } else if (stage == process::Stage::start) {
      sample.error = fmt::format("Could not start ssh: {}", done.error().message());
    } else {
      sample.error = fmt::format("ssh did not finish: {}", done.error().message());
    }
  } else {
    const int status = done->wait_status;
    // 255 is ssh's own failure (no connection, login refused), whatever it printed.
    const bool own_failure = WIFEXITED(status) && WEXITSTATUS(status) == 255;
    // A script that failed partway still yields a sample if it printed something; a failure
    // without output becomes an error.
    if (!own_failure && (done->succeeded() || !done->output.empty())) {
      sample.output = core::lossy_utf8(done->output);
    } else {
      sample.error = fmt::format("Could not reach {}: {}", label,
                                 ssh::reason(done->errors).value_or("ssh ended with " + ended_with(status)));
    }
  }
  sample.at = epoch_ms();
  co_return sample;
}

asio::awaitable<void> run(std::shared_ptr<Pollers> pollers, KamalServer server,
                          std::shared_ptr<Poller> poller, Settings settings) {
  // However the sampler ends, its table entry goes with it (never a successor's).
  struct Registered {
    std::shared_ptr<Pollers> pollers;
    const KamalServer &server;
    const Poller *poller;
    ~Registered() { pollers->remove(server, poller, false); }
  } claim{pollers, server, poller.get()};

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto &timing = settings.timing;
  const auto period = Clock::duration(timing.period);
  std::uint32_t probes = 0;
  std::uint32_t failures = 0;
  std::optional<Clock::time_point> idle_since;
  std::optional<core::kamal::KamalKeys> keys;
  for (;;) {
    if (!poller->watched()) {
      const auto now = Clock::now();
      if (!idle_since) idle_since = now;
      // With the default timing, idle passes fall at about 0, 3, 6, 9 and 12 s, so the 10 s limit
      // is met at 12 s. If a watcher joined since the check above, remove() refuses and the loop
      // goes on.
      if (now - *idle_since >= timing.idle_end && pollers->remove(server, poller.get(), true)) {
        co_return;
      }
      co_await sleep_until(timer, now + period);
      continue;
    }
    idle_since.reset();
    // take_full() comes first so that the flag is cleared even on a fifth pass; behind the || it
    // would stay set and force a second full sample.
    const bool full = poller->take_full() || probes % 5 == 0;
    ++probes;
    // Measured before the probe, so a 1 s probe in a 3 s period leaves a 2 s wait.
    const auto start = Clock::now();
    Sample sample = co_await run_probe(server, full, settings);
    if (refused_keys(sample.error)) {
      // Diagnosed once per stretch of refusals.
      if (!keys) {
        auto found = co_await ssh::diagnose(settings.programs, server);
        keys = std::move(found);
      }
      sample.keys = keys;
    } else {
      keys.reset();
    }
    if (sample.error) {
      // Stops at the maximum, since a wrap to 0 would end the backoff.
      if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
    } else {
      failures = 0;
    }
    poller->publish(std::move(sample));

    // Back off while failing: 1, 1, 2, 4, 8 periods, at most the longest wait; a watcher that
    // joins meanwhile is served at the next period tick.
    const std::uint32_t k = std::min<std::uint32_t>(4, std::max<std::uint32_t>(failures, 1) - 1);
    // Five failures give k = 4 and 3 s * 16 = 48 s, which the default longest_wait cuts to 30 s.
    const auto backoff = std::min<Clock::duration>(period * (1 << k), timing.longest_wait);
    const auto target = start + std::max<Clock::duration>(period, backoff);
    auto step = start + period;
    co_await sleep_until(timer, std::min(step, target));
    // Waiting in period steps notices a joining watcher's ask within one period instead of after
    // up to 30 s. The flag is only looked at here; take_full() clears it on the next pass.
    while (step < target && !poller->full_asked()) {
      step += period;
      co_await sleep_until(timer, std::min(step, target));
    }
  }
}

} // namespace poller
} // namespace terminal_host::kamal
