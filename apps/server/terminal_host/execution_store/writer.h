#pragma once
// The writer thread's side of the receipt store: it owns the journal's append descriptor.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apps/server/terminal_host/execution_store/execution_store.h"
#include "core/storage/unique_fd.h"

namespace terminal_host::execution_store {

// The answer to every write after one failed: what the files hold is no longer known.
inline core::Error failed_write() {
  return core::Error("execution receipt storage needs a restart after a failed write");
}

struct Writer {
  using Snapshot = std::vector<std::pair<Fingerprint, std::shared_ptr<const ExecutionRecord>>>;

  std::filesystem::path path;
  std::uint64_t length = 0; // the journal's size as the writer last left it
  std::shared_ptr<Shared> shared;
  storage::UniqueFd file; // none: the next pass writes the journal whole

  // Passes until the store closes with nothing pending, or a write fails: then the store is
  // marked failed, its undurable versions are taken back and waiting commits are answered.
  void run();

  core::Status open_for_append();
  core::Status append(const std::string& bytes);
  core::Status rewrite(const Snapshot& snapshot);
};

} // namespace terminal_host::execution_store
