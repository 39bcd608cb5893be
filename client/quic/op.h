#pragma once
// An asynchronous operation whose work happens on a strand (a connection's or an endpoint's) and
// whose completion reaches the awaiting coroutine on that coroutine's own executor.
//
// The strand keeps a pending `Op` wherever the operation waits (a stream's reader slot, a queue of
// writers) and completes it once. A cancelled awaiter (a lost race against a deadline) completes
// the op with an error; the strand notices `done()` and drops it.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>

#include "core/error/result.h"

namespace quic::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// The value an op completes with when it cannot get its answer; specialised for values that are
// not results.
template <class T> struct OpFailure {
  static T make(std::string message) { return T(core::Error(std::move(message))); }
};

template <class T> class Op {
public:
  Op(boost::asio::any_completion_handler<void(T)> handler, boost::asio::any_io_executor executor)
      : handler_(std::move(handler)), executor_(std::move(executor)) {}
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
  // An op dropped without an answer would leave its coroutine suspended for ever.
  ~Op() {
    if (!done_) complete(OpFailure<T>::make("the QUIC operation was abandoned"));
  }

  bool done() const { return done_; }

  // Completes once; later calls do nothing. The handler never runs inside this call, so the
  // strand's state is never re-entered from here.
  void complete(T value) {
    if (done_) return;
    done_ = true;
    // The awaiting coroutine clears its own cancellation slot when it resumes; a late
    // cancellation finds the op gone (it holds only a weak pointer). Deferred, as the work that
    // follows the strand's: on a thread of the coroutine's loop the coroutine resumes next on
    // this thread instead of waking another, a wake-up fewer on a key's way to its terminal.
    boost::asio::defer(executor_, [handler = std::move(handler_), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    });
  }

private:
  boost::asio::any_completion_handler<void(T)> handler_;
  boost::asio::any_io_executor executor_; // the awaiting coroutine's
  bool done_ = false;
};

template <class T> using OpPtr = std::shared_ptr<Op<T>>;

// Runs `start(op)` on `strand`; the awaiting coroutine resumes with the value the op completes
// with.
template <class T, class Start> boost::asio::awaitable<T> on_strand(Strand strand, Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      [](auto handler, Strand strand, Start start) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler, strand);
        auto op = std::make_shared<Op<T>>(std::move(handler), std::move(executor));
        if (slot.is_connected()) {
          slot.assign([strand, weak = std::weak_ptr<Op<T>>(op)](boost::asio::cancellation_type) {
            boost::asio::post(strand, [weak] {
              if (auto op = weak.lock()) op->complete(OpFailure<T>::make("operation cancelled"));
            });
          });
        }
        // Dispatched: when the connection's strand is idle and this thread runs its context, the
        // work starts here and now (the op's answer is still posted, so the caller's state is
        // never re-entered); otherwise it queues behind what the strand already holds, in order.
        boost::asio::dispatch(strand, [op = std::move(op), start = std::move(start)]() mutable {
          start(std::move(op));
        });
      },
      boost::asio::use_awaitable, std::move(strand), std::move(start));
}

} // namespace quic::detail
