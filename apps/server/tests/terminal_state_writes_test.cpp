// The owner's folder and program saves, through a workspace store that records what reaches it.

#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/state_writes.h"

namespace terminal_host::sessions {
namespace {

// The buffer starts zeroed, so a failed lookup gives an empty name and the comparison fails
// plainly.
std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// One object serves as both the store and the folder visits, so calls through either interface
// land in one list and their order relative to each other can be compared.
struct RecordingStore : TerminalStateStore, FolderVisits {
  core::Status update_terminal_cwd(std::uint64_t id, const std::filesystem::path &folder) override {
    record("cwd " + std::to_string(id) + " " + folder.string());
    // The call is recorded before this check, so a refused save still shows in the list.
    if (fail) return core::Error("the workspace file is read-only");
    return core::ok();
  }
  core::Status update_terminal_program(std::uint64_t id,
                                       const std::optional<std::vector<std::string>> &argv) override {
    std::string text = "program " + std::to_string(id);
    if (argv) {
      for (const auto &arg : *argv) text += " " + arg;
    } else {
      text += " none";
    }
    record(text);
    return core::ok();
  }
  core::Status retain_terminal_completion(std::uint64_t id,
                                          const core::workspace::TerminalCompletion &) override {
    record("completion " + std::to_string(id));
    return core::ok();
  }
  void visit_at(const std::filesystem::path &folder,
                std::chrono::system_clock::time_point) override {
    record("visit " + folder.string());
  }
  void record(std::string what) {
    // The saves run on the writer thread while the test reads the lists from its own, so both
    // sides take this lock.
    std::lock_guard lock(mutex);
    calls.push_back(std::move(what));
    threads.push_back(thread_name());
  }

  // Fails the folder save alone; the other operations ignore it. Set it before queueing a save, as
  // no lock guards it.
  bool fail = false;
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> threads;
};

TEST(TerminalStateWrites, RunInOrderOnTheWriterThread) {
  auto store = std::make_shared<RecordingStore>();
  (void)save_working_folder(store, store, 1, "/srv/a");
  (void)save_program(store, 2, std::vector<std::string>{"vim", "notes"});
  // The two saves above drop their signals. Waiting for the last one is enough, because writes run
  // in the order they were queued.
  auto done = save_program(store, 1, std::nullopt);
  EXPECT_TRUE(done.blocking_recv().has_value());
  std::lock_guard lock(store->mutex);
  EXPECT_EQ(store->calls, (std::vector<std::string>{"cwd 1 /srv/a", "visit /srv/a",
                                                    "program 2 vim notes", "program 1 none"}));
  for (const auto &name : store->threads) EXPECT_EQ(name, "terminal-writes");
}

TEST(TerminalStateWrites, AFailedFolderSaveStillRecordsTheVisitAndCompletes) {
  auto store = std::make_shared<RecordingStore>();
  store->fail = true;
  auto done = save_working_folder(store, store, 7, "/srv/b");
  // A value here means that the signal came, not that the save worked: the store refused the
  // folder.
  EXPECT_TRUE(done.blocking_recv().has_value());
  std::lock_guard lock(store->mutex);
  EXPECT_EQ(store->calls, (std::vector<std::string>{"cwd 7 /srv/b", "visit /srv/b"}));
}

} // namespace
} // namespace terminal_host::sessions
