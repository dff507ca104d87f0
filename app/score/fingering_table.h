// Constant tables of the fingering search: natural finger positions, finger-pair span limits and the
// learned cost of each move between two fingers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nv::fingering_table {

// Semitones above the thumb of fingers 1 to 5 in a five-finger position.
inline constexpr std::array<int, 5> kNaturalPosition = {0, 2, 4, 5, 7};

// Limits of the interval (semitones, from the lower finger's note to the higher finger's note) that a
// pair of fingers plays: practical, comfortable and relaxed ranges.
struct SpanLimits {
  int32_t min_prac, min_comf, min_rel, max_rel, max_comf, max_prac;
};

// Indexed [lower finger index][higher finger index] (0 = thumb); only lower < higher is filled.
inline constexpr SpanLimits kSpanLimits[5][5] = {
    {{}, {-5, -3, 1, 5, 8, 10}, {-4, -2, 3, 7, 10, 12}, {-3, -1, 5, 9, 12, 14}, {-1, 1, 7, 10, 13, 15}},
    {{}, {}, {1, 1, 1, 2, 3, 5}, {1, 1, 3, 4, 5, 7}, {2, 2, 5, 6, 8, 10}},
    {{}, {}, {}, {1, 1, 1, 2, 2, 4}, {1, 1, 3, 4, 5, 7}},
    {{}, {}, {}, {}, {1, 1, 1, 2, 2, 4}},
    {},
};

inline constexpr int kMoveKinds = 2;         // 0 sequential (onsets at least 31 ms apart), 1 within a chord
inline constexpr int kIntervalRange = 24;    // intervals are clamped to -24 ... +24 semitones
inline constexpr int kIntervals = 2 * kIntervalRange + 1;
inline constexpr size_t kLearnedCostCount = kMoveKinds * 5 * 5 * kIntervals;  // 2450

// The cost of one move (lower is more usual), flat index
// ((kind * 5 + previous finger index) * 5 + current finger index) * 49 + (interval + 24).
extern const std::array<float, kLearnedCostCount> kLearnedCost;

inline float learned_cost(int kind, int previous, int current, int interval) {
  if (interval < -kIntervalRange) interval = -kIntervalRange;
  if (interval > kIntervalRange) interval = kIntervalRange;
  return kLearnedCost[((kind * 5 + previous) * 5 + current) * kIntervals + (interval + kIntervalRange)];
}

}  // namespace nv::fingering_table
