#pragma once
// Fairness for loops that wait on several sources: each pass tries the sources starting at one
// drawn at random, so a source that is always ready cannot starve the others.

#include <cstddef>
#include <cstdint>
#include <random>

namespace core::async {

// The source a pass over `sources` (at least 1) tries first, uniform over them.
inline std::size_t random_start(std::size_t sources) {
  thread_local std::minstd_rand draw(std::random_device{}());
  // minstd_rand draws 31-bit values: scale them to [0, sources).
  return static_cast<std::size_t>((std::uint64_t(draw() - draw.min()) * sources) >>
                                  31) % sources;
}

} // namespace core::async
