#include "core/events/framed_once.h"

namespace core::shared {

core::Result<FramedOnce::Frame>
FramedOnce::get_or_make(std::size_t framing, const std::function<core::Result<std::string>()> &make) {
  if (framing >= kFramings) return core::Error("unknown framing");
  // Held while making, so that two connections never encode the same frame twice.
  std::lock_guard lock(mutex_);
  if (!frames_[framing]) {
    frames_[framing] = std::make_shared<const std::string>(TRY(make()));
  }
  return frames_[framing];
}

} // namespace core::shared
