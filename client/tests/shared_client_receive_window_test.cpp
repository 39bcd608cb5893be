// The receive window widens once while full replicas are owed and narrows when the last is settled.

#include <gtest/gtest.h>

#include <vector>

#include "client/tls/receive_window.h"

namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;
using core::shared::ClientCommand;
using core::shared::ServerEvent;

ServerEvent replica(std::uint64_t terminal, bool history_follows) {
  core::shared::replication::ReplicaFrame frame;
  frame.metadata.session_id = terminal;
  frame.metadata.history_follows = history_follows;
  return event::Replica{frame};
}

TEST(SharedClientReceiveWindow, WidensOnceAndNarrowsWhenNothingIsOwed) {
  std::vector<std::uint64_t> set;
  tls::ReceiveWindow window([&set](std::uint64_t bytes) { set.push_back(bytes); });

  window.sending(ClientCommand{command::Attach{7}});
  window.sending(ClientCommand{command::Attach{7}});
  window.sending(ClientCommand{command::Resync{9}});
  window.sending(ClientCommand{command::Detach{9}});
  EXPECT_EQ(set, std::vector<std::uint64_t>{tls::ReceiveWindow::kWide});

  window.received(replica(7, true));  // history still follows: 7 stays owed
  window.received(event::Detached{3}); // never owed: changes nothing
  window.received(replica(7, false));
  EXPECT_EQ(set.size(), 1u);
  window.received(event::Closed{9});
  EXPECT_EQ(set, (std::vector<std::uint64_t>{tls::ReceiveWindow::kWide, tls::ReceiveWindow::kNarrow}));
}

} // namespace
