// Counts calls to the global allocation functions, for the checks that the audio thread's work never
// allocates. A program gets the counting allocation functions by linking norvane_alloc_counter.
#pragma once

#include <cstdint>

namespace nv::testing {

// Counting on or off for the calling thread; what it counts adds to counted_allocations().
void count_allocations(bool on);
// Allocations counted since the last reset, on every thread that had counting on.
uint64_t counted_allocations();
void reset_counted_allocations();
// Every allocation of the program since it started.
uint64_t total_allocations();

// Resets the count and counts the calling thread's allocations while it lives.
class AllocationWatch {
 public:
  AllocationWatch() {
    reset_counted_allocations();
    count_allocations(true);
  }
  ~AllocationWatch() { count_allocations(false); }
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;
};

}  // namespace nv::testing
