#pragma once
// Counting semaphore, first come first served: a waiter that queued first gets the next permit,
// so a steady stream of newcomers cannot starve an early waiter. A Permit gives its permit back
// when it goes. Mutex is the one-permit case: an asynchronous lock without data.
//
//   static core::async::Semaphore jobs(4);
//   if (auto permit = co_await jobs.acquire()) run();   // nullopt only when the wait was cancelled

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "core/async/signal.h"

namespace core::async {

class Semaphore {
public:
  explicit Semaphore(std::size_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  class Permit {
  public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (auto* owner = std::exchange(owner_, nullptr)) owner->release();
    }

  private:
    friend class Semaphore;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Semaphore* owner_;
  };

  // Waits in line for a permit; nullopt when the wait was cancelled (its place in line is left).
  asio::awaitable<std::optional<Permit>> acquire() {
    std::uint64_t ticket;
    {
      std::lock_guard lock(signal_.mutex());
      if (line_.empty() && permits_ > 0) {
        --permits_;
        co_return Permit(this);
      }
      ticket = next_ticket_++;
      line_.push_back(ticket);
    }
    InLine place(*this, ticket);
    // A wake only says "look again": another waiter may have been served meanwhile.
    for (;;) {
      const bool woken = co_await signal_.wait_async([&] { return first_with_permit(ticket); });
      {
        std::lock_guard lock(signal_.mutex());
        if (first_with_permit(ticket)) {
          --permits_;
          line_.pop_front();
          place.served();
        }
      }
      if (place.waiting()) {
        if (woken) continue;
        co_return std::nullopt; // the place is left as it goes
      }
      // The next in line may find a permit now.
      signal_.wake_all();
      co_return Permit(this);
    }
  }

  Permit blocking_acquire() {
    {
      std::unique_lock lock(signal_.mutex());
      const std::uint64_t ticket = next_ticket_++;
      line_.push_back(ticket);
      signal_.wait(lock, [&] { return first_with_permit(ticket); });
      --permits_;
      line_.pop_front();
    }
    signal_.wake_all();
    return Permit(this);
  }

  std::optional<Permit> try_acquire() {
    std::lock_guard lock(signal_.mutex());
    if (!line_.empty() || permits_ == 0) return std::nullopt;
    --permits_;
    return Permit(this);
  }

  std::size_t available() const {
    std::lock_guard lock(signal_.mutex());
    return permits_;
  }

private:
  // A waiter's place in the line, left on every way out of its wait: a wait that throws (as
  // every wait of a coroutine that was cancelled before does) or whose coroutine is destroyed
  // must never leave its ticket first in line, where it would hold back every waiter after it.
  class InLine {
  public:
    InLine(Semaphore& owner, std::uint64_t ticket) : owner_(owner), ticket_(ticket) {}
    InLine(const InLine&) = delete;
    InLine& operator=(const InLine&) = delete;
    ~InLine() {
      if (!waiting_) return;
      {
        std::lock_guard lock(owner_.signal_.mutex());
        std::erase(owner_.line_, ticket_);
      }
      // The next in line may be first now.
      owner_.signal_.wake_all();
    }
    void served() { waiting_ = false; }
    bool waiting() const { return waiting_; }

  private:
    Semaphore& owner_;
    std::uint64_t ticket_;
    bool waiting_ = true;
  };

  bool first_with_permit(std::uint64_t ticket) const {
    return permits_ > 0 && !line_.empty() && line_.front() == ticket;
  }
  void release() {
    {
      std::lock_guard lock(signal_.mutex());
      ++permits_;
    }
    signal_.wake_all();
  }

  mutable detail::Signal signal_;
  std::size_t permits_;
  std::deque<std::uint64_t> line_; // tickets of the waiters, first come first
  std::uint64_t next_ticket_ = 0;
};

// An asynchronous lock without data: holders of its guard never overlap.
class Mutex {
public:
  using Guard = Semaphore::Permit;
  asio::awaitable<std::optional<Guard>> lock() { return one_.acquire(); }
  Guard blocking_lock() { return one_.blocking_acquire(); }
  std::optional<Guard> try_lock() { return one_.try_acquire(); }

private:
  Semaphore one_{1};
};

} // namespace core::async
