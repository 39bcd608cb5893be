#pragma once
// The text a command or an event is sent as, for the tests of the wire envelopes.

#include <gtest/gtest.h>

#include <string>

#include "core/commands/client_command.h"
#include "core/events/server_event.h"

namespace core::testing {

inline std::string written(const shared::ClientCommand& command) {
  std::string out;
  EXPECT_TRUE(shared::ClientCommand::serialize(command, out).ok());
  return out;
}

inline std::string written(const shared::ServerEvent& event) {
  std::string out;
  EXPECT_TRUE(shared::ServerEvent::serialize(event, out).ok());
  return out;
}

} // namespace core::testing
