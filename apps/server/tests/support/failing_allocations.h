#pragma once
// Allocations made to fail on purpose, to show what a failed allocation leaves behind. Only in
// the builds where a failed allocation throws: the address checker's allocator ends the program
// instead, and there nothing is made to fail.
//
//   if (!host_test::allocations_can_fail()) GTEST_SKIP();
//   host_test::FailingAllocation failing(n);   // this thread's allocation after the next n throws

#include <cstddef>

namespace host_test {

bool allocations_can_fail();

// While one lives, the allocation of this thread after the next `n` throws std::bad_alloc; the
// others, and those of other threads, go on as usual.
class FailingAllocation {
public:
  explicit FailingAllocation(std::size_t n);
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation &) = delete;
  FailingAllocation &operator=(const FailingAllocation &) = delete;
};

} // namespace host_test
