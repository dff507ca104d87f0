// Mixed-radix complex FFT and half-bin real transform for the stretch engine (single precision).
#include "stretch/fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/panic.h"

namespace nv::stretch {

namespace {

// Angles are formed in double precision and rounded to float before the single-precision cosine and sine,
// so every table holds exactly the same values whichever size asks for them.
void unit_phasor(double angle, float& re, float& im) {
  const auto a = static_cast<float>(angle);
  re = std::cos(a);
  im = std::sin(a);
}

// Radix 3 needs the cosine and sine of 120 degrees: the sine equals sin 60, and the cosine, -0.5,
// is written out in the butterfly.
constexpr float kSin60 = 0.8660254f;
constexpr float kCos72 = 0.309017f;
constexpr float kCos144 = -0.809017f;
constexpr float kSin72 = 0.95105654f;
constexpr float kSin144 = 0.58778524f;

}  // namespace

std::size_t choose_fft_size(std::size_t block) {
  // Two rounded-up halvings give q = ceil(block / 4). For 4410 samples q is 1103, e grows to 256,
  // f becomes 5 and the size is 4 * 256 * 5 = 5120.
  const std::size_t q = (((block + 1) >> 1) + 1) >> 1;
  std::size_t e = 1;
  while (e < std::min<std::size_t>(q, 16)) e *= 2;
  while (8 * e < q) e *= 2;
  // The loops left 8 * e >= q, so f is at most 8. Seven is raised to 8 because Fft::plan takes no
  // odd factor of 7, while 6 passes as 2 * 3.
  std::size_t f = (q + e - 1) / e;
  if (f == 7) f = 8;
  return 4 * e * f;
}

// ---------------------------------------------------------------------------------------------------------

void Pow2Fft::configure(std::size_t size) {
  // Zero needs its own test, since 0 & (0 - 1) is 0 and would pass as a power of two.
  if (size == 0 || (size & (size - 1)) != 0) panic("Pow2Fft size must be a power of two");
  size_ = size;
  // The highest index transform looks up is 3 * (size / 4 - 1), so three quarters of a turn are
  // enough: size 16 stores 12 entries and reads up to entry 9. The minimum of 1 covers size 1,
  // where 3 * size / 4 is 0.
  const std::size_t entries = std::max<std::size_t>(3 * size / 4, 1);
  table_re_.assign(entries, 0.0f);
  table_im_.assign(entries, 0.0f);
  for (std::size_t j = 0; j < entries; ++j) {
    unit_phasor(-2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(size), table_re_[j],
                table_im_[j]);
  }
}

void Pow2Fft::run(bool inverse, const float* in_re, const float* in_im, std::size_t stride, float* out_re,
                  float* out_im) const {
  transform(inverse, in_re, in_im, stride, out_re, out_im, size_);
}

// Splits the input by index modulo 4, transforms each part into its own quarter of the output,
// then merges the quarters in place. Sizes shrink by 4 until 4 or 2 is left, so 32 goes 32, 8, 2;
// the n == 1 case arises for a plan of size 1 alone.
void Pow2Fft::transform(bool inverse, const float* ir, const float* ii, std::size_t stride, float* o_re, float* o_im,
                        std::size_t n) const {
  if (n == 1) {
    o_re[0] = ir[0];
    o_im[0] = ii[0];
    return;
  }
  if (n == 2) {
    const float ar = ir[0], ai = ii[0], br = ir[stride], bi = ii[stride];
    o_re[0] = ar + br;
    o_im[0] = ai + bi;
    o_re[1] = ar - br;
    o_im[1] = ai - bi;
    return;
  }
  // y1 = b - i d (forward) or b + i d (inverse); y3 the other one.
  const auto butterfly = [inverse](float x0r, float x0i, float x1r, float x1i, float x2r, float x2i, float x3r,
                                   float x3i, float* yr, float* yi, std::size_t q) {
    // The inputs are taken by value, so the outputs may land on the slots they were loaded from,
    // as the merge loop below does.
    const float ar = x0r + x2r, ai = x0i + x2i;
    const float br = x0r - x2r, bi = x0i - x2i;
    const float cr = x1r + x3r, ci = x1i + x3i;
    const float dr = x1r - x3r, di = x1i - x3i;
    yr[0] = ar + cr;
    yi[0] = ai + ci;
    yr[2 * q] = ar - cr;
    yi[2 * q] = ai - ci;
    if (!inverse) {
      yr[q] = br + di;
      yi[q] = bi - dr;
      yr[3 * q] = br - di;
      yi[3 * q] = bi + dr;
    } else {
      yr[q] = br - di;
      yi[q] = bi + dr;
      yr[3 * q] = br + di;
      yi[3 * q] = bi - dr;
    }
  };
  if (n == 4) {
    butterfly(ir[0], ii[0], ir[stride], ii[stride], ir[2 * stride], ii[2 * stride], ir[3 * stride], ii[3 * stride],
              o_re, o_im, 1);
    return;
  }
  const std::size_t q = n / 4;
  for (std::size_t p = 0; p < 4; ++p) {
    // With n = 16 and stride 1, part p = 1 reads inputs 1, 5, 9 and 13 and fills outputs 4 to 7.
    transform(inverse, ir + p * stride, ii + p * stride, 4 * stride, o_re + p * q, o_im + p * q, q);
  }
  // The table is built for size_, so a stage of length n strides through it. In a size-64 plan the
  // n = 16 stage has step 4, and j = 3 uses entries 12, 24 and 36.
  const std::size_t step = size_ / n;
  const float sign = inverse ? -1.0f : 1.0f;
  const float* tr = table_re_.data();
  const float* ti = table_im_.data();
  for (std::size_t j = 0; j < q; ++j) {
    const std::size_t t1 = j * step, t2 = 2 * j * step, t3 = 3 * j * step;
    const float w1r = tr[t1], w1i = sign * ti[t1];
    const float w2r = tr[t2], w2i = sign * ti[t2];
    const float w3r = tr[t3], w3i = sign * ti[t3];
    const float x0r = o_re[j], x0i = o_im[j];
    const float y1r = o_re[j + q], y1i = o_im[j + q];
    const float y2r = o_re[j + 2 * q], y2i = o_im[j + 2 * q];
    const float y3r = o_re[j + 3 * q], y3i = o_im[j + 3 * q];
    butterfly(x0r, x0i, y1r * w1r - y1i * w1i, y1r * w1i + y1i * w1r, y2r * w2r - y2i * w2i, y2r * w2i + y2i * w2r,
              y3r * w3r - y3i * w3i, y3r * w3i + y3i * w3r, o_re + j, o_im + j, q);
  }
}

// ---------------------------------------------------------------------------------------------------------

void Fft::plan(std::size_t size) {
  // Zero has to be refused before the loop, which would halve it forever.
  if (size == 0) panic("Fft size must be positive");
  std::size_t d = 1, r = size;
  while (r % 2 == 0) {
    d *= 2;
    r /= 2;
  }
  if (r != 1 && r != 3 && r != 5) panic("Fft size must have an odd factor of 1, 3 or 5");
  size_ = size;
  pow2_size_ = d;
  odd_factor_ = r;
  pow2_.configure(d);
  steps_.clear();
  twiddle_re_.clear();
  twiddle_im_.clear();
  work_re_.clear();
  work_im_.clear();
  if (r == 1) {
    steps_.push_back({StepKind::pow2_whole, 0});
    return;
  }
  // The order is binding: the power-of-two parts read what the de-interleave wrote, and the
  // twiddles must be applied before the radix step mixes the sub-sequences.
  steps_.push_back({StepKind::deinterleave, r});
  for (std::size_t s = 0; s < r; ++s) steps_.push_back({StepKind::pow2_part, s});
  steps_.push_back({StepKind::twiddle, r});
  steps_.push_back({r == 3 ? StepKind::radix3 : StepKind::radix5, r});
  twiddle_re_.assign((r - 1) * d, 0.0f);
  twiddle_im_.assign((r - 1) * d, 0.0f);
  for (std::size_t s = 1; s < r; ++s) {
    for (std::size_t j = 0; j < d; ++j) {
      unit_phasor(-2.0 * std::numbers::pi * static_cast<double>(s * j) / static_cast<double>(size),
                  twiddle_re_[(s - 1) * d + j], twiddle_im_[(s - 1) * d + j]);
    }
  }
  work_re_.assign(size, 0.0f);
  work_im_.assign(size, 0.0f);
}

void Fft::run(bool inverse, const float* in_re, const float* in_im, float* out_re, float* out_im) {
  // Data passes between steps through the work arrays and the output arrays, so a caller that
  // drives run_step itself must keep the planned order, the same direction and the same output
  // pointers.
  for (const Step& step : steps_) run_step(inverse, step, in_re, in_im, out_re, out_im);
}

void Fft::run_step(bool inverse, const Step& step, const float* in_re, const float* in_im, float* out_re,
                   float* out_im) {
  const std::size_t d = pow2_size_, r = odd_factor_;
  const float sign = inverse ? -1.0f : 1.0f;
  switch (step.kind) {
    case StepKind::pow2_whole: pow2_.run(inverse, in_re, in_im, 1, out_re, out_im); break;
    case StepKind::deinterleave:
      for (std::size_t s = 0; s < r; ++s) {
        for (std::size_t j = 0; j < d; ++j) {
          // For size 12 (d = 4, r = 3), s = 1 gathers inputs 1, 4, 7 and 10 into work slots 4 to
          // 7.
          work_re_[s * d + j] = in_re[j * r + s];
          work_im_[s * d + j] = in_im[j * r + s];
        }
      }
      break;
    case StepKind::pow2_part: {
      const std::size_t o = step.param * d;
      pow2_.run(inverse, work_re_.data() + o, work_im_.data() + o, 1, out_re + o, out_im + o);
      break;
    }
    case StepKind::twiddle:
      for (std::size_t s = 1; s < r; ++s) {
        const float* wr = twiddle_re_.data() + (s - 1) * d;
        const float* wi = twiddle_im_.data() + (s - 1) * d;
        float* xr = out_re + s * d;
        float* xi = out_im + s * d;
        for (std::size_t j = 0; j < d; ++j) {
          const float a = xr[j], b = xi[j], c = wr[j], e = sign * wi[j];
          xr[j] = a * c - b * e;
          xi[j] = a * e + b * c;
        }
      }
      break;
    case StepKind::radix3: {
      const float s60 = sign * kSin60;
      for (std::size_t j = 0; j < d; ++j) {
        const float a0r = out_re[j], a0i = out_im[j];
        const float a1r = out_re[j + d], a1i = out_im[j + d];
        const float a2r = out_re[j + 2 * d], a2i = out_im[j + 2 * d];
        const float tr = a1r + a2r, ti = a1i + a2i;
        const float dr = a1r - a2r, di = a1i - a2i;
        // The cosine of 120 degrees is -1/2, hence the half of t. Three equal inputs of 1 give t =
        // 2, m = 0 and d = 0, so the outputs are 3, 0 and 0.
        const float mr = a0r - 0.5f * tr, mi = a0i - 0.5f * ti;
        out_re[j] = a0r + tr;
        out_im[j] = a0i + ti;
        // y1 = m - i sin60 d, y2 = m + i sin60 d.
        out_re[j + d] = mr + s60 * di;
        out_im[j + d] = mi - s60 * dr;
        out_re[j + 2 * d] = mr - s60 * di;
        out_im[j + 2 * d] = mi + s60 * dr;
      }
      break;
    }
    case StepKind::radix5: {
      const float s1 = sign * kSin72, s2 = sign * kSin144;
      for (std::size_t j = 0; j < d; ++j) {
        const float a0r = out_re[j], a0i = out_im[j];
        const float a1r = out_re[j + d], a1i = out_im[j + d];
        const float a2r = out_re[j + 2 * d], a2i = out_im[j + 2 * d];
        const float a3r = out_re[j + 3 * d], a3i = out_im[j + 3 * d];
        const float a4r = out_re[j + 4 * d], a4i = out_im[j + 4 * d];
        const float t1r = a1r + a4r, t1i = a1i + a4i, d1r = a1r - a4r, d1i = a1i - a4i;
        const float t2r = a2r + a3r, t2i = a2i + a3i, d2r = a2r - a3r, d2i = a2i - a3i;
        // Inputs 1 and 4, like 2 and 3, have conjugate factors, so their sums take the cosines and
        // their differences the sines. For outputs 2 and 3 the angles double to 144 and 288
        // degrees; cos 288 = cos 72 and sin 288 = -sin 72 explain the swapped constants and the
        // minus in n2.
        const float m1r = a0r + kCos72 * t1r + kCos144 * t2r, m1i = a0i + kCos72 * t1i + kCos144 * t2i;
        const float m2r = a0r + kCos144 * t1r + kCos72 * t2r, m2i = a0i + kCos144 * t1i + kCos72 * t2i;
        // y1 = m1 - i (s1 d1 + s2 d2), y4 = m1 + i (...); y2 = m2 - i (s2 d1 - s1 d2), y3 = m2 + i (...).
        const float n1r = s1 * d1r + s2 * d2r, n1i = s1 * d1i + s2 * d2i;
        const float n2r = s2 * d1r - s1 * d2r, n2i = s2 * d1i - s1 * d2i;
        out_re[j] = a0r + t1r + t2r;
        out_im[j] = a0i + t1i + t2i;
        out_re[j + d] = m1r + n1i;
        out_im[j + d] = m1i - n1r;
        out_re[j + 4 * d] = m1r - n1i;
        out_im[j + 4 * d] = m1i + n1r;
        out_re[j + 2 * d] = m2r + n2i;
        out_im[j + 2 * d] = m2i - n2r;
        out_re[j + 3 * d] = m2r - n2i;
        out_im[j + 3 * d] = m2i + n2r;
      }
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------

void HalfBinFft::configure(std::size_t size) {
  if (size < 4 || size % 4 != 0) panic("HalfBinFft size must be a multiple of 4");
  size_ = size;
  const std::size_t m = size / 2;
  const double n = static_cast<double>(size);
  bin_tw_re_.assign(size / 4 + 1, 0.0f);
  bin_tw_im_.assign(size / 4 + 1, 0.0f);
  for (std::size_t k = 0; k <= size / 4; ++k) {
    // The half in k + 0.5 is the bin offset; the extra quarter turn supplies the factor -i needed
    // to separate the odd samples from the packed transform.
    unit_phasor(-(2.0 * std::numbers::pi * (static_cast<double>(k) + 0.5) / n + std::numbers::pi / 2), bin_tw_re_[k],
                bin_tw_im_[k]);
  }
  pair_tw_re_.assign(m, 0.0f);
  pair_tw_im_.assign(m, 0.0f);
  for (std::size_t i = 0; i < m; ++i) {
    unit_phasor(-2.0 * std::numbers::pi * static_cast<double>(i) / n, pair_tw_re_[i], pair_tw_im_[i]);
  }
  buf_a_.assign(2 * m, 0.0f);
  buf_b_.assign(2 * m, 0.0f);
  fft_.plan(m);
}

void HalfBinFft::forward(const float* samples, float* bins) {
  const std::size_t m = size_ / 2;
  float* zr = buf_a_.data();
  float* zi = buf_a_.data() + m;
  for (std::size_t i = 0; i < m; ++i) {
    // Two neighbouring samples become one complex value, so a transform of N / 2 points is enough.
    // Turning pair i by i / N of a circle shifts the bins by the half step.
    const float xr = samples[2 * i], xi = samples[2 * i + 1];
    const float pr = pair_tw_re_[i], pi = pair_tw_im_[i];
    zr[i] = xr * pr - xi * pi;
    zi[i] = xr * pi + xi * pr;
  }
  float* yr = buf_b_.data();
  float* yi = buf_b_.data() + m;
  fft_.run(false, zr, zi, yr, yi);
  // One pass produces bins k and m - 1 - k together. At k = m / 2 the two middle bins are computed
  // a second time: for N = 8 the pairs are (0, 3), (1, 2) and (2, 1). The repeat reads unchanged
  // input, as this loop does not write to the source buffer.
  for (std::size_t k = 0; k <= m / 2; ++k) {
    const std::size_t kk = m - 1 - k;
    const float zkr = yr[k], zki = yi[k];
    const float ykr = yr[kk], yki = yi[kk];
    // A = (Z[k] + conj Y) / 2, B = (Z[k] - conj Y) / 2.
    const float ar = (zkr + ykr) * 0.5f, ai = (zki - yki) * 0.5f;
    const float br = (zkr - ykr) * 0.5f, bi = (zki + yki) * 0.5f;
    const float tr = bin_tw_re_[k], ti = bin_tw_im_[k];
    const float btr = br * tr - bi * ti, bti = br * ti + bi * tr;
    bins[2 * k] = ar + btr;
    bins[2 * k + 1] = ai + bti;
    bins[2 * kk] = ar - btr;
    bins[2 * kk + 1] = -(ai - bti);
  }
}

void HalfBinFft::inverse(const float* bins, float* samples) {
  const std::size_t m = size_ / 2;
  float* zr = buf_a_.data();
  float* zi = buf_a_.data() + m;
  for (std::size_t k = 0; k <= m / 2; ++k) {
    const std::size_t kk = m - 1 - k;
    const float xr = bins[2 * k], xi = bins[2 * k + 1];
    const float yr = bins[2 * kk], yi = bins[2 * kk + 1];
    // The halving done in forward is left out here, which doubles the values. With the factor N /
    // 2 of the unnormalised FFT the samples come back N times as large, for N = 8 by 2 * 4.
    const float ar = xr + yr, ai = xi - yi;
    const float br = xr - yr, bi = xi + yi;
    // B x conj(t[k]).
    const float tr = bin_tw_re_[k], ti = -bin_tw_im_[k];
    const float btr = br * tr - bi * ti, bti = br * ti + bi * tr;
    zr[k] = ar + btr;
    zi[k] = ai + bti;
    zr[kk] = ar - btr;
    zi[kk] = -(ai - bti);
  }
  float* outr = buf_b_.data();
  float* outi = buf_b_.data() + m;
  fft_.run(true, zr, zi, outr, outi);
  for (std::size_t i = 0; i < m; ++i) {
    const float a = outr[i], b = outi[i];
    // The conjugate twiddle undoes the rotation in forward; then the real part is the even sample
    // and the imaginary part the odd one.
    const float pr = pair_tw_re_[i], pi = -pair_tw_im_[i];
    samples[2 * i] = a * pr - b * pi;
    samples[2 * i + 1] = a * pi + b * pr;
  }
}

}  // namespace nv::stretch
