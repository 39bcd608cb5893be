// The windows that want a read serving several of them, as the pool reads them.

#include "apps/server/terminal_host/repository/worker/sharers.h"

#include "apps/server/terminal_host/repository/worker/turns.h"

namespace terminal_host::repository::worker {

Sharers::Part::~Part() {
  // A moved-from part holds no sharers, so the entry is erased once, by the part that holds it
  // last.
  if (!of_) return;
  {
    std::lock_guard lock(of_->mutex_);
    of_->entries_.erase(at_);
  }
  // Called once the mutex is released, as owners() and all_stopped() lock the same non-recursive
  // one.
  of_->changed();
}

Sharers::Part Sharers::join(Owner owner, const std::atomic<bool> *stop) {
  std::list<Entry>::iterator at;
  {
    std::lock_guard lock(mutex_);
    // A list keeps this iterator valid while others join or leave.
    at = entries_.insert(entries_.end(), Entry{owner, stop});
  }
  changed();
  return Part(shared_from_this(), at);
}

std::vector<Owner> Sharers::owners() const {
  std::lock_guard lock(mutex_);
  std::vector<Owner> out;
  out.reserve(entries_.size());
  for (const Entry &entry : entries_) out.push_back(entry.owner);
  return out;
}

bool Sharers::all_stopped() const {
  std::lock_guard lock(mutex_);
  // Without this, the loop would find nobody still wanting the reads and answer true.
  if (entries_.empty()) return false;
  for (const Entry &entry : entries_)
    if (entry.stop == nullptr || !entry.stop->load()) return false;
  return true;
}

void Sharers::changed() const {
  if (waiting.load() > 0) pool::owners_changed();
}

} // namespace terminal_host::repository::worker
