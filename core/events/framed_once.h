#pragma once
// One event's encoded frame for each framing variant of the connections that send it, each made
// at most once by the first connection that needs it and reused by every other: what lets a
// publication many windows receive (a replica, the catalog, the workspace) be encoded once.
//
//   auto frame = cell.get_or_make(framing, [&] { return encode(event); });
//
// Variants 0 and 1 (remote native windows) live inside the cache; 2 and 3 (native windows on
// this machine) and 4 to 7 (browser windows) are allocated the first time one of them is asked
// for, so an event only remote native windows receive costs two cells.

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
  static constexpr std::size_t kFramings = 8;
  using Frame = std::shared_ptr<const std::string>;

  // The frame of this framing, made by `make` when there is none yet. A failed make leaves the
  // cell empty for the next caller. Callers of one cell wait while it is being made; callers of
  // other cells do not.
  core::Result<Frame> get_or_make(std::size_t framing,
                                  const std::function<core::Result<std::string>()> &make);

  // Whether the cells of native windows on this machine (2, 3) or of browser windows (4 to 7)
  // have been allocated.
  bool has_loopback_cells() const;
  bool has_browser_cells() const;

private:
  struct Cell {
    std::mutex turn;
    Frame frame;
  };
  Cell &cell(std::size_t framing);

  std::array<Cell, 2> remote_;
  std::once_flag loopback_once_;
  std::unique_ptr<std::array<Cell, 2>> loopback_;
  std::once_flag browser_once_;
  std::unique_ptr<std::array<Cell, 4>> browser_;
};

} // namespace core::shared
