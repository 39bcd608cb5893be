#pragma once
// A read that serves several windows at once: the walk of a history they view together, the
// texts of its commits, the listing of a change list they share. Whoever started it, it is
// counted for whichever of the windows that want it now the pool serves first (of those that may
// be served, the one holding fewest reads), so a window never waits behind the busy window that
// happened to ask first; and it is stopped only once every one of them stopped wanting it.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "apps/server/terminal_host/repository/worker/worker.h"

namespace terminal_host::repository::worker {

class Sharers : public std::enable_shared_from_this<Sharers> {
  struct Entry {
    Owner owner;
    const std::atomic<bool> *stop;
  };

public:
  // One window's part in the reads, as long as it lives.
  class Part {
  public:
    Part(Part &&other) noexcept : of_(std::move(other.of_)), at_(other.at_) {}
    Part &operator=(Part &&) = delete;
    ~Part();

  private:
    friend class Sharers;
    Part(std::shared_ptr<Sharers> of, std::list<Entry>::iterator at)
        : of_(std::move(of)), at_(at) {}
    std::shared_ptr<Sharers> of_;
    std::list<Entry>::iterator at_;
  };

  static std::shared_ptr<Sharers> make() { return std::make_shared<Sharers>(); }

  // Counts `owner` among those who want the reads while the part lives; `stop`, when given, says
  // it no longer wants them before that (it must outlive the part).
  Part join(Owner owner, const std::atomic<bool> *stop = nullptr);

  // The pool's side: the owners now, in the order they joined (none when nobody wants them);
  // whether there are some and every one has stopped.
  std::vector<Owner> owners() const;
  bool all_stopped() const;
  // Reads of these sharers waiting for their turn now: only then does a change of the owners
  // make the pool look again at who goes next.
  mutable std::atomic<std::size_t> waiting{0};

private:
  void changed() const;

  mutable std::mutex mutex_;
  std::list<Entry> entries_;
};

} // namespace terminal_host::repository::worker
