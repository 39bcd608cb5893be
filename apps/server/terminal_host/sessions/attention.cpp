/*
 * Numbers attention events, broadcasts them and filters what each watcher receives. publish() and
 * watch() share one mutex, so sequence order is broadcast order, and recv() then drops events
 * raised before its watcher subscribed.
 */
#include "apps/server/terminal_host/sessions/attention.h"

#include <sys/random.h>

#include <cerrno>

namespace terminal_host::sessions {

core::terminal::TerminalAttention CapturedAttention::event() const {
  return core::terminal::TerminalAttention{session_id, epoch, sequence, attention};
}

boost::asio::awaitable<AttentionResult> AttentionReceiver::recv() {
  for (;;) {
    AttentionResult got = co_await receiver_.recv();
    // Raised before this watcher subscribed but held back by its terminal until after: the
    // watcher did not ask for it.
    if (got.kind == AttentionResult::Kind::Value && got.value->at < since_) continue;
    co_return got;
  }
}

core::Result<core::terminal::AttentionEpoch> AttentionEvents::random_epoch() {
  core::terminal::AttentionEpoch epoch{};
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked: after 5 bytes the next call writes from offset 5.
  // An interrupted call is repeated without moving the offset.
  while (filled < epoch.size()) {
    const ssize_t n = ::getrandom(epoch.data() + filled, epoch.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::from_errno(errno).context(
          "operating system randomness for host attention epoch");
    }
    filled += static_cast<std::size_t>(n);
  }
  return epoch;
}

void AttentionEvents::publish(std::uint64_t session_id,
                              std::optional<core::terminal::program_status::Attention> attention,
                              std::chrono::steady_clock::time_point raised) {
  std::lock_guard lock(mutex_);
  // Incremented before sending, so the first event carries 1.
  ++sequence_;
  sender_.send(CapturedAttention{std::move(attention), session_id, epoch_, sequence_, raised});
}

AttentionReceiver AttentionEvents::watch() {
  std::lock_guard lock(mutex_);
  auto receiver = sender_.subscribe();
  // The time is taken under the lock. With a subscription at 8, an event raised at 5 but published
  // at 9 is dropped by recv(); one raised exactly at 8 is delivered.
  return AttentionReceiver(std::move(receiver), std::chrono::steady_clock::now());
}

} // namespace terminal_host::sessions
