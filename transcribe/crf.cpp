// Core network run and semi-Markov decoding.
#include "transcribe/crf.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "transcribe/core_session.h"

namespace nv {

namespace {

// Keeps an offset strictly after its onset in segment time, even when the head's shifts would make
// them meet or cross.
constexpr double kMinEventSeconds = 1e-8;

TranscribeError prediction(std::string text) { return TranscribeError(TranscribeErrorKind::Prediction, std::move(text)); }

int64_t total_order_key(double x) {
  int64_t k = std::bit_cast<int64_t>(x);
  return k ^ static_cast<int64_t>(static_cast<uint64_t>(k >> 63) >> 1);
}

float positive_part(float x) { return x > 0.0f ? x : 0.0f; }  // NaN gives 0

// Copies S's upper triangle into class-major rows. Blocks of end frames are first turned class-major
// through a small scratch (contiguous reads of the network's layout), then written row by row, so both
// sides of each copy walk memory in order.
void pack_scores(const float* s, size_t frames, float* dst, std::vector<float>& scratch) {
  const size_t T = frames;
  const size_t tri = T * (T + 1) / 2;
  constexpr size_t kEndBlock = 32;
  scratch.resize(kEndBlock * kEventClasses * T);
  for (size_t e0 = 0; e0 < T; e0 += kEndBlock) {
    const size_t e1 = std::min(T, e0 + kEndBlock);
    for (size_t e = e0; e < e1; ++e) {
      const float* src = s + e * T * kEventClasses;
      float* sc = scratch.data() + (e - e0) * kEventClasses * T;
      // Only begins up to e are read; cells with begin after end are never copied.
      for (size_t b = 0; b <= e; ++b) {
        const float* cell = src + b * kEventClasses;
        for (size_t c = 0; c < kEventClasses; ++c) sc[c * T + b] = cell[c];
      }
    }
    for (size_t c = 0; c < kEventClasses; ++c) {
      float* plane = dst + c * tri;
      const float* sc = scratch.data() + c * T;
      for (size_t b = 0; b < e1; ++b) {
        // Shifting the row start back by b lets e index it directly. With T = 4, row 1 starts at
        // 4, so interval [1, 3] lands at 4 - 1 + 3 = 6.
        float* row = plane + triangle_row(b, T) - b;  // indexed by e
        // A row that begins inside this block starts at its own b, since it has no earlier ends.
        for (size_t e = std::max(e0, b); e < e1; ++e) row[e] = sc[(e - e0) * kEventClasses * T + b];
      }
    }
  }
}

}  // namespace

bool event_before(const TranscriptionEvent& a, const TranscriptionEvent& b) {
  int64_t ao = total_order_key(a.onset), bo = total_order_key(b.onset);
  if (ao != bo) return ao < bo;
  int64_t af = total_order_key(a.offset), bf = total_order_key(b.offset);
  if (af != bf) return af < bf;
  return a.cls < b.cls;
}

void pack_outputs(std::span<const float> s, std::span<const float> ctx, size_t frames, NetworkOutputs& out) {
  // Must be set first: triangle() computes the size below from it.
  out.frames = frames;
  out.scores.resize(kEventClasses * out.triangle());
  pack_scores(s.data(), frames, out.scores.data(), out.scratch);
  out.ctx.assign(ctx.begin(), ctx.begin() + static_cast<ptrdiff_t>(kEventClasses * frames * kContextWidth));
}

// Checks the input size, fills the tensor, then runs the network and copies the results under the
// lock. The copy is the last step, so an error return leaves `out` as it was.
TranscribeResult<void> run_core_network(Transcriber& transcriber, std::span<const float> feats, NetworkOutputs& out) {
  constexpr size_t T = kFramesPerSegment;
  constexpr size_t kFeatValues = T * kFeaturesPerFrame;
  if (feats.size() != kFeatValues) {
    return transcribe_fail(TranscribeErrorKind::InvalidInput,
                           fmt::format("feats has {} floats, shape [1, {}, {}, {}] needs {}", feats.size(), T, kMelBands,
                                       kAnalysisWindows, kFeatValues));
  }
  Transcriber::Session& ses = *transcriber.session;

  const std::array<int64_t, 4> shape{1, static_cast<int64_t>(T), static_cast<int64_t>(kMelBands),
                                     static_cast<int64_t>(kAnalysisWindows)};
  // The input is prepared before the lock is taken, so threads sharing the session do not wait for
  // this copy.
  Ort::Value input{nullptr};
  try {
    Ort::AllocatorWithDefaultOptions alloc;
    input = Ort::Value::CreateTensor<float>(alloc, shape.data(), shape.size());
    std::memcpy(input.GetTensorMutableData<float>(), feats.data(), kFeatValues * sizeof(float));
  } catch (const Ort::Exception& e) {
    return tl::unexpected(prediction(fmt::format("input tensor: {}", e.what())));
  }

  std::unique_lock lock(ses.mutex);
  // Nothing here clears the flag, so once it is set each later run on this session ends with this
  // error.
  if (ses.poisoned) return tl::unexpected(prediction("session mutex poisoned"));
  try {
    Ort::AllocatorWithDefaultOptions alloc;
    // These own the name strings that output_names points to, so they must live until the last
    // lookup. Growing the vector moves the owners, not the strings.
    std::vector<Ort::AllocatedStringPtr> name_holders;
    std::vector<const char*> output_names;
    for (size_t i = 0; i < ses.session.GetOutputCount(); ++i) {
      name_holders.push_back(ses.session.GetOutputNameAllocated(i, alloc));
      output_names.push_back(name_holders.back().get());
    }
    const char* input_names[] = {"feats"};
    std::vector<Ort::Value> outputs;
    try {
      outputs = ses.session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names.data(), output_names.size());
    } catch (const Ort::Exception& e) {
      return tl::unexpected(prediction(fmt::format("run: {}", e.what())));
    }

    // The named output's values; its length is the product of its dimensions (a negative one counts as 0).
    auto find_output = [&](const char* name) -> TranscribeResult<std::span<const float>> {
      for (size_t i = 0; i < output_names.size() && i < outputs.size(); ++i) {
        if (std::strcmp(output_names[i], name) != 0) continue;
        try {
          Ort::Value& v = outputs[i];
          if (!v.IsTensor()) return tl::unexpected(prediction(fmt::format("output {}: not a tensor", name)));
          auto info = v.GetTensorTypeAndShapeInfo();
          if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            return tl::unexpected(prediction(fmt::format("output {}: not a tensor of 32-bit floats", name)));
          }
          size_t count = 1;
          for (int64_t d : info.GetShape()) count *= d > 0 ? static_cast<size_t>(d) : 0;
          // The span points into a tensor owned by `outputs` and is valid only while that vector
          // lives.
          return std::span<const float>(v.GetTensorData<float>(), count);
        } catch (const Ort::Exception& e) {
          return tl::unexpected(prediction(fmt::format("output {}: {}", name, e.what())));
        }
      }
      return tl::unexpected(prediction(fmt::format("output {} missing", name)));
    };
    auto s = find_output("S");
    if (!s) return tl::unexpected(s.error());
    auto ctx = find_output("ctx");
    if (!ctx) return tl::unexpected(ctx.error());
    // Indexing below uses the flat formulas for T = 691; shorter outputs are refused first.
    if (s->size() < T * T * kEventClasses) {
      return tl::unexpected(prediction(fmt::format("output S holds {} values, needs {}", s->size(), T * T * kEventClasses)));
    }
    if (ctx->size() < kEventClasses * T * kContextWidth) {
      return tl::unexpected(
          prediction(fmt::format("output ctx holds {} values, needs {}", ctx->size(), kEventClasses * T * kContextWidth)));
    }
    pack_outputs(*s, *ctx, T, out);
    return {};
  } catch (const Ort::Exception& e) {
    return tl::unexpected(prediction(fmt::format("run: {}", e.what())));
  } catch (...) {
    // onnxruntime errors return above without poisoning. Anything else, such as a failed
    // allocation, marks the session, and the unwinding then releases the lock.
    ses.poisoned = true;  // a failed internal check while holding the session
    throw;
  }
}

// Works backward, with V[p] the best total from frame p to the end and B[p] the choice made there,
// then walks forward from `start` reading the choices. Example with T = 3: [0,1] = 2, [0,2] = 2.5,
// [1,1] = 1, [2,2] = 0.5, [0,0] = -1, [1,2] = -3. V becomes 0.5, 1.5 and 3.5 for frames 2, 1, 0,
// and the walk from 0 yields (0,1), (1,1), (2,2).
std::vector<FrameInterval> decode_class(const float* scores, size_t frames, uint64_t start, DecodeScratch& scratch) {
  std::vector<FrameInterval> out;
  const size_t T = frames;
  if (T == 0) return out;
  scratch.v.assign(T, 0.0f);
  scratch.back.assign(T, -1);
  float* V = scratch.v.data();
  int64_t* B = scratch.back.data();
  auto diag = [&](size_t t) { return scores[triangle_row(t, T)]; };

  V[T - 1] = positive_part(diag(T - 1));
  // Counts T - 2 down to 0 without unsigned wrap, and with T = 1 does not run. Going down means V
  // is final for the later frames that vp reads.
  for (size_t p = T - 1; p-- > 0;) {
    // row[k] scores the interval [p, p + k]; candidate k >= 1 ends at e = p + k after V[e].
    const float* row = scores + triangle_row(p, T);
    const float* vp = V + p;
    const size_t len = T - p;
    // The greatest candidate first, in independent lanes the compiler can vectorise (a NaN candidate
    // never enters a lane), then the first candidate equal to it: the same choice as one scan that
    // replaces its best only on a strictly greater score.
    constexpr size_t kLanes = 8;
    float lane[kLanes];
    for (float& l : lane) l = -std::numeric_limits<float>::infinity();
    size_t k = 1;
    // With len = 20 the blocks cover k = 1 to 16, and the loop after it takes 17 to 19.
    for (; k + kLanes <= len; k += kLanes) {
      for (size_t j = 0; j < kLanes; ++j) {
        const float cand = vp[k + j] + row[k + j];
        lane[j] = cand > lane[j] ? cand : lane[j];
      }
    }
    for (; k < len; ++k) {
      const float cand = vp[k] + row[k];
      lane[0] = cand > lane[0] ? cand : lane[0];
    }
    float top = lane[0];
    for (size_t j = 1; j < kLanes; ++j) top = lane[j] > top ? lane[j] : top;
    // The fallback is to begin no longer interval at p and move on one frame; the strict test
    // below lets it win ties.
    float best = V[p + 1];
    int64_t best_k = -1;
    if (top > best) {
      // top came from one of these same sums, so the search finds it before the row ends.
      size_t first = 1;
      while (vp[first] + row[first] != top) ++first;
      best = top;
      // Stored one lower so that -1 stays free for "none": an interval ending at p + 1 is stored
      // as 0.
      best_k = static_cast<int64_t>(first) - 1;
    }
    B[p] = best_k;
    // The one-frame interval is independent of the choice above, so its score is added either way.
    V[p] = best + positive_part(row[0]);
  }

  size_t t = static_cast<size_t>(start);
  while (t < T - 1) {
    if (diag(t) > 0.0f) out.emplace_back(t, t);
    if (B[t] >= 0) {
      const size_t e = t + 1 + static_cast<size_t>(B[t]);
      out.emplace_back(t, e);
      // The next interval may begin on the frame where this one ends, as the recurrence adds V[e]
      // and not V[e + 1].
      t = e;
    } else {
      ++t;
    }
  }
  // The walk stops before the last frame, where only a one-frame interval is possible.
  if (diag(T - 1) > 0.0f) out.emplace_back(T - 1, T - 1);
  return out;
}

std::vector<TranscriptionEvent> decode_segment(const NetworkOutputs& outputs, const Transcriber& transcriber,
                                               uint64_t segment_start, std::array<uint64_t, kEventClasses>& start) {
  const size_t T = outputs.frames;
  const uint64_t last_inner_end = T >= 2 ? T - 2 : 0;  // an end at or after this frame may go on
  // A class without a real offset in this segment keeps 0 and is decoded from the next segment's
  // first frame.
  std::array<uint64_t, kEventClasses> next_end{};
  std::vector<TranscriptionEvent> events;
  DecodeScratch scratch;
  HeadBuffers buffers(transcriber);
  for (size_t c = 0; c < kEventClasses; ++c) {
    const auto intervals = decode_class(outputs.class_scores(c), T, start[c], scratch);
    double prev = 0.0;
    for (auto [b, e] : intervals) {
      const HeadLabel label = label_interval(transcriber, outputs.context(c, b), outputs.context(c, e), buffers);
      TranscriptionEvent ev;
      // Head shifts are fractions added to the frame numbers. Clamping to the previous offset
      // keeps one class's events from overlapping, and fmax returns the other operand if one is
      // NaN.
      ev.onset = std::fmax((static_cast<double>(b) + label.d_on) * kFrameSeconds, prev);
      ev.offset = std::fmax((static_cast<double>(e) + label.d_off) * kFrameSeconds, ev.onset + kMinEventSeconds);
      ev.cls = kClassValues[c];
      ev.velocity = label.velocity;
      // An interval touching the segment's edge may be cut off, so it needs the head's positive
      // vote. With T = 691 that means onsets at frame 0 and ends at 689 or 690; elsewhere the edge
      // counts as real.
      ev.onset_real = label.o_on > 0.0f || b != 0;
      ev.offset_real = label.o_off > 0.0f || e < last_inner_end;
      // Intervals come in rising order, so the last real end remains.
      if (ev.offset_real) next_end[c] = e;
      prev = ev.offset;
      events.push_back(ev);
    }
  }
  std::sort(events.begin(), events.end(), event_before);
  for (size_t c = 0; c < kEventClasses; ++c) {
    // Re-expresses the end in the next segment's frames. An end five frames past the hop gives 5;
    // one before the hop gives 0, and the test keeps the unsigned subtraction from wrapping.
    start[c] = next_end[c] > kSegmentHopFrames - 1 ? next_end[c] - kSegmentHopFrames : 0;
  }
  // For a segment starting at sample 0 the shift is -8 s, so an event 10 s into the segment is
  // placed at 2 s.
  const double shift = static_cast<double>(segment_start) / kWorkingRateHz - 8.0;
  for (TranscriptionEvent& ev : events) {
    ev.onset = std::fmax(shift + ev.onset, 0.0);
    // Uses the onset already clamped above, so an event wholly before zero collapses to zero
    // length at 0.
    ev.offset = std::fmax(shift + ev.offset, ev.onset);
  }
  return events;
}

// If the network run fails, `start` keeps its values, because only the decoding replaces them.
TranscribeResult<std::vector<TranscriptionEvent>> transcribe_segment(Transcriber& transcriber,
                                                                     std::span<const float> feats,
                                                                     uint64_t segment_start,
                                                                     std::array<uint64_t, kEventClasses>& start,
                                                                     NetworkOutputs& outputs) {
  auto run = run_core_network(transcriber, feats, outputs);
  if (!run) return tl::unexpected(run.error());
  return decode_segment(outputs, transcriber, segment_start, start);
}

}  // namespace nv
