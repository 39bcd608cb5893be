#include "terminal-engine/checkpoint_encoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "terminal-engine/checkpoint.h"

namespace terminal_engine {

namespace {

using core::terminal::TerminalSnapshot;

// A trim is looked for only when the changed middle is at least this long, and used only when it
// saves at least this much.
constexpr std::size_t kTrimWorth = 4096;
// The bytes of the new text searched for in the base to find where a trim ends.
constexpr std::size_t kTrimNeedle = 64;
// A change that keeps no more than this of the base goes as a Full frame.
constexpr std::size_t kMinKept = 64;
// The step in which the texts' common start and end are compared before finer steps.
constexpr std::size_t kLongBlock = 4096;

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool boundary_of(std::string_view text, std::uint64_t at) {
  return at == text.size() || (at < text.size() && !continuation_byte(text[at]));
}

} // namespace

core::Error NeedsSnapshot::error(std::uint64_t terminal_id) {
  return core::Error::with_payload(NeedsSnapshot{terminal_id},
                                   fmt::format("terminal {} needs a full snapshot", terminal_id));
}

std::size_t common_prefix(std::string_view base, std::string_view next) {
  const std::size_t n = std::min(base.size(), next.size());
  const char* a = base.data();
  const char* b = next.data();
  std::size_t i = 0;
  // Long blocks first: a typed key changes a few bytes near the end of a text that may hold
  // hundreds of kilobytes of history, compared at every publication.
  while (i + kLongBlock <= n && std::memcmp(a + i, b + i, kLongBlock) == 0)
    i += kLongBlock;
  while (i + 32 <= n && std::memcmp(a + i, b + i, 32) == 0)
    i += 32;
  while (i + 8 <= n && std::memcmp(a + i, b + i, 8) == 0)
    i += 8;
  while (i < n && a[i] == b[i])
    ++i;
  while (i > 0 && i < next.size() && continuation_byte(next[i]))
    --i;
  return i;
}

std::size_t common_suffix(std::string_view base, std::string_view next) {
  const std::size_t n = std::min(base.size(), next.size());
  const char* a = base.data() + base.size();
  const char* b = next.data() + next.size();
  std::size_t i = 0;
  while (i + kLongBlock <= n &&
         std::memcmp(a - i - kLongBlock, b - i - kLongBlock, kLongBlock) == 0)
    i += kLongBlock;
  while (i + 32 <= n && std::memcmp(a - i - 32, b - i - 32, 32) == 0)
    i += 32;
  while (i + 8 <= n && std::memcmp(a - i - 8, b - i - 8, 8) == 0)
    i += 8;
  while (i < n && a[-1 - static_cast<std::ptrdiff_t>(i)] == b[-1 - static_cast<std::ptrdiff_t>(i)])
    ++i;
  while (i > 0 && continuation_byte(next[next.size() - i]))
    --i;
  return i;
}

bool Trimmed::boundary(std::uint64_t at) const {
  if (at < head_.size()) return !continuation_byte(head_[at]);
  return boundary_of(tail_, at - head_.size());
}

void Trimmed::push(std::string& out, std::uint64_t start, std::uint64_t end) const {
  const std::uint64_t head = head_.size();
  if (start < head) out.append(head_.substr(start, std::min(end, head) - start));
  if (end > head) {
    const std::uint64_t from = std::max(start, head) - head;
    out.append(tail_.substr(from, end - head - from));
  }
}

core::Result<std::optional<std::string>> apply_change(const replication::Change& change,
                                                      std::string_view base) {
  Trimmed trimmed(base);
  if (change.trim) {
    const auto [at, len] = *change.trim;
    // at <= size first, so that size - at cannot wrap.
    if (len == 0 || at > base.size() || len > base.size() - at || !boundary_of(base, at) ||
        !boundary_of(base, at + len))
      return core::Error("invalid checkpoint trim");
    trimmed = Trimmed(base, at, len);
  }
  const std::uint64_t total = trimmed.size();
  if (change.prefix > total || change.suffix > total - change.prefix ||
      !trimmed.boundary(change.prefix) || !trimmed.boundary(total - change.suffix))
    return core::Error("invalid checkpoint delta");
  // prefix + suffix <= total, which is at most the base's length: no overflow below.
  const std::uint64_t kept = change.prefix + change.suffix;
  if (change.text.size() > kCheckpointMaxBytes || kept > kCheckpointMaxBytes - change.text.size())
    return core::Error("checkpoint delta too large");
  if (!change.trim && change.text.size() == total - kept &&
      std::string_view(base).substr(change.prefix, change.text.size()) == change.text)
    return std::optional<std::string>();
  std::string out;
  out.reserve(kept + change.text.size());
  trimmed.push(out, 0, change.prefix);
  out += change.text;
  trimmed.push(out, total - change.suffix, total);
  return std::optional<std::string>(std::move(out));
}

replication::CheckpointUpdate CheckpointEncoder::delta(const Base& base,
                                                       const std::string& next) const {
  const std::string_view b = *base.text;
  const std::string_view n = next;
  const std::size_t p = common_prefix(b, n);
  const std::size_t s = common_suffix(b.substr(p), n.substr(p));
  const std::size_t m = n.size() - p - s;

  if (trims_ && m >= kTrimWorth && b.size() > p && p + kTrimNeedle <= n.size() &&
      b.size() - p - 1 >= kTrimNeedle) {
    // A run of the base right after the common prefix that the new text no longer holds (the
    // oldest history leaving a long checkpoint): find where the new text picks the base up again.
    const std::size_t o = b.find(n.substr(p, kTrimNeedle), p + 1);
    if (o != std::string_view::npos) {
      const std::size_t p2 = p + common_prefix(b.substr(o), n.substr(p));
      const std::size_t s2 = common_suffix(b.substr(o + (p2 - p)), n.substr(p2));
      const std::size_t m2 = n.size() - p2 - s2;
      if (m2 + kTrimWorth <= m) {
        return replication::Change{base.revision, p2, s2, std::string(n.substr(p2, m2)),
                                   replication::Trim{p, o - p}};
      }
    }
  }
  if (p + s <= kMinKept) return replication::Full{next};
  return replication::Change{base.revision, p, s, std::string(n.substr(p, m)), std::nullopt};
}

core::Result<replication::ReplicaFrame>
CheckpointEncoder::encode(const TerminalSnapshot& snapshot) {
  if (!snapshot.checkpoint) return core::Error("missing Ghostty checkpoint");
  const std::shared_ptr<const std::string>& text = snapshot.checkpoint;
  if (text->size() > kCheckpointMaxBytes) return core::Error("checkpoint too large");
  const std::uint64_t id = snapshot.session_id;

  replication::CheckpointUpdate update;
  if (auto it = bases_.find(id); it == bases_.end()) {
    update = replication::Full{*text};
  } else if (it->second.text == text) {
    // The very same text: nothing to compare.
    update = replication::Change{it->second.revision, text->size(), 0, {}, std::nullopt};
  } else {
    update = delta(it->second, *text);
  }
  bases_[id] = Base{snapshot.revision, text};
  tail_bases_.erase(id);

  replication::ReplicaFrame frame;
  frame.metadata = snapshot.replica_metadata();
  frame.metadata.history_cut = snapshot.history_cut;
  // A Change leaves out a status the client already has; a Full always carries it.
  if (std::holds_alternative<replication::Change>(update) && snapshot.program_status) {
    auto known = status_revisions_.find(id);
    if (known != status_revisions_.end() && known->second == snapshot.program_status->revision)
      frame.metadata.program_status.reset();
  }
  remember_status(id, snapshot.program_status);
  frame.update = std::move(update);
  return frame;
}

core::Result<replication::ReplicaFrame>
CheckpointEncoder::encode_tail(const TerminalSnapshot& snapshot,
                               std::shared_ptr<const std::string> tail) {
  if (!tail) return core::Error("missing Ghostty checkpoint");
  if (tail->size() > kCheckpointMaxBytes) return core::Error("checkpoint too large");
  replication::ReplicaFrame frame;
  frame.metadata = snapshot.replica_metadata();
  frame.metadata.history_follows = true;
  frame.update = replication::Full{*tail};
  sent_tail(snapshot, std::move(tail));
  return frame;
}

core::Status CheckpointEncoder::sent(const TerminalSnapshot& snapshot) {
  if (!snapshot.checkpoint) return core::Error("missing Ghostty checkpoint");
  bases_[snapshot.session_id] = Base{snapshot.revision, snapshot.checkpoint};
  tail_bases_.erase(snapshot.session_id);
  remember_status(snapshot.session_id, snapshot.program_status);
  return core::ok();
}

void CheckpointEncoder::sent_tail(const TerminalSnapshot& snapshot,
                                  std::shared_ptr<const std::string> tail) {
  bases_[snapshot.session_id] = Base{snapshot.revision, std::move(tail)};
  tail_bases_.insert(snapshot.session_id);
  remember_status(snapshot.session_id, snapshot.program_status);
}

void CheckpointEncoder::forget(std::uint64_t terminal_id) {
  bases_.erase(terminal_id);
  tail_bases_.erase(terminal_id);
  status_revisions_.erase(terminal_id);
}

void CheckpointEncoder::remember_status(
    std::uint64_t terminal_id,
    const std::shared_ptr<const core::terminal::program_status::Status>& status) {
  if (status) {
    status_revisions_[terminal_id] = status->revision;
  } else {
    status_revisions_.erase(terminal_id);
  }
}

const CheckpointEncoder::Base* CheckpointEncoder::base(std::uint64_t terminal_id) const {
  auto it = bases_.find(terminal_id);
  return it == bases_.end() ? nullptr : &it->second;
}

} // namespace terminal_engine
