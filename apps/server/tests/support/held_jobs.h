#pragma once
// A blocking executor whose jobs wait until the test runs them, one at a time: the test knows
// exactly what a task has posted and when it runs. Made with an executor to pass through to, it
// hands jobs on to it until `hold()` is called, so that setting up runs freely.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace host_test {

class HeldJobs {
public:
  static constexpr std::chrono::seconds kHang{60};

  struct Executor {
    HeldJobs *jobs;
    boost::asio::execution_context &query(boost::asio::execution::context_t) const noexcept {
      return jobs->context_;
    }
    static constexpr boost::asio::execution::blocking_t
    query(boost::asio::execution::blocking_t) noexcept {
      return boost::asio::execution::blocking.never;
    }
    Executor require(boost::asio::execution::blocking_t::never_t) const { return *this; }
    template <class F> void execute(F f) const {
      auto job = std::make_shared<F>(std::move(f));
      jobs->add([job] { (*job)(); });
    }
    bool operator==(const Executor &) const = default;
  };

  HeldJobs() = default;
  explicit HeldJobs(boost::asio::any_io_executor through) : through_(std::move(through)) {}

  boost::asio::any_io_executor executor() { return Executor{this}; }
  // From now on every job waits for the test.
  void hold() {
    std::lock_guard lock(mutex_);
    through_.reset();
  }
  // From now on jobs pass through to `through` again; the ones held go there too.
  void release(boost::asio::any_io_executor through) {
    std::deque<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      through_ = through;
      held.swap(held_);
    }
    for (auto &job : held) boost::asio::post(through, std::move(job));
  }
  // Jobs held so far, run or not.
  std::size_t posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  // Held jobs not run yet.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Waits until `n` jobs have been held in all.
  bool wait_posted(std::size_t n) {
    std::unique_lock lock(mutex_);
    return came_.wait_for(lock, kHang, [&] { return posted_ >= n; });
  }
  // Runs the oldest job not run yet.
  void run_next() {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      ASSERT_FALSE(held_.empty());
      job = std::move(held_.front());
      held_.pop_front();
    }
    job();
  }

private:
  void add(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (through_) {
        boost::asio::post(*through_, std::move(job));
        return;
      }
      held_.push_back(std::move(job));
      ++posted_;
    }
    came_.notify_all();
  }
  boost::asio::io_context context_;
  std::mutex mutex_;
  std::condition_variable came_;
  std::deque<std::function<void()>> held_;
  std::size_t posted_ = 0;
  std::optional<boost::asio::any_io_executor> through_;
};

} // namespace host_test
