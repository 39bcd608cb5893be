#pragma once
// CheckpointEncoder: one connection's memory of the checkpoint text it last sent for each
// terminal, and the rule that turns a new snapshot into a replica frame: the whole text (Full)
// the first time, afterwards only what changed against that text (Change), optionally with a
// trim that drops a run of old history the new text no longer holds.
//
//   CheckpointEncoder encoder(hello.trims);                 // one per connection
//   auto frame = encoder.encode(snapshot);                   // Result<ReplicaFrame>
//   encoder.sent(snapshot);                // a frame encoded once for all went out instead
//   encoder.forget(terminal_id);           // the connection stopped watching the terminal
//
// The receiving side rebuilds the text with Trimmed (apply_change) and answers a change it has no
// base for with the NeedsSnapshot error, recognised by `error.find<NeedsSnapshot>()`.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error/result.h"
#include "core/shared/replica_frame.h"
#include "core/terminal/snapshot.h"

namespace terminal_engine {

namespace replication = core::shared::replication;

// The error payload of a change the receiver cannot apply: it needs a Full frame.
struct NeedsSnapshot {
  std::uint64_t terminal_id = 0;
  // "terminal {id} needs a full snapshot", carrying this payload.
  static core::Error error(std::uint64_t terminal_id);
};

// Bytes the two texts share at the start, ending on a character boundary of `next`.
std::size_t common_prefix(std::string_view base, std::string_view next);
// Bytes the two texts share at the end, beginning on a character boundary of `next`.
std::size_t common_suffix(std::string_view base, std::string_view next);

// A base text with one trim cut out, read without copying: the head [0, at) then the tail
// [at + len, size).
class Trimmed {
public:
  Trimmed(std::string_view base, std::uint64_t at, std::uint64_t len)
      : head_(base.substr(0, at)), tail_(base.substr(at + len)) {}
  explicit Trimmed(std::string_view base) : head_(base) {}

  std::uint64_t size() const { return head_.size() + tail_.size(); }
  // Whether a character starts at `at` (the seam between head and tail is a boundary).
  bool boundary(std::uint64_t at) const;
  // Appends the view's bytes [start, end); the caller checks start <= end <= size().
  void push(std::string& out, std::uint64_t start, std::uint64_t end) const;

private:
  std::string_view head_;
  std::string_view tail_;
};

// The new text of a Change against `base` (the held text of its base revision). Every offset
// is checked before use: "invalid checkpoint trim", "invalid checkpoint delta", "checkpoint delta
// too large". None when the change leaves the text as it is (only without a trim).
core::Result<std::optional<std::string>> apply_change(const replication::Change& change,
                                                      std::string_view base);

class CheckpointEncoder {
public:
  struct Base {
    std::uint64_t revision = 0;
    std::shared_ptr<const std::string> text;
  };

  explicit CheckpointEncoder(bool trims) : trims_(trims) {}

  // The next frame for the snapshot's terminal; its text becomes the base. "missing Ghostty checkpoint"
  // without a text, "checkpoint too large" above 16 MiB; both record nothing.
  core::Result<replication::ReplicaFrame> encode(const core::terminal::TerminalSnapshot& snapshot);
  // A Full frame carrying only the history tail of a long terminal, recorded as the base.
  core::Result<replication::ReplicaFrame>
  encode_tail(const core::terminal::TerminalSnapshot& snapshot,
              std::shared_ptr<const std::string> tail);
  // Records a frame that was encoded elsewhere (once for all connections) and sent.
  core::Status sent(const core::terminal::TerminalSnapshot& snapshot);
  void sent_tail(const core::terminal::TerminalSnapshot& snapshot,
                 std::shared_ptr<const std::string> tail);
  void forget(std::uint64_t terminal_id);
  void remember_status(std::uint64_t terminal_id,
                       const std::shared_ptr<const core::terminal::program_status::Status>& status);

  // The base recorded for a terminal, if any, and whether it is a history tail.
  const Base* base(std::uint64_t terminal_id) const;
  bool tail_base(std::uint64_t terminal_id) const { return tail_bases_.contains(terminal_id); }

private:
  replication::CheckpointUpdate delta(const Base& base, const std::string& next) const;

  std::map<std::uint64_t, Base> bases_;
  std::set<std::uint64_t> tail_bases_;
  std::map<std::uint64_t, std::uint64_t> status_revisions_;
  bool trims_;
};

} // namespace terminal_engine
