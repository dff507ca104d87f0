// The fingering search: per hand, an exact Viterbi pass over ten states per note (five fingers, each
// with or without the "same finger again on another key, quickly" flag).
#include "app/score/fingering.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "app/score/fingering_table.h"
#include "core/util.h"

namespace nv {
namespace {

using fingering_table::kNaturalPosition;
using fingering_table::kSpanLimits;

constexpr int kStates = 10;
constexpr int64_t kChordGapMs = 30;          // onsets at most this far apart are played together
constexpr int64_t kQuickGapMs = 500;         // beyond this the hand has time to move freely
constexpr double kLongGapWeight = 0.3;
constexpr double kSameFingerBase = 4.0;
constexpr double kSameFingerPerSemitone = 0.3;
constexpr double kRepeatCost = 3.0;
constexpr double kSpanWeight = 0.5;
constexpr double kPositionWeight = 0.4;
constexpr double kThumbPassFactor = 0.3;
constexpr double kLearnedWeight = 2.0;
constexpr double kSpanHardPenalty = 30.0;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The cost of playing the interval iv (hand-oriented) from finger pf to finger cf, pf != cf.
double span_cost(int pf, int cf, int iv) {
  int lower = std::min(pf, cf), higher = std::max(pf, cf);
  const auto& lim = kSpanLimits[lower][higher];
  int s = pf < cf ? iv : -iv;
  if (s >= lim.min_rel && s <= lim.max_rel) return 0;
  int a, b;
  bool hard;
  if (s > lim.max_rel) {
    a = std::max(0, std::min(s - lim.max_rel, lim.max_comf - lim.max_rel));
    b = std::max(0, s - lim.max_comf);
    hard = s > lim.max_prac;
  } else {
    a = std::max(0, std::min(lim.min_rel - s, lim.min_rel - lim.min_comf));
    b = std::max(0, lim.min_comf - s);
    hard = s < lim.min_prac;
  }
  return a + 3.0 * b + (hard ? kSpanHardPenalty : 0.0);
}

// A key for the total order of doubles (-NaN < -inf < ... < +inf < NaN).
int64_t total_order_key(double x) {
  auto bits = std::bit_cast<int64_t>(x);
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

bool allows(const Note& note, int finger_index) { return note.finger == 0 || note.finger == finger_index + 1; }

void finger_hand(std::vector<Note>& notes, const std::vector<HandRow>& rows, bool left) {
  std::vector<size_t> sel;
  for (size_t i = 0; i < notes.size(); ++i)
    if (notes[i].left == left) sel.push_back(i);
  const size_t m = sel.size();
  if (m == 0) return;

  // Emissions: log-softmax of the hand's five finger scores.
  const size_t base = left ? 0 : 5;
  std::vector<std::array<float, 5>> emit(m);
  for (size_t k = 0; k < m; ++k) {
    const HandRow& row = rows[sel[k]];
    float mx = row[base];
    for (size_t f = 1; f < 5; ++f) mx = std::max(mx, row[base + f]);
    float sum = 0;
    for (size_t f = 0; f < 5; ++f) sum += std::exp(row[base + f] - mx);
    for (size_t f = 0; f < 5; ++f) emit[k][f] = row[base + f] - (mx + std::log(sum));
  }

  std::vector<std::array<double, kStates>> cost(m);
  std::vector<std::array<uint64_t, kStates>> back(m);
  // Where a passage admits no fingering at all (six notes of one chord, pinned fingers against the chord's
  // order), the search starts afresh at that note instead of giving up on the rest of the hand.
  std::vector<bool> restart(m, false);
  auto start_at = [&](size_t k) {
    cost[k].fill(kInf);
    back[k].fill(0);
    for (int f = 0; f < 5; ++f)
      if (allows(notes[sel[k]], f)) cost[k][f] = -static_cast<double>(emit[k][f]);
  };
  start_at(0);
  restart[0] = true;

  for (size_t k = 1; k < m; ++k) {
    const Note& prev = notes[sel[k - 1]];
    const Note& cur = notes[sel[k]];
    const int d = int(cur.note) - int(prev.note);
    const int iv = left ? -d : d;  // positive moves away from the thumb side
    const int64_t gap = sat_sub(cur.time, prev.time);
    const bool chord = gap <= kChordGapMs;
    const double w = gap > kQuickGapMs ? kLongGapWeight : 1.0;
    const bool repeat_base = d != 0 && gap >= kChordGapMs + 1 && gap <= kQuickGapMs && std::abs(d) < 12;
    const double same_finger = iv != 0 ? kSameFingerPerSemitone * std::abs(d) + kSameFingerBase : 0.0;
    cost[k].fill(kInf);
    back[k].fill(0);
    for (int cf = 0; cf < 5; ++cf) {
      if (!allows(cur, cf)) continue;
      for (int flag = 0; flag < 2; ++flag) {
        const int t = cf + 5 * flag;
        double best = kInf;
        uint64_t best_ps = 0;
        for (int ps = 0; ps < kStates; ++ps) {
          const double before = cost[k - 1][ps];
          if (!std::isfinite(before)) continue;
          const int pf = ps % 5;
          const bool r = pf == cf && repeat_base;
          if (flag != int(r) || (r && ps >= 5)) continue;
          double span, repeat = 0, position = 0;
          int kind;
          if (chord) {
            if (pf == cf || (iv > 0) != (cf > pf)) continue;
            span = span_cost(pf, cf, iv);
            kind = 1;
          } else {
            kind = 0;
            span = (pf == cf ? same_finger : span_cost(pf, cf, iv)) * w;
            repeat = r ? kRepeatCost * w : 0.0;
            const int shift = iv - kNaturalPosition[cf] + kNaturalPosition[pf];
            const bool thumb_pass = (iv > 0 && pf == 0 && cf != 0) || (iv < 0 && pf != 0 && cf == 0);
            position = (thumb_pass ? kThumbPassFactor : 1.0) * w * kPositionWeight * std::abs(shift);
          }
          const double learned = fingering_table::learned_cost(kind, pf, cf, iv);
          const double c = before + kLearnedWeight * learned + kSpanWeight * span + repeat + position;
          if (c < best) {
            best = c;
            best_ps = uint64_t(ps);
          }
        }
        cost[k][t] = best - static_cast<double>(emit[k][cf]);
        back[k][t] = best_ps;
      }
    }
    if (std::none_of(cost[k].begin(), cost[k].end(), [](double c) { return std::isfinite(c); })) {
      start_at(k);
      restart[k] = true;
    }
  }

  // Back from the end of each stretch of the search; a stretch ends before a restart.
  size_t state = 0;
  for (size_t k = m; k-- > 0;) {
    if (k == m - 1 || restart[k + 1]) {
      state = 0;
      for (size_t s = 1; s < kStates; ++s)
        if (total_order_key(cost[k][s]) < total_order_key(cost[k][state])) state = s;
    } else {
      state = back[k + 1][state];
    }
    notes[sel[k]].finger = static_cast<uint8_t>(state % 5 + 1);
  }
}

}  // namespace

void assign_fingering(std::vector<Note>& notes, const std::vector<HandRow>& rows) {
  if (rows.size() < notes.size()) return;  // callers always pass one row per note
  finger_hand(notes, rows, true);
  finger_hand(notes, rows, false);
}

}  // namespace nv
