// Note heads: dense layers, GELU, the velocity argmax and the continuous-Bernoulli end refinement.
#include "transcribe/heads.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nv {

// Labels a decoded interval by running two dense networks over one combined input vector.
// label_interval builds that input, applies dense_head, gelu and dense_head for each network, and
// turns the results into a velocity index, two end corrections and two raw scores. Scratch values
// live in the caller's HeadBuffers, whose hidden vector both networks overwrite in turn.
void dense_head(const DenseLayer& layer, std::span<const float> x, std::span<float> y) {
  if (layer.in == 0) return;
  const size_t in = static_cast<size_t>(layer.in);
  const size_t rows = std::min({layer.bias.size(), layer.weights.size() / in, y.size()});
  const size_t cols = std::min(x.size(), in);
  for (size_t i = 0; i < rows; ++i) {
    const float* w = layer.weights.data() + i * in;
    // Negative zero is the exact neutral element of float addition.
    float acc = -0.0f;
    for (size_t k = 0; k < cols; ++k) acc += w[k] * x[k];
    y[i] = acc + layer.bias[i];
  }
}

float gelu(float z) { return z * 0.5f * (1.0f + std::erf(z / 1.4142135f)); }

double end_refinement(float logit) {
  const double o = logit;
  const double p = 1.0 / (std::exp(-o) + 1.0);
  double r = 0.0;
  // Both fractions have a pole at p = 0.5 and cancel only in exact arithmetic, so r stays 0 around
  // it. A logit of 2 gives p = 0.8808 and r = 1.1565 - 0.5 - 0.5 = 0.1565.
  if (!(p > 0.499 && p <= 0.501)) r = p / (2.0 * p - 1.0) + 1.0 / (std::log1p(-p) - std::log(p)) - 0.5;
  double d = r / 0.99;
  if (!(d >= -0.5)) d = -0.5;  // NaN too
  if (d > 0.5) d = 0.5;
  return d;
}

HeadLabel label_interval(const Transcriber& t, std::span<const float> ctx_begin, std::span<const float> ctx_end,
                         HeadBuffers& buf) {
  for (size_t k = 0; k < kContextWidth; ++k) {
    const float b = k < ctx_begin.size() ? ctx_begin[k] : 0.0f;
    const float e = k < ctx_end.size() ? ctx_end[k] : 0.0f;
    buf.input[k] = b;
    buf.input[kContextWidth + k] = e;
    buf.input[2 * kContextWidth + k] = b * e;
  }
  HeadLabel out;

  dense_head(t.velocity[0], buf.input, buf.hidden);
  for (float& h : buf.hidden) h = gelu(h);
  dense_head(t.velocity[1], buf.hidden, buf.logits);
  float best = -std::numeric_limits<float>::infinity();
  size_t best_i = 0;
  for (size_t i = 0; i < buf.logits.size(); ++i) {
    // Strict, so ties keep the lowest index and a NaN never wins.
    if (buf.logits[i] > best) {
      best = buf.logits[i];
      best_i = i;
    }
  }
  out.velocity = static_cast<uint8_t>(std::min<size_t>(best_i, 127));

  dense_head(t.of[0], buf.input, buf.hidden);
  for (float& h : buf.hidden) h = gelu(h);
  dense_head(t.of[1], buf.hidden, buf.of);
  out.d_on = end_refinement(buf.of[0]);
  out.d_off = end_refinement(buf.of[1]);
  out.o_on = buf.of[2];
  out.o_off = buf.of[3];
  return out;
}

}  // namespace nv
