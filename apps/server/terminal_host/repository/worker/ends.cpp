// A worker's pipe ends on the loops that serve it.

#include "apps/server/terminal_host/repository/worker/ends.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <mutex>

namespace terminal_host::repository::worker::pool {

namespace asio = boost::asio;

namespace {

// Guards every worker's `Ends` against its loop ending meanwhile (the loop's ends may be dropped
// by the thread that ends the loop, by the one that reaps the worker, or by another loop's).
std::mutex &ENDS_MUTEX() {
  static auto *mutex = new std::mutex; // used by loops that end as the process ends
  return *mutex;
}

void drop_locked(Ends &ends);

} // namespace

// The ends registered with one loop (an io_context): when the loop ends, they are dropped before
// its poller goes.
class EndsOnLoop : public asio::execution_context::service {
public:
  static asio::execution_context::id id;
  explicit EndsOnLoop(asio::execution_context &context)
      : asio::execution_context::service(context) {}
  std::list<Ends *> ends; // under ENDS_MUTEX

private:
  void shutdown() override {
    // A job still waiting on one of them is never resumed: the loop only destroys it.
    std::lock_guard lock(ENDS_MUTEX());
    while (!ends.empty())
      drop_locked(*ends.front());
  }
};

asio::execution_context::id EndsOnLoop::id;

namespace {

void drop_locked(Ends &ends) {
  if (ends.loop == nullptr) return;
  boost::system::error_code ignored;
  if (ends.input) (void)ends.input->release(ignored);
  if (ends.output) (void)ends.output->release();
  ends.input.reset();
  ends.output.reset();
  ends.loop->ends.erase(ends.at);
  ends.loop = nullptr;
}

} // namespace

void drop(Ends &ends) {
  std::lock_guard lock(ENDS_MUTEX());
  drop_locked(ends);
}

Ends &registered(Ends &ends, int input, int output, const asio::any_io_executor &executor) {
  asio::execution_context &context = asio::query(executor, asio::execution::context);
  std::lock_guard lock(ENDS_MUTEX());
  if (ends.loop != nullptr && &ends.loop->context() == &context) return ends;
  drop_locked(ends);
  try {
    ends.input.emplace(executor, asio::local::stream_protocol(), input);
    ends.output.emplace(executor, output);
  } catch (...) {
    boost::system::error_code ignored;
    if (ends.input) (void)ends.input->release(ignored);
    ends.input.reset();
    ends.output.reset();
    throw;
  }
  // Made only now that the descriptors made the loop's poller: a loop shuts its services down
  // newest first, so these ends are dropped while the poller still takes them back (one made
  // before the poller would drop them into a poller already shut down, which frees them twice).
  EndsOnLoop &loop = asio::use_service<EndsOnLoop>(context);
  ends.at = loop.ends.insert(loop.ends.end(), &ends);
  ends.loop = &loop;
  return ends;
}

} // namespace terminal_host::repository::worker::pool
