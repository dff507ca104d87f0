// Note heads: the end refinement, the velocity argmax and the layer arithmetic within the sizes at hand.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "transcribe/heads.h"

namespace nv {
namespace {

// Pins the numeric edge cases of the note heads with layers small enough to work out by hand. The
// label test sets all weights to zero, so each layer's output is simply its bias, and the expected
// velocity and offsets can be read off the bias lists.
TEST(EndRefinement, Table) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float logit;
    double want;
    double tol;
  } cases[] = {
      {0.0f, 0.0, 0.0},       {0.004f, 0.0, 0.0},       {1.0f, 0.0828, 5e-5},  {2.0f, 0.1581, 5e-5},
      {-2.0f, -0.1581, 5e-5}, {10.0f, 0.4041, 5e-5},    {1e4f, 0.5, 0.0},      {-1e4f, -0.5, 0.0},
      {inf, 0.5, 0.0},        {std::nanf(""), -0.5, 0.0},
  };
  // A tolerance of 0 demands the exact value: 0.004 must give 0, and NaN must give -0.5 rather
  // than spread.
  for (const Case& c : cases) EXPECT_NEAR(end_refinement(c.logit), c.want, c.tol) << c.logit;
}

TEST(DenseHead, ComputesWithinTheSizesAtHand) {
  DenseLayer l{{1, 2, 3, 4, 5, 6}, {10, 20}, 3, 2};  // three rows declared, two biases
  std::vector<float> x{1, 1}, y{0, 0, -7};
  // Weights are stored row by row: 10 + 1 + 2 = 13 and 20 + 3 + 4 = 27, while the third element
  // keeps its -7.
  dense_head(l, x, y);
  EXPECT_EQ(y, (std::vector<float>{13, 27, -7}));  // the bias list limits the rows
  std::vector<float> short_x{1};
  dense_head(l, short_x, y);
  EXPECT_EQ(y, (std::vector<float>{11, 23, -7}));  // columns limited by the input
  DenseLayer empty{{}, {}, 0, 0};
  dense_head(empty, x, y);                         // a layer of 0 inputs changes nothing
  EXPECT_EQ(y, (std::vector<float>{11, 23, -7}));
}

TEST(LabelInterval, FirstMaximumWinsAndNaNNever) {
  Transcriber t;
  t.velocity[0] = DenseLayer{std::vector<float>(kHeadInputWidth, 0.0f), {0.0f}, 1, kHeadInputWidth};
  t.velocity[1] = DenseLayer{std::vector<float>(kVelocityClasses, 0.0f), std::vector<float>(kVelocityClasses, 0.0f),
                             kVelocityClasses, 1};
  t.of[0] = t.velocity[0];
  // The assertions below fix the output order: the two refinement logits for onset and offset,
  // then o_on and o_off.
  t.of[1] = DenseLayer{std::vector<float>(kOfOutputs, 0.0f), {0.5f, -0.5f, 3.0f, -3.0f}, kOfOutputs, 1};
  std::vector<float> ctx(kContextWidth, 1.0f);
  HeadBuffers buf(t);

  t.velocity[1].bias[40] = 2.0f;
  t.velocity[1].bias[90] = 2.0f;
  HeadLabel l = label_interval(t, ctx, ctx, buf);
  EXPECT_EQ(l.velocity, 40);
  EXPECT_EQ(l.o_on, 3.0f);
  EXPECT_EQ(l.o_off, -3.0f);
  EXPECT_DOUBLE_EQ(l.d_on, end_refinement(0.5f));
  EXPECT_DOUBLE_EQ(l.d_off, end_refinement(-0.5f));

  std::fill(t.velocity[1].bias.begin(), t.velocity[1].bias.end(), std::nanf(""));
  EXPECT_EQ(label_interval(t, ctx, ctx, buf).velocity, 0);
  // A negative score must still beat the NaNs, so the search cannot start from a best value of 0.
  t.velocity[1].bias[100] = -1.0f;
  EXPECT_EQ(label_interval(t, ctx, ctx, buf).velocity, 100);
}

TEST(Gelu, ExactForm) {
  EXPECT_EQ(gelu(0.0f), 0.0f);
  EXPECT_NEAR(gelu(1.0f), 0.8413447f, 1e-6);
  EXPECT_NEAR(gelu(-1.0f), -0.1586553f, 1e-6);
}

}  // namespace
}  // namespace nv
