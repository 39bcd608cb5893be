#pragma once
// A connection's stream of what happens to one attached terminal: its replica changed (or
// ended), or its program wrote to the clipboard. When both are ready the one looked at first is
// chosen at random each time, so neither starves the other. A watcher that falls behind the
// clipboard's eight newest writes skips the lost ones; once the replica has ended the stream
// yields one last Changed and then ends, dropping its viewer (which wakes the owner).
//
//   ActivityStream stream(id, std::move(attachment.viewing), std::move(attachment.clipboard));
//   while (auto item = co_await stream.next()) handle(item->first, item->second);

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/sessions/session_handle.h"

namespace terminal_host::sessions {

struct Activity {
  enum class Kind { Changed, Clipboard };
  Kind kind = Kind::Changed;
  std::shared_ptr<const core::terminal::ClipboardWrite> clipboard; // with Clipboard
};

using ClipboardReceiver =
    core::async::BroadcastReceiver<std::shared_ptr<const core::terminal::ClipboardWrite>>;
using ClipboardResult =
    core::async::BroadcastResult<std::shared_ptr<const core::terminal::ClipboardWrite>>;

class ActivityStream {
public:
  ActivityStream(std::uint64_t id, Viewer viewing, std::optional<ClipboardReceiver> clipboard);

  // The next item; none once the stream has ended.
  boost::asio::awaitable<std::optional<std::pair<std::uint64_t, Activity>>> next();

private:
  // An item that is ready now, without waiting.
  std::optional<Activity> ready();
  std::optional<Activity> take_replica();
  std::optional<Activity> take_clipboard();

  std::uint64_t id_;
  std::optional<Viewer> viewing_;
  std::optional<ClipboardReceiver> clipboard_;
  // Found while waiting for the other source; given out first.
  std::optional<Activity> pending_clipboard_;
  bool pending_change_ = false;
  bool finished_ = false;
};

} // namespace terminal_host::sessions
