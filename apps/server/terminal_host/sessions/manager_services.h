#pragma once
// The recent-folders list as the session manager opens it beside its terminals: it counts the
// folders terminals report.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <vector>

#include "apps/server/terminal_host/folders/recent_folders.h"
#include "apps/server/terminal_host/sessions/state_writes.h"

namespace terminal_host::sessions {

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
