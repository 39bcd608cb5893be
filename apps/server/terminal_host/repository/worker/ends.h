#pragma once
// A worker's pipe ends as the event loop that serves it knows them: registered with that loop's
// poller at the worker's first exchange there and kept so for the worker's life, since
// registering them for each exchange (and marking them non-blocking again) cost a small job more
// than the rest of its exchange. They never own the worker's descriptors: the worker drops them
// from the poller before it closes its descriptors, so a number the system hands out again is
// never taken for the old pipe. A worker served by another loop next is dropped from the first
// one's poller, and a loop that ends drops every worker registered with it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <list>
#include <optional>

namespace terminal_host::repository::worker::pool {

class EndsOnLoop;

struct Ends {
  EndsOnLoop *loop = nullptr; // the loop they are registered with, if any
  std::optional<boost::asio::local::stream_protocol::socket> input;
  std::optional<boost::asio::posix::stream_descriptor> output;
  std::list<Ends *>::iterator at{}; // in the loop's list
};

// `ends` registered with the loop of `executor` for the descriptors `input` and `output`,
// registering them there if they are not yet.
Ends &registered(Ends &ends, int input, int output, const boost::asio::any_io_executor &executor);

// Drops `ends` from its loop's poller, if any; the descriptors stay open.
void drop(Ends &ends);

} // namespace terminal_host::repository::worker::pool
