// Score analysis: alignment, chord shapes, pulse, hands and fingers, lead-in, over notes in milliseconds.
#include "app/score/score_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/score/fingering.h"
#include "app/score/lead_in.h"
#include "core/util.h"

namespace nv {
namespace {

constexpr int64_t kGroupStepMs = 35;        // an onset group grows while each onset is this close to the last
constexpr int64_t kGroupSpanMs = 70;        // ... and this close to the group's first onset
constexpr size_t kRunMinNotes = 4;          // a fast scale or arpeggio has at least this many notes
constexpr int64_t kRunMinSpreadMs = 40;     // ... spread over at least this long
constexpr int64_t kEndChainStepMs = 40;     // note ends this close to the previous end share one end
constexpr int64_t kClusterBelowMs = 31;     // a cluster takes onsets less than this after its first
constexpr uint32_t kFrequentPairCount = 3;  // a pitch pair seen in this many clusters is a chord shape
constexpr int64_t kShapeClusterMs = 30;     // the shape pass's cluster around its anchor
constexpr int64_t kShapeReachMs = 80;       // notes this close after the anchor may snap into its shape
constexpr double kPulseMinMs = 120;
constexpr double kPulseMaxMs = 600;
constexpr double kPulseStepMs = 10;
constexpr size_t kPulseMinIntervals = 16;

__extension__ typedef __int128 i128;

int64_t end_of(const Note& n) { return sat_add(n.time, n.duration); }

// Moves a note's onset and keeps its end, within the minimum duration.
void move_onset(Note& n, int64_t time) {
  int64_t end = end_of(n);
  n.time = time;
  n.duration = std::max(kMinMovedDurationMs, sat_sub(end, time));
}

bool strictly_monotone(const std::vector<Note>& notes, const std::vector<size_t>& group) {
  bool rising = true, falling = true;
  for (size_t k = 1; k < group.size(); ++k) {
    uint8_t a = notes[group[k - 1]].note, b = notes[group[k]].note;
    rising = rising && b > a;
    falling = falling && b < a;
  }
  return rising || falling;
}

void align_ends(std::vector<Note>& notes, const std::vector<size_t>& group) {
  std::vector<size_t> order = group;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return end_of(notes[a]) < end_of(notes[b]); });
  auto close_chain = [&](const std::vector<size_t>& chain) {
    if (chain.size() < 2) return;
    std::vector<int64_t> ends = note_end_times(notes, chain);
    int64_t e = median_i64(ends);
    for (size_t i : chain) notes[i].duration = std::max(kMinMovedDurationMs, sat_sub(e, notes[i].time));
  };
  std::vector<size_t> chain;
  for (size_t i : order) {
    if (!chain.empty() && sat_sub(end_of(notes[i]), end_of(notes[chain.back()])) > kEndChainStepMs) {
      close_chain(chain);
      chain.clear();
    }
    chain.push_back(i);
  }
  close_chain(chain);
}

}  // namespace

void sort_notes(std::vector<Note>& notes) {
  std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
    return a.time != b.time ? a.time < b.time : a.note < b.note;
  });
}

int64_t median_i64(std::vector<int64_t>& values) {
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  // The sum of two 64-bit values fits in 128 bits; the division truncates toward zero.
  return static_cast<int64_t>((static_cast<i128>(values[mid - 1]) + values[mid]) / 2);
}

std::vector<std::vector<size_t>> cluster_onsets(const std::vector<Note>& notes) {
  std::vector<std::vector<size_t>> clusters;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (!clusters.empty() && sat_sub(notes[i].time, notes[clusters.back().front()].time) < kClusterBelowMs) {
      clusters.back().push_back(i);
    } else {
      clusters.push_back({i});
    }
  }
  return clusters;
}

std::vector<double> pulse_intervals(const std::vector<int64_t>& onsets) {
  std::vector<double> out;
  for (size_t k = 1; k < onsets.size(); ++k) {
    double iv = static_cast<double>(onsets[k]) - static_cast<double>(onsets[k - 1]);
    if (iv >= kPulseMinMs && iv <= kPulseMaxMs) out.push_back(iv);
  }
  return out;
}

std::vector<int64_t> note_end_times(const std::vector<Note>& notes, const std::vector<size_t>& indices) {
  std::vector<int64_t> out;
  out.reserve(indices.size());
  for (size_t i : indices) out.push_back(end_of(notes[i]));
  return out;
}

void align_onsets(std::vector<Note>& notes) {
  // The groups come from the onsets as they were, before any of them moves.
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (!groups.empty()) {
      const auto& g = groups.back();
      if (sat_sub(notes[i].time, notes[g.back()].time) <= kGroupStepMs &&
          sat_sub(notes[i].time, notes[g.front()].time) <= kGroupSpanMs) {
        groups.back().push_back(i);
        continue;
      }
    }
    groups.push_back({i});
  }
  for (const auto& g : groups) {
    if (g.size() < 2) continue;
    bool run = g.size() >= kRunMinNotes && sat_sub(notes[g.back()].time, notes[g.front()].time) >= kRunMinSpreadMs &&
               strictly_monotone(notes, g);
    if (run) continue;
    std::vector<int64_t> times;
    times.reserve(g.size());
    for (size_t i : g) times.push_back(notes[i].time);
    int64_t m = median_i64(times);
    for (size_t i : g) move_onset(notes[i], m);
    align_ends(notes, g);
  }
}

void snap_chord_shapes(std::vector<Note>& notes) {
  // How many clusters hold each pair of distinct pitches, lower pitch first.
  std::vector<uint32_t> pair_count(128 * 128, 0);
  for (const auto& cluster : cluster_onsets(notes)) {
    std::vector<uint8_t> pitches;
    for (size_t i : cluster) pitches.push_back(notes[i].note);
    std::sort(pitches.begin(), pitches.end());
    pitches.erase(std::unique(pitches.begin(), pitches.end()), pitches.end());
    for (size_t a = 0; a < pitches.size(); ++a)
      for (size_t b = a + 1; b < pitches.size(); ++b) ++pair_count[(pitches[a] & 127) * 128 + (pitches[b] & 127)];
  }
  auto frequent = [&](uint8_t a, uint8_t b) {
    if (a > b) std::swap(a, b);
    return a != b && pair_count[(a & 127) * 128 + (b & 127)] >= kFrequentPairCount;
  };
  if (std::none_of(pair_count.begin(), pair_count.end(), [](uint32_t c) { return c >= kFrequentPairCount; })) return;

  size_t n = notes.size();
  size_t i = 0;
  while (i < n) {
    int64_t anchor = notes[i].time;
    size_t j = i + 1;
    while (j < n && sat_sub(notes[j].time, anchor) <= kShapeClusterMs) ++j;
    if (j == n) break;
    for (size_t k = j; k < n && sat_sub(notes[k].time, anchor) <= kShapeReachMs; ++k) {
      uint8_t p = notes[k].note;
      bool member_pitch = false, pairs = false;
      for (size_t c = i; c < j; ++c) {
        member_pitch = member_pitch || notes[c].note == p;
        pairs = pairs || frequent(notes[c].note, p);
      }
      if (pairs && !member_pitch) move_onset(notes[k], anchor);
    }
    i = j;
  }
  sort_notes(notes);
}

void snap_pulse(std::vector<Note>& notes) {
  auto clusters = cluster_onsets(notes);
  std::vector<int64_t> onsets;
  onsets.reserve(clusters.size());
  for (const auto& c : clusters) onsets.push_back(notes[c.front()].time);
  std::vector<double> intervals = pulse_intervals(onsets);
  if (intervals.size() < kPulseMinIntervals) return;

  // The candidate period that explains most intervals (halves count for intervals of two periods).
  double best_period = 0, best_score = -1;
  for (double period = kPulseMinMs; period <= kPulseMaxMs; period += kPulseStepMs) {
    double score = 0;
    for (double iv : intervals) {
      if (std::abs(iv - period) <= 0.15 * period) score += 1;
      else if (std::abs(iv - 2 * period) <= 0.15 * period) score += 0.5;
    }
    if (score > best_score) {
      best_score = score;
      best_period = period;
    }
  }
  if (best_score < 0.25 * static_cast<double>(intervals.size())) return;
  std::vector<double> near;
  for (double iv : intervals)
    if (std::abs(iv - best_period) <= 0.15 * best_period) near.push_back(iv);
  // A best period earned only by double intervals has no interval near it to start from.
  if (near.empty()) return;
  std::sort(near.begin(), near.end());
  const double p0 = near[near.size() / 2];

  // Follow the beat: a hit adapts the period a little, a miss restarts the run at the onset.
  std::vector<std::pair<size_t, int64_t>> targets;
  double r = static_cast<double>(onsets[0]), p = p0;
  int run = 0;
  for (size_t k = 1; k < onsets.size(); ++k) {
    double u = static_cast<double>(onsets[k]);
    double n = static_cast<double>(std::max<int64_t>(1, round_half_away_i64((u - r) / p)));
    double b = r + n * p;
    if (std::abs(u - b) > 0.25 * p0) {
      r = u;
      run = 0;
      continue;
    }
    double q = (u - r) / n;
    if (q >= 0.7 * p0 && q <= 1.4 * p0) p = p + 0.05 * (q - p);
    if (run >= 3) targets.emplace_back(k, round_half_away_i64(b));
    ++run;
    r = b + 0.3 * (u - b);
  }
  for (const auto& [k, target] : targets)
    for (size_t i : clusters[k]) move_onset(notes[i], target);
  sort_notes(notes);
}

float hand_score(const HandRow& row) {
  auto lse = [](const float* x) {
    float m = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < 5; ++i)
      if (!std::isnan(x[i])) m = std::max(m, x[i]);
    float s = 0;
    for (int i = 0; i < 5; ++i) s += std::exp(x[i] - m);
    return m + std::log(s);
  };
  return lse(row.data()) - lse(row.data() + 5);
}

void split_hands(std::vector<Note>& notes, const std::vector<float>& scores) {
  for (const auto& [first, end] : group_chords(notes)) {
    std::vector<size_t> order;
    for (size_t i = first; i < end; ++i) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return notes[a].note < notes[b].note; });
    float sum = 0, best = 0;
    size_t best_k = 0;
    for (size_t k = 0; k < order.size(); ++k) {
      sum += scores[order[k]];
      if (sum > best) {
        best = sum;
        best_k = k + 1;
      }
    }
    for (size_t k = 0; k < order.size(); ++k) notes[order[k]].left = k < best_k;
  }
}

Result<SongNotes> analyze_notes(std::vector<Note> notes, std::vector<Pedal> pedals, HandModel* hand_model) {
  sort_notes(notes);
  align_onsets(notes);
  sort_notes(notes);
  snap_chord_shapes(notes);
  snap_pulse(notes);
  if (hand_model != nullptr && !notes.empty()) {
    auto rows = hand_model_infer(*hand_model, notes);
    if (!rows) return tl::unexpected(rows.error());
    std::vector<float> scores;
    scores.reserve(rows->size());
    for (const auto& row : *rows) scores.push_back(hand_score(row));
    split_hands(notes, scores);
    for (auto& n : notes) n.finger = 0;
    assign_fingering(notes, *rows);
  }
  return apply_lead_in(std::move(notes), std::move(pedals));
}

}  // namespace nv
