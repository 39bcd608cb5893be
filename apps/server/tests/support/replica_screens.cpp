/*
 * Feeds replica frames from a channel into the engine's replicas and keeps the latest snapshot of
 * each terminal, which screen() turns into text. screen_until is the loop on top: it checks the
 * text, reads one event, applies it and checks again. A terminal whose full frame was missed is
 * asked for again, because a change needs the text it builds on.
 */
#include "apps/server/tests/support/replica_screens.h"

#include <set>
#include <variant>

#include "core/events/session_events.h"

namespace terminal_host::test {

namespace event = core::shared::event;

ReplicaScreens::ReplicaScreens() : replicas_(std::make_shared<terminal_engine::LimitCounts>()) {}

core::Status ReplicaScreens::apply(const ServerEvent &e) {
  const auto *replica = std::get_if<event::Replica>(&e.value);
  if (!replica) return core::ok();
  frames_.push_back(*replica->value);
  auto snapshot = TRY(replicas_.apply(*replica->value));
  // The id is read before the snapshot is moved from.
  const std::uint64_t id = snapshot.session_id;
  shown_.insert_or_assign(id, std::move(snapshot));
  return core::ok();
}

std::string ReplicaScreens::screen(std::uint64_t id) const {
  const auto it = shown_.find(id);
  if (it == shown_.end()) return {};
  const auto &snapshot = it->second;
  const std::size_t cols = snapshot.size.cols;
  std::string text;
  // Cells lie row after row: at 80 columns the rows start at 0, 80, 160 and so on, and an
  // incomplete last row is left out. Without the check for zero columns the loop would never
  // advance.
  for (std::size_t at = 0; cols > 0 && at + cols <= snapshot.cells.size(); at += cols) {
    std::string row;
    for (std::size_t col = 0; col < cols; ++col)
      row += snapshot.cells[at + col].text;
    // For a blank row the search gives npos, and npos + 1 wraps to 0, so the whole row is erased.
    row.erase(row.find_last_not_of(' ') + 1);
    text += row + "\n";
  }
  return text;
}

asio::awaitable<core::Result<std::string>> screen_until(Channel &channel, ReplicaScreens &screens,
                                                        std::uint64_t id, std::string_view needle,
                                                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::set<std::uint64_t> resyncing;
  while (screens.screen(id).find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      co_return core::make_error("the copy never showed \"{}\":\n{}", needle, screens.screen(id));
    }
    // Only the time left is passed on, so a steady flow of other events cannot stretch the limit.
    auto next = co_await channel.next(left);
    if (!next) {
      co_return std::move(next).error().context(
          fmt::format("the copy never showed \"{}\" ({} frames):\n{}", needle,
                      screens.frames().size(), screens.screen(id)));
    }
    const auto *replica = std::get_if<event::Replica>(&next->value);
    if (replica && !is_full(*replica->value) &&
        screens.text(replica->value->metadata.session_id) == nullptr) {
      // The terminal's full frame went by before this copy began (read while the window waited
      // for another answer): like a window, ask for it again and wait for it.
      const std::uint64_t missing = replica->value->metadata.session_id;
      // Further changes may arrive before the full frame does; the set keeps it to one request per
      // terminal in this call.
      if (resyncing.insert(missing).second) {
        // A named command: a temporary inside the co_await is one GCC 12 destroys twice.
        const ClientCommand resync(core::shared::command::Resync{missing});
        CO_TRY_AWAIT(channel.send(resync));
      }
      continue;
    }
    CO_TRY(screens.apply(*next));
  }
  co_return screens.screen(id);
}

bool is_full(const core::shared::replication::ReplicaFrame &frame) {
  return std::holds_alternative<core::shared::replication::Full>(frame.update);
}

} // namespace terminal_host::test
