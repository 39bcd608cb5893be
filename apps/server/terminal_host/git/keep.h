#pragma once
// Keeping a history index alive: one task per index, from its making until nobody has viewed it
// for 60 seconds. It watches the repository's refs, refreshes the index after each settled
// change while somebody views it, tells the work-in-progress tracking of every change heard,
// and takes the index out of the registry once it has lingered unviewed.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace terminal_host::git::index {
class Index;
}

namespace terminal_host::git::history {

// How long an index stays after its last viewer left.
inline constexpr std::chrono::seconds kLinger{60};
// Ref changes settle after this long without another, or this long after the first.
inline constexpr std::chrono::milliseconds kRefsQuiet{75};
inline constexpr std::chrono::milliseconds kRefsSettleCap{500};

// The task; the registry starts it with each new index.
boost::asio::awaitable<void> keep(std::shared_ptr<index::Index> index);

// Ends every keeping task running now (the host stopping; tests ending): each wakes from any
// wait, posts no more work, drops its refs watch and its index and takes the index out of the
// registry. A task made later is kept as usual.
void stop_keeping();
// Completes once no keeping task runs any more: one stopped while its work was on the blocking
// executor waits for that work first.
boost::asio::awaitable<void> keeping_ended();

} // namespace terminal_host::git::history
