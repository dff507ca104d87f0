// The note heads: two small fully connected networks that label each decoded interval with a velocity
// (a pedal's value), sub-frame refinements of both ends, and whether each end is real.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "transcribe/transcriber.h"

namespace nv {

inline constexpr size_t kHeadInputWidth = 3 * kContextWidth;  // 768
inline constexpr size_t kVelocityClasses = 128;
inline constexpr size_t kOfOutputs = 4;

// y = W x + b within the sizes at hand: rows = min(bias, weights / in, y), columns = min(x, in). Rows of
// y beyond that are left as they are. A layer of 0 inputs leaves y unchanged.
void dense_head(const DenseLayer& layer, std::span<const float> x, std::span<float> y);

// The exact GELU in 32-bit floats.
float gelu(float z);

// Sub-frame correction in frames, within [-0.5, 0.5], from a logit: the mean of the continuous Bernoulli
// distribution with p = sigmoid(o), less 0.5, divided by 0.99.
double end_refinement(float logit);

// The buffers of one segment's labelling, reused for every interval.
struct HeadBuffers {
  std::vector<float> input = std::vector<float>(kHeadInputWidth);
  std::vector<float> hidden;
  std::vector<float> logits = std::vector<float>(kVelocityClasses);
  std::vector<float> of = std::vector<float>(kOfOutputs);
  explicit HeadBuffers(const Transcriber& t) : hidden(t.velocity[0].out) {}
};

struct HeadLabel {
  uint8_t velocity = 0;
  double d_on = 0.0;   // frames
  double d_off = 0.0;  // frames
  float o_on = 0.0f;   // > 0: the onset is real
  float o_off = 0.0f;  // > 0: the offset is real
};

// Labels one interval from the context vectors of its class at its begin and end frames (256 values each).
HeadLabel label_interval(const Transcriber& t, std::span<const float> ctx_begin, std::span<const float> ctx_end,
                         HeadBuffers& buf);

}  // namespace nv
