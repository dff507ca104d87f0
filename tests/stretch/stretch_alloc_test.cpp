// The stretch engine's audio-thread calls allocate nothing: the test program allocates through the
// counting allocation functions, which count every call made while a watch is open.
#include <gtest/gtest.h>

#include <vector>

#include "stretch/qnv_stretch.h"
#include "stretch/stretch_engine.h"
#include "tests/support/alloc_counter.h"

namespace {

using nv::testing::AllocationWatch;
using nv::testing::counted_allocations;

TEST(StretchRealtime, TheCounterSeesAllocations) {
  {
    AllocationWatch watch;
    std::vector<float> v(10);
    EXPECT_EQ(v.size(), 10u);
  }
  EXPECT_EQ(counted_allocations(), 1u);
}

TEST(StretchRealtime, ResetSeekAndProcessDoNotAllocate) {
  qnv_stretch* e = qnv_stretch_create(2, 48000.0f);
  ASSERT_NE(e, nullptr);
  e->seed_random_for_tests(5);
  std::vector<float> in_l(4096), in_r(4096), out_l(1024), out_r(1024), zeros(4096, 0.0f);
  for (std::size_t i = 0; i < in_l.size(); ++i) {
    in_l[i] = static_cast<float>((i * 7919) % 200) / 100.0f - 1.0f;
    in_r[i] = static_cast<float>((i * 104729) % 300) / 150.0f - 1.0f;
  }
  const float* in[2] = {in_l.data(), in_r.data()};
  const float* silent[2] = {zeros.data(), zeros.data()};
  float* out[2] = {out_l.data(), out_r.data()};
  bool bypassed = false;
  {
    AllocationWatch watch;
    qnv_stretch_reset(e);
    qnv_stretch_seek(e, in, qnv_stretch_input_latency(e), 1.0);
    // Speeds from 0.1 (jitter) to 2, a jump, empty calls, oversized input, and the silence bypass.
    for (int k = 0; k < 60; ++k) {
      const int counts[] = {51, 256, 512, 1024, 0, 4096};
      qnv_stretch_process(e, in, counts[k % 6], out, 512);
    }
    qnv_stretch_seek(e, in, 100, 0.1);
    for (int k = 0; k < 60; ++k) qnv_stretch_process(e, silent, 512, out, 1024);
    bypassed = !e->active;
    qnv_stretch_process(e, in, 512, out, 0);
    qnv_stretch_process(e, in, 0, out, 0);
  }
  EXPECT_TRUE(bypassed);
  EXPECT_EQ(counted_allocations(), 0u);
  qnv_stretch_destroy(e);
}

}  // namespace
