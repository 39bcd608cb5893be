#include "apps/server/gateway/web_account/sign_in_checks.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace gateway::web_account {

struct SignInChecks::Line : std::enable_shared_from_this<Line> {
  std::size_t threads;
  std::size_t limit;
  boost::asio::thread_pool *pool;
  std::mutex mutex;
  // Per turn: places held (entered and not yet started), and the jobs submitted among them.
  std::array<std::size_t, 2> held{};
  std::array<std::deque<std::function<void()>>, 2> jobs;
  // Checks running, in all and of strangers.
  std::size_t running = 0;
  std::size_t running_behind = 0;

  static std::size_t index(Turn turn) { return turn == Turn::ahead ? 0 : 1; }
  void release(Turn turn) {
    std::lock_guard lock(mutex);
    --held[index(turn)];
  }
  // Starts what the threads have room for: known attempts first, and strangers on all threads
  // but one, which stays free for a known attempt.
  void start_locked() {
    const std::size_t strangers = std::max<std::size_t>(threads - 1, 1);
    for (const Turn turn : {Turn::ahead, Turn::behind}) {
      auto &waiting = jobs[index(turn)];
      while (!waiting.empty() && running < threads &&
             (turn == Turn::ahead || running_behind < strangers)) {
        auto job = std::move(waiting.front());
        waiting.pop_front();
        --held[index(turn)];
        ++running;
        if (turn == Turn::behind) ++running_behind;
        boost::asio::post(*pool, [line = shared_from_this(), job = std::move(job), turn] {
          job();
          line->finished(turn);
        });
      }
    }
  }
  void finished(Turn turn) {
    std::lock_guard lock(mutex);
    --running;
    if (turn == Turn::behind) --running_behind;
    start_locked();
  }
};

SignInChecks::SignInChecks(std::size_t threads, std::size_t waiting)
    : line_(std::make_shared<Line>()), pool_(std::max<std::size_t>(threads, 1)) {
  line_->threads = std::max<std::size_t>(threads, 1);
  line_->limit = std::max<std::size_t>(waiting, 1);
  line_->pool = &pool_;
}

SignInChecks::~SignInChecks() {
  // Checks not yet started are dropped; their askers learn that nothing was checked.
  pool_.stop();
  pool_.join();
}

SignInChecks::Place::Place(Place &&other) noexcept
    : line_(std::move(other.line_)), turn_(other.turn_) {}

SignInChecks::Place &SignInChecks::Place::operator=(Place &&other) noexcept {
  if (this != &other) {
    if (line_) line_->release(turn_);
    line_ = std::move(other.line_);
    turn_ = other.turn_;
  }
  return *this;
}

SignInChecks::Place::~Place() {
  if (line_) line_->release(turn_);
}

std::optional<SignInChecks::Place> SignInChecks::enter(Turn turn) {
  {
    std::lock_guard lock(line_->mutex);
    std::size_t &held = line_->held[Line::index(turn)];
    if (held >= line_->limit) return std::nullopt;
    ++held;
  }
  return Place(line_, turn);
}

void SignInChecks::submit(Place place, std::function<void()> job) {
  const auto line = std::move(place.line_);
  std::lock_guard lock(line->mutex);
  line->jobs[Line::index(place.turn_)].push_back(std::move(job));
  line->start_locked();
}

std::size_t SignInChecks::waiting(Turn turn) const {
  std::lock_guard lock(line_->mutex);
  return line_->held[Line::index(turn)];
}

} // namespace gateway::web_account
