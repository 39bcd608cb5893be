#pragma once
// The execution service the session manager opens beside its terminals: the host's runner of
// managed runs, or the null form (no run is active or started; nothing fake is reported).

#include <boost/asio/awaitable.hpp>

#include "core/error/result.h"

namespace terminal_host::executions {

class ExecutionService {
public:
  virtual ~ExecutionService() = default;
  // Stops every active run and waits until each has ended; the first error.
  virtual boost::asio::awaitable<core::Status> shutdown() = 0;
};

class NoExecutions final : public ExecutionService {
public:
  boost::asio::awaitable<core::Status> shutdown() override { co_return core::ok(); }
};

} // namespace terminal_host::executions
