#pragma once
// What the connection writers that show one published replica share: encoded frames of its
// snapshot (four keyed by the writer's base, one full frame) and, for a long history, the
// checkpoint text without its history section, built once. Each publication starts with empty
// caches; a writer may ask for them to be emptied a second later (`release_later`), so a terminal
// that stops changing does not keep its encoded frames.
//
//   auto cell = published->caches.frame_for(base, flag);   // null: encode unshared
//   if (cell) frame = cell->get_or_make(framing, [&] { return encode(...); });
//   auto tail = published->caches.tail(*published->snapshot);
//   published::release_later(published, executor);

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/error/result.h"
#include "core/events/framed_once.h"
#include "core/terminal/snapshot.h"

namespace terminal_host::sessions {

struct Published;

using core::shared::FramedOnce;

namespace published {

// The checkpoint text with its history cut applied, and two frame cells for what the writers
// build from it.
struct Tail {
  std::shared_ptr<const std::string> text;
  std::array<std::shared_ptr<FramedOnce>, 2> frames;
};

// Only a history of at least this many bytes is worth cutting out.
inline constexpr std::uint64_t kTailThreshold = 65536;

class Caches {
public:
  // The shared cell for frames encoded against `base` with `flag` (the flag counts only with a
  // base); null when every slot of its kind is taken.
  std::shared_ptr<FramedOnce> frame_for(std::optional<std::uint64_t> base, bool flag) const;
  void forget_frame(std::optional<std::uint64_t> base, bool flag) const;
  // The shortened checkpoint of `snapshot` (the one this cache belongs to), built on first use.
  std::optional<Tail> tail(const core::terminal::TerminalSnapshot &snapshot) const;
  void forget_tail() const;

private:
  friend void release_now(const Caches &caches);
  struct Slot {
    std::optional<std::uint64_t> base;
    bool flag = false;
    std::shared_ptr<FramedOnce> frame; // null: empty
  };
  mutable std::mutex frames_mutex_;
  mutable std::array<Slot, 4> keyed_;
  mutable Slot full_;
  mutable std::mutex tail_mutex_;
  mutable std::optional<Tail> tail_;

public:
  mutable std::atomic<bool> release_pending{false};
};

// Empties every cache at once.
void release_now(const Caches &caches);

// Empties the caches one second from now, on `executor`, unless the publication is gone by then;
// at most one release is pending per publication.
void release_later(const std::shared_ptr<const Published> &published,
                   boost::asio::any_io_executor executor);

} // namespace published
} // namespace terminal_host::sessions
