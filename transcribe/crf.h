// The core network's run on one segment and the exact semi-Markov decoding of its interval scores,
// class by class, into labelled events in audio time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "transcribe/heads.h"
#include "transcribe/transcribe_types.h"
#include "transcribe/transcriber.h"

namespace nv {

// The network's outputs as the decoder reads them. The interval scores are kept class by class, and
// within a class as the upper triangle row by row: row b holds the scores of intervals [b, e] for
// e = b ... T-1, so the backward pass walks contiguous memory.
struct NetworkOutputs {
  size_t frames = 0;          // T
  std::vector<float> scores;  // kEventClasses triangles of T (T + 1) / 2 values
  std::vector<float> ctx;     // [class][frame][256]
  std::vector<float> scratch; // reused by the copy

  size_t triangle() const { return frames * (frames + 1) / 2; }
  const float* class_scores(size_t c) const { return scores.data() + c * triangle(); }
  std::span<const float> context(size_t c, size_t t) const {
    return {ctx.data() + (c * frames + t) * kContextWidth, kContextWidth};
  }
};

// Offset of row b in a class's triangle of T frames.
inline size_t triangle_row(size_t b, size_t frames) { return b * frames - b * (b - 1) / 2; }

// Fills the decoder's layout from "S" in the network's flat layout [end][begin][class] (at least
// T x T x 90 values) and "ctx" [class][frame][256] (at least 90 x T x 256 values). The buffers of `out`
// are reused: fresh memory of this size costs more to fault in than the copy itself.
void pack_outputs(std::span<const float> s, std::span<const float> ctx, size_t frames, NetworkOutputs& out);

// Runs the network on one feature block (691 x 1374 values) under the session mutex and copies its
// outputs into `out` (whose buffers are reused from segment to segment). Errors: InvalidInput "feats has {} floats, shape [1, 691, 229, 6] needs 949434"; Prediction
// "input tensor: {}", "session mutex poisoned", "run: {}", "output {} missing", "output {}: {}".
TranscribeResult<void> run_core_network(Transcriber& transcriber, std::span<const float> feats, NetworkOutputs& out);

using FrameInterval = std::pair<uint64_t, uint64_t>;  // begin and end frame, both inside the interval

// The reusable per-class work lists of the backward pass.
struct DecodeScratch {
  std::vector<float> v;
  std::vector<int64_t> back;
};

// Exact best set of intervals of one class (triangle of `frames` rows), extracted from frame `start` on.
// Ties keep the earlier candidate: no interval before an interval, a shorter before a longer one;
// positive one-frame scores always count. A NaN score never wins.
std::vector<FrameInterval> decode_class(const float* scores, size_t frames, uint64_t start, DecodeScratch& scratch);

// Decodes every class of one segment that starts at sample `segment_start`, labels the intervals with
// the heads, and returns the events in audio time sorted by (onset, offset, class). `start` holds each
// class's first frame to decode and is replaced by the next segment's.
std::vector<TranscriptionEvent> decode_segment(const NetworkOutputs& outputs, const Transcriber& transcriber,
                                               uint64_t segment_start, std::array<uint64_t, kEventClasses>& start);

// The network run followed by the decoding; `outputs` is the stage's reused output buffer.
TranscribeResult<std::vector<TranscriptionEvent>> transcribe_segment(Transcriber& transcriber,
                                                                     std::span<const float> feats,
                                                                     uint64_t segment_start,
                                                                     std::array<uint64_t, kEventClasses>& start,
                                                                     NetworkOutputs& outputs);

// The event order: onset, then offset, then class; times by the IEEE 754 total order.
bool event_before(const TranscriptionEvent& a, const TranscriptionEvent& b);

}  // namespace nv
