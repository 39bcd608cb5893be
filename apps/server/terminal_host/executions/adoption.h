#pragma once
// What the runner of a new daemon takes over in a live upgrade besides the pipe runs: the
// managed run a handed-over terminal carries, and the one decision every adopted run waits for.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/executions/stream_availability.h"

namespace terminal_host::executions {

// The adoption's one decision, taken once: true, the adopted runs go on here; false, they are
// let go of untouched (the predecessor keeps them).
class AdoptionDecision {
public:
  virtual ~AdoptionDecision() = default;
  // Waits for the decision; a decision already taken returns at once.
  virtual boost::asio::awaitable<bool> decided() const = 0;
};

// The managed run a handed-over terminal carries, as its terminal's hand-over describes it.
struct TerminalRunHandoff {
  // The terminal's block.
  std::uint64_t id = 0;
  std::optional<std::string> managed_run;
  std::optional<core::execution::StreamAvailability> managed_output;
  std::optional<std::uint64_t> managed_timeout_at_ms;
  std::optional<std::string> managed_collection_cwd;
};

} // namespace terminal_host::executions
