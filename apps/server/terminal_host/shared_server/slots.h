#pragma once
// How many native clients the host serves at once. A connection takes a slot when it is accepted,
// before any handshake, and holds it as an arrival until its HELLO is accepted, then as an
// admitted client until it ends. A full table refuses a newcomer, except that the oldest arrival
// gives way once it has been handshaking for the admission grace; admitted clients never do.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async/cancellation.h"

namespace terminal_host::shared_server {

class Slots;

// An admitted client's slot; dropping it frees the slot.
class Admitted {
public:
  Admitted(Admitted &&) noexcept = default;
  Admitted &operator=(Admitted &&) noexcept = default;
  ~Admitted();

private:
  friend class Arriving;
  explicit Admitted(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
  std::shared_ptr<Slots> slots_;
};

// A reserved place while the connection handshakes; dropping it gives the place back.
class Arriving {
public:
  Arriving(Arriving &&) noexcept = default;
  Arriving &operator=(Arriving &&) noexcept = default;
  ~Arriving();

  std::uint64_t id() const { return id_; }
  // Fired when a newer client took this place (or when the token given to `arrive` fired).
  const core::async::CancellationToken &displaced() const { return displaced_; }
  // The admitted slot, or none when this arrival was displaced meanwhile.
  std::optional<Admitted> admit() &&;

private:
  friend class Slots;
  Arriving(std::shared_ptr<Slots> slots, core::async::CancellationToken displaced, std::uint64_t id)
      : slots_(std::move(slots)), displaced_(std::move(displaced)), id_(id) {}
  std::shared_ptr<Slots> slots_;
  core::async::CancellationToken displaced_;
  std::uint64_t id_ = 0;
};

// A connection that came while every slot was taken, kept only to be told the host's client limit
// (a window that hears only that its connection was refused would look for the fault in its own
// certificate). A few such are kept at once; dropping it frees its place among them.
class TurnedAway {
public:
  TurnedAway(TurnedAway &&) noexcept = default;
  TurnedAway &operator=(TurnedAway &&) noexcept = default;
  ~TurnedAway();

private:
  friend class Slots;
  explicit TurnedAway(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
  std::shared_ptr<Slots> slots_;
};

// How many connections past the limit are told so at once; more are refused at the QUIC level.
inline constexpr std::size_t kTurnedAwayAtOnce = 4;

class Slots : public std::enable_shared_from_this<Slots> {
public:
  using Clock = std::chrono::steady_clock;

  // `now` reads the monotonic clock (tests give their own).
  static std::shared_ptr<Slots> make(std::size_t capacity, Clock::duration admission_grace,
                                     std::function<Clock::time_point()> now = Clock::now);

  // A place for a newcomer, or none when the table is full. The arrival's displacement signal is
  // a child of `within` (the service's stop), so one wait covers both.
  std::optional<Arriving> arrive(const core::async::CancellationToken &within = {});

  // A place to tell a newcomer that `arrive` refused why, or none when kTurnedAwayAtOnce are
  // being told already.
  std::optional<TurnedAway> turn_away();

  std::size_t capacity() const { return capacity_; }

private:
  friend class Arriving;
  friend class Admitted;
  friend class TurnedAway;
  struct Arrival {
    std::uint64_t id;
    core::async::CancellationToken displaced;
    Clock::time_point at;
  };

  Slots(std::size_t capacity, Clock::duration grace, std::function<Clock::time_point()> now)
      : capacity_(capacity), grace_(grace), now_(std::move(now)) {}

  bool admit(std::uint64_t id);
  void give_back(std::uint64_t id);
  void free_admitted();

  const std::size_t capacity_;
  const Clock::duration grace_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::deque<Arrival> waiting_;
  std::size_t admitted_ = 0;
  std::size_t turned_away_ = 0;
  std::uint64_t next_id_ = 0;
};

} // namespace terminal_host::shared_server
