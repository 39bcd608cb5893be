#pragma once
// The services the session manager opens beside its terminals that live elsewhere: managed
// executions and the recent-folders list. Until they are built the manager holds their null
// forms: no run is active or started, no folder is remembered. Nothing fake is reported.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error/result.h"

namespace terminal_host::sessions {

class ExecutionService {
public:
  virtual ~ExecutionService() = default;
  // Stops every active run and waits until each has ended; the first error.
  virtual boost::asio::awaitable<core::Status> shutdown() = 0;
};

class RecentFolderList {
public:
  virtual ~RecentFolderList() = default;
  // The folders most worth offering first at `now`.
  virtual std::vector<std::filesystem::path>
  ranked(std::chrono::system_clock::time_point now) const = 0;
};

class NoExecutions final : public ExecutionService {
public:
  boost::asio::awaitable<core::Status> shutdown() override { co_return core::ok(); }
};

class NoRecentFolders final : public RecentFolderList {
public:
  std::vector<std::filesystem::path> ranked(std::chrono::system_clock::time_point) const override {
    return {};
  }
};

} // namespace terminal_host::sessions
