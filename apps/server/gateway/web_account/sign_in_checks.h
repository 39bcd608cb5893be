#pragma once
// Where password checks run: each is a whole digest's work, so they run a few at a time on
// threads of their own, whatever the number of sign-ins. Attempts from addresses that have
// signed in before go ahead of all others, and strangers' checks never take the last free
// thread: a crowd of strangers keeps the owner waiting for no check of theirs. And only a few
// attempts of each kind wait at all: past `waiting` of them an attempt gets no place, and is
// answered at once instead of queueing behind the crowd.
//
// A place is taken before the attempt is counted against the sign-in limits, and held until its
// check starts.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "core/async/oneshot.h"

namespace gateway::web_account {

class SignInChecks {
  struct Line;

public:
  enum class Turn { ahead, behind };

  // Strangers' checks run on `threads` - 1 of the threads (on the one thread when that is all).
  SignInChecks(std::size_t threads, std::size_t waiting);
  ~SignInChecks();
  SignInChecks(const SignInChecks &) = delete;
  SignInChecks &operator=(const SignInChecks &) = delete;

  class Place {
  public:
    Place(Place &&other) noexcept;
    Place &operator=(Place &&other) noexcept;
    ~Place();

  private:
    friend class SignInChecks;
    Place(std::shared_ptr<Line> line, Turn turn) : line_(std::move(line)), turn_(turn) {}
    std::shared_ptr<Line> line_;
    Turn turn_;
  };

  // A place in the line of `turn`; none when `waiting` attempts of that turn already wait.
  std::optional<Place> enter(Turn turn);

  // Runs `check` on the checks' threads in the place's turn, and resumes on the caller's
  // executor with its result; none when the checks stopped before its turn came.
  template <class Check>
  boost::asio::awaitable<std::optional<std::invoke_result_t<Check &>>> run(Place place,
                                                                           Check check) {
    using Result = std::invoke_result_t<Check &>;
    auto [sent, received] = core::async::make_oneshot<Result>();
    auto sender = std::make_shared<core::async::OneshotSender<Result>>(std::move(sent));
    submit(std::move(place), [sender, check = std::move(check)]() mutable {
      // An attempt whose asker is gone costs no digest.
      if (sender->is_closed()) return;
      sender->send(check());
    });
    co_return co_await received.recv();
  }

  // Attempts holding a place and not yet started, of one turn.
  std::size_t waiting(Turn turn) const;

private:
  void submit(Place place, std::function<void()> job);

  std::shared_ptr<Line> line_;
  boost::asio::thread_pool pool_;
};

} // namespace gateway::web_account
