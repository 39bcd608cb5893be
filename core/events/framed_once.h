#pragma once
// One event's encoded frame for each framing variant of the connections that send it, each made
// at most once by the first connection that needs it and reused by every other: what lets a
// publication many windows receive (a replica, the catalog, the workspace) be encoded once.
//
//   auto frame = cell.get_or_make(framing, [&] { return encode(event); });

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/error/result.h"

namespace core::shared {

class FramedOnce {
public:
  static constexpr std::size_t kFramings = 4;
  using Frame = std::shared_ptr<const std::string>;

  // The frame of this framing, made by `make` when there is none yet. A failed make leaves the
  // cell empty for the next caller.
  core::Result<Frame> get_or_make(std::size_t framing,
                                  const std::function<core::Result<std::string>()> &make);

private:
  std::mutex mutex_;
  std::array<Frame, kFramings> frames_;
};

} // namespace core::shared
