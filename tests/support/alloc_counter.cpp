// Every form of the global allocation functions, over malloc, so none mixes with the sanitizers' own;
// each call is counted.
#include "tests/support/alloc_counter.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace nv::testing {
namespace {

// Replaces the program's global new and delete with versions over malloc and free, where each new
// passes through note_allocation before it asks for memory. The switch is per thread but the
// counts are shared, so a watch leaves out threads that did not turn counting on, while the counts
// of those that did add up.
thread_local bool t_counting = false;
std::atomic<uint64_t> g_counted{0};
std::atomic<uint64_t> g_total{0};

void note_allocation() {
  // Relaxed order is enough, as no other data is published through these counters.
  g_total.fetch_add(1, std::memory_order_relaxed);
  if (t_counting) g_counted.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
  note_allocation();
  // malloc may return null for size 0, which would look like a failure here, so one byte is
  // requested.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  note_allocation();
  const auto a = static_cast<std::size_t>(align);
  // Rounds up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at 64 become
  // 128, and 0 bytes become 64.
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded)) return p;
  throw std::bad_alloc();
}

// Failure is returned as null, and the attempt is still counted.
void* allocate_nothrow(std::size_t size) noexcept {
  note_allocation();
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void count_allocations(bool on) { t_counting = on; }
uint64_t counted_allocations() { return g_counted.load(); }
// Clears the count for all threads, not just the caller's.
void reset_counted_allocations() { g_counted = 0; }
uint64_t total_allocations() { return g_total.load(); }

}  // namespace nv::testing

void* operator new(std::size_t size) { return nv::testing::allocate(size); }
void* operator new[](std::size_t size) { return nv::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return nv::testing::allocate_nothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return nv::testing::allocate_nothrow(size); }
void* operator new(std::size_t size, std::align_val_t align) { return nv::testing::allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return nv::testing::allocate_aligned(size, align); }
// Memory from malloc and aligned_alloc is released alike by free, so the delete forms ignore size
// and alignment. Releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
