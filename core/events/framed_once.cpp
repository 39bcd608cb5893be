#include "core/events/framed_once.h"

namespace core::shared {

FramedOnce::Cell &FramedOnce::cell(std::size_t framing) {
  if (framing < 2) return remote_[framing];
  if (framing < 4) {
    std::call_once(loopback_once_, [this] { loopback_ = std::make_unique<std::array<Cell, 2>>(); });
    return (*loopback_)[framing - 2];
  }
  std::call_once(browser_once_, [this] { browser_ = std::make_unique<std::array<Cell, 4>>(); });
  return (*browser_)[framing - 4];
}

core::Result<FramedOnce::Frame>
FramedOnce::get_or_make(std::size_t framing, const std::function<core::Result<std::string>()> &make) {
  if (framing >= kFramings) return core::Error("unknown framing");
  Cell &place = cell(framing);
  // Held while making, so that two connections never encode the same frame twice.
  std::lock_guard lock(place.turn);
  if (!place.frame) place.frame = std::make_shared<const std::string>(TRY(make()));
  return place.frame;
}

bool FramedOnce::has_loopback_cells() const {
  // Read only after call_once, which publishes the block to every thread that calls it; a test
  // reads it from the thread that sent.
  return loopback_ != nullptr;
}

bool FramedOnce::has_browser_cells() const { return browser_ != nullptr; }

} // namespace core::shared
