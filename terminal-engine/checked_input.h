#pragma once
// An input event the engine has checked against the input limits, so that the encoder takes it
// without checking it again: a window's event passes the engine's check once on its way to the
// PTY, whether the check ran where the event was queued or in the encoder.
//
//   auto checked = TRY(emulator::check_input(std::move(event))); // validate_input's refusals
//   auto bytes = TRY(emulator.encode_input(checked));            // encoded, not checked again

#include <utility>

#include "core/error/result.h"
#include "core/terminal/input.h"

namespace terminal_engine::emulator {

class CheckedInput;

// validate_input, keeping the event it passed.
core::Result<CheckedInput> check_input(core::terminal::InputEvent event);

// Only check_input makes one.
class CheckedInput {
public:
  const core::terminal::InputEvent& event() const { return event_; }

private:
  friend core::Result<CheckedInput> check_input(core::terminal::InputEvent event);
  explicit CheckedInput(core::terminal::InputEvent event) : event_(std::move(event)) {}

  core::terminal::InputEvent event_;
};

} // namespace terminal_engine::emulator
