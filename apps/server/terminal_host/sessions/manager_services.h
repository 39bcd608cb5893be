#pragma once
// The services the session manager opens beside its terminals that live elsewhere: managed
// executions (until given, the null form: no run is active or started; nothing fake is reported)
// and the recent-folders list, which counts the folders terminals report.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/folders/recent_folders.h"
#include "apps/server/terminal_host/sessions/state_writes.h"
#include "core/error/result.h"

namespace terminal_host::sessions {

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

class RecentFolderVisits final : public FolderVisits {
public:
  explicit RecentFolderVisits(std::shared_ptr<folders::RecentFolders> list)
      : list_(std::move(list)) {}
  void visit_at(const std::filesystem::path &folder,
                std::chrono::system_clock::time_point when) override {
    list_->visit_at(folder.native(), when);
  }

private:
  std::shared_ptr<folders::RecentFolders> list_;
};

} // namespace terminal_host::sessions
