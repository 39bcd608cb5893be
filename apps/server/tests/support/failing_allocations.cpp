#include "apps/server/tests/support/failing_allocations.h"

#include <cstdlib>
#include <new>

// Where allocations are checked, and where a failed one ends the program.
#include "apps/server/terminal_host/repository/worker/pool.h"

namespace host_test {
namespace {

// Allocations of this thread left before the one that fails; none fails while negative.
thread_local long FAIL_IN = -1;

} // namespace

#if defined(CALLOVERDINE_CHECKED_MEMORY)
bool allocations_can_fail() { return false; }
FailingAllocation::FailingAllocation(std::size_t) {}
FailingAllocation::~FailingAllocation() = default;
#else
bool allocations_can_fail() { return true; }
FailingAllocation::FailingAllocation(std::size_t n) { FAIL_IN = static_cast<long>(n); }
FailingAllocation::~FailingAllocation() { FAIL_IN = -1; }
#endif

} // namespace host_test

#if !defined(CALLOVERDINE_CHECKED_MEMORY)
// The program's allocation, as the standard library's own: from malloc, given back by the
// library's operator delete (free). Its other forms (arrays, no-throw) call this one.
void *operator new(std::size_t size) {
  if (host_test::FAIL_IN >= 0 && host_test::FAIL_IN-- == 0) throw std::bad_alloc();
  for (;;) {
    if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
#endif
