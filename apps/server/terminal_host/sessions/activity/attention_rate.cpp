/*
 * Holds back one bell time and a map of requests by record id, and releases them one event at a
 * time. observe() fills and prunes them, deadline() derives the next due time, and take_ready()
 * removes what it delivers and restarts the spacing.
 */
#include "apps/server/terminal_host/sessions/activity/attention_rate.h"

#include <algorithm>

#include "core/terminal/program_status_checks.h"

namespace terminal_host::sessions {

using core::terminal::program_status::Record;

void AttentionRate::observe(Instant now, bool bell, std::vector<Attention> requests,
                            const Status *status) {
  // Further bells before delivery merge into the first and keep its time.
  if (bell && !bell_at_) bell_at_ = now;
  for (Attention &request : requests) {
    // A repeated request for the same record replaces the earlier one, state and time both, so it
    // also loses its place as the oldest.
    pending_.insert_or_assign(std::move(request.id), Pending{request.state, now});
  }
  std::erase_if(pending_, [&](const auto &entry) {
    if (!status) return true;
    return std::none_of(status->records.begin(), status->records.end(), [&](const Record &r) {
      return r.id == entry.first && r.state == entry.second.state;
    });
  });
}

std::optional<AttentionRate::Instant> AttentionRate::deadline() const {
  std::optional<Instant> at = bell_at_;
  for (const auto &[id, entry] : pending_) {
    if (!at || entry.seen < *at) at = entry.seen;
  }
  // After a delivery at 1000 ms, a bell at 1200 ms is due at 1500 ms, while one at 1800 ms is due
  // at once.
  if (at && delivered_at_) at = std::max(*at, *delivered_at_ + kSpacing);
  return at;
}

std::optional<AttentionRate::Ready> AttentionRate::take_ready(Instant now, const Status *status) {
  const std::optional<Instant> due = deadline();
  if (!due || *due > now) return std::nullopt;
  auto ring = [&]() -> std::optional<Ready> {
    Ready ready{*bell_at_, std::nullopt};
    bell_at_.reset();
    delivered_at_ = now;
    return ready;
  };
  if (pending_.empty()) return ring(); // a deadline without requests is the bell's

  // The oldest request; the map's order breaks ties by id.
  auto oldest = pending_.begin();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.seen < oldest->second.seen) oldest = it;
  }
  // The bell goes first only if strictly older; on a tie the request wins and the bell stays
  // pending.
  if (bell_at_ && *bell_at_ < oldest->second.seen) return ring();

  const auto state = oldest->second.state;
  if (!status) return std::nullopt;
  const Record *chosen = nullptr;
  for (const Record &record : status->records) {
    auto it = pending_.find(record.id);
    if (record.state != state || it == pending_.end() || it->second.state != state) continue;
    // On equal revisions the later record in the list wins.
    if (!chosen || record.revision >= chosen->revision) chosen = &record;
  }
  if (!chosen) return std::nullopt;
  auto attention =
      core::terminal::program_status::attention_for_record(status->records, chosen->id);
  if (!attention) return std::nullopt;

  // The oldest request picks the state, but the event carries the latest time in its group:
  // requests seen at 100 and 300 ms give 300.
  Instant latest = oldest->second.seen;
  std::erase_if(pending_, [&](const auto &entry) {
    if (entry.second.state != state) return false;
    latest = std::max(latest, entry.second.seen);
    return true;
  });
  delivered_at_ = now;
  return Ready{latest, std::move(attention)};
}

} // namespace terminal_host::sessions
