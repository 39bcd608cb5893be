/*
 * Turns failed results into a reported test failure plus an exception, and drives a terminal
 * through the manager: typed input goes in by `input_for`, text comes back from an attachment's
 * replica.
 */
#include "apps/server/tests/support/manager_helpers.h"

#include <chrono>

namespace terminal_host::test {

void ok(core::Status status) {
  EXPECT_TRUE(status.ok()) << status.error().report();
  if (!status.ok()) throw std::runtime_error("unexpected failure");
}

void type_line(sessions::SessionManager &manager, std::uint64_t id, std::uint64_t client,
               std::string line) {
  ok(manager.input_for(id, client, core::terminal::TextInput{std::move(line)}));
  core::terminal::KeyInput enter;
  enter.key = "Enter";
  ok(manager.input_for(id, client, std::move(enter)));
}

std::string published_until(sessions::SessionManager &manager, std::uint64_t id,
                            const std::string &needle) {
  auto attachment = ok(manager.attach(id));
  auto &replica = attachment.viewing.replica();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text;
  for (;;) {
    sessions::PublishedRef published = replica.get_and_update();
    // A publication without a checkpoint leaves the earlier text in place, so the deadline returns
    // the last checkpoint seen.
    if (published && published->snapshot->checkpoint) text = *published->snapshot->checkpoint;
    if (text.find(needle) != std::string::npos || std::chrono::steady_clock::now() >= deadline) {
      return text;
    }
    // Waits only for what remains of the one deadline, so frequent publications cannot prolong it.
    replica.wait_changed_for(deadline - std::chrono::steady_clock::now());
  }
}

} // namespace terminal_host::test
